#pragma once
// Scheduling of the real-time threads under a named task class ("Pro Audio" ...). On Linux: the
// SCHED_FIFO policy when the process may use it, else a raised nice value, else nothing, with one
// log line for a fallback. On Windows: the multimedia class scheduler's task, else a raised thread
// priority, alike.

#include <string_view>

namespace kt_rt {

enum class MmcssLevel : unsigned char { None, Nice, RealTime };

// Reverts what join_mmcss changed when it goes; it must go on the thread that joined.
class MmcssRegistration {
public:
    MmcssRegistration() = default;
    MmcssRegistration(MmcssRegistration&& other) noexcept;
    MmcssRegistration& operator=(MmcssRegistration&& other) noexcept;
    MmcssRegistration(const MmcssRegistration&) = delete;
    MmcssRegistration& operator=(const MmcssRegistration&) = delete;
    ~MmcssRegistration();

    bool joined() const { return level_ != MmcssLevel::None; }
    MmcssLevel level() const { return level_; }

private:
    friend MmcssRegistration join_mmcss(std::string_view, bool);
    void revert();

    MmcssLevel level_ = MmcssLevel::None;
    int old_policy_ = 0;
    int old_priority_ = 0;
    int old_nice_ = 0;
    void* task_handle_ = nullptr; // Windows: the scheduler's handle of the joined task
};

// Joins the calling thread to `task_name`; `raise` asks for the higher priority within the task.
// An unknown task name joins nothing and changes nothing.
MmcssRegistration join_mmcss(std::string_view task_name, bool raise);

} // namespace kt_rt
