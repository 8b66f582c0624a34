#pragma once
// The scheduling class of the window thread, which is two: it reads the guest's input in the
// class of the rest of the input path, and draws in the class it was started with. Window thread
// only; allocates nothing.

#include <sched.h>

namespace kt_render {

// How the kernel schedules the calling thread.
struct ThreadClass {
    int policy = SCHED_OTHER;
    int priority = 0;
    int nice = 0;

    static ThreadClass current();
    // Puts the calling thread back into this class; a refusal leaves it where it is.
    void apply() const;
    bool operator==(const ThreadClass&) const = default;
};

// Drawing a picture on the CPU takes tens of milliseconds of a core; a real-time thread doing it
// sixty times a second would hold that core from every ordinary thread, the decoder and the X
// server among them. While one of these lives, the thread draws in its ordinary class.
class OrdinaryWhileDrawing {
public:
    OrdinaryWhileDrawing(const ThreadClass& ordinary, const ThreadClass& input);
    OrdinaryWhileDrawing(const OrdinaryWhileDrawing&) = delete;
    OrdinaryWhileDrawing& operator=(const OrdinaryWhileDrawing&) = delete;
    ~OrdinaryWhileDrawing();

private:
    const ThreadClass& input_;
    bool changed_;
};

} // namespace kt_render
