#pragma once
// Files dragged out of the program into another window, usually the DAW. `start_drag` is the
// automated drop: the host session engine drops a file a guest sent into whatever window lies at
// a point of the host's desktop, without the host's user touching the mouse. On X11 it is an
// XDND source offering "text/uri-list". It blocks its caller (a worker thread) for the whole
// drag, which runs on a thread "kt-dnd" with a display connection of its own; allocates.
//
// The user's own drag out of the interface belongs to the shell's toolkit, not to this file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kt_daw::dnd {

// A drag that no target has accepted twice by then is cancelled.
inline constexpr std::chrono::milliseconds kAutoDropLimit{2000};

// True when the drag ended without a drop (cancelled, refused or timed out), false when the
// files were dropped; or the reason the drag could not start.
using DragResult = std::expected<bool, std::string>;

// The drop decisions of an automated drag, without any I/O: the target's acceptances are
// counted, and the drag drops at the second one, is cancelled by Escape, or gives up at the first
// check after the limit. Two acceptances rather than one: a target's first answer may come before
// it has looked at what is offered.
class AutoDropSource {
public:
    enum class Verdict : std::uint8_t { Continue, Drop, Cancel };

    AutoDropSource(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit)
        : start_(start), limit_(limit) {}

    // One answer of the target; only an accepting one counts.
    void feedback(bool accepting) {
        if (accepting) {
            ++accepted_;
        }
    }
    Verdict check(bool escape_pressed, std::chrono::steady_clock::time_point now);

    std::uint32_t accepted() const { return accepted_; }
    bool timed_out() const { return timed_out_; }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds limit_;
    std::uint32_t accepted_ = 0;
    bool timed_out_ = false;
};

// The "text/uri-list" that carries `files` (file URIs, CRLF after each), or why they cannot be
// dragged: "no file", "files must share a folder", or "<path>: <system message>" for a file that
// cannot be found. Relative paths are taken from the working folder.
std::expected<std::string, std::string>
drag_uri_list(const std::vector<std::filesystem::path>& files);

// The automated drop at (x, y) of the desktop's root window. The pointer is moved there and left
// there.
DragResult start_drag(const std::vector<std::filesystem::path>& files, std::int32_t x,
                      std::int32_t y);
// The same with another limit than kAutoDropLimit.
DragResult start_drag_within(const std::vector<std::filesystem::path>& files, std::int32_t x,
                             std::int32_t y, std::chrono::milliseconds limit);

} // namespace kt_daw::dnd
