#pragma once
// Where the DAW's streams go while it is captured on the sound server: every stream of the
// DAW's process family is moved into a sink of the capture's own, whose monitor is recorded,
// and goes back to the sink it came from when the capture ends. The bookkeeping is kept apart
// from the server so that its rules can be checked on plain lists.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_audio {

// One of the server's sink inputs: which process plays it and on which sink.
struct StreamPlace {
    std::uint32_t input = 0;
    std::uint32_t pid = 0;
    std::uint32_t sink = 0;
};

struct StreamMove {
    std::uint32_t input = 0;
    std::uint32_t sink = 0;
    bool operator==(const StreamMove&) const = default;
};

// `root` and every process below it, from (pid, parent pid) pairs; `root` first.
std::vector<std::uint32_t>
process_family(std::uint32_t root,
               std::span<const std::pair<std::uint32_t, std::uint32_t>> parents);

// The (pid, parent pid) of every process now running, read from /proc.
std::vector<std::pair<std::uint32_t, std::uint32_t>> read_process_parents();

// False once the process has ended (gone, or a zombie its parent has not reaped yet).
bool process_running(std::uint32_t pid);

// The parent pid in the text of /proc/<pid>/stat; the process name may hold spaces and
// parentheses of its own.
std::optional<std::uint32_t> parent_in_stat(std::string_view stat);

class CaptureRoutes {
public:
    explicit CaptureRoutes(std::uint32_t capture_sink) : capture_sink_(capture_sink) {}

    // The family's streams that play anywhere but in the capture's sink, each to be moved in;
    // the sink each plays on is remembered as its way back. A stream the user moved elsewhere
    // during the capture comes back in and will return to where the user put it.
    std::vector<StreamMove> gather(std::span<const StreamPlace> streams,
                                   std::span<const std::uint32_t> family);
    // A move the server refused, or a stream that went: nothing to bring back for it.
    void forget(std::uint32_t input) { home_.erase(input); }
    // The moves that bring every stream still in the capture's sink back to where it came
    // from; to `fallback` when that sink is gone (nothing when there is no fallback either:
    // the server rescues the streams of a sink that goes).
    std::vector<StreamMove> release(std::span<const StreamPlace> streams,
                                    std::span<const std::uint32_t> sinks,
                                    std::optional<std::uint32_t> fallback) const;

    std::optional<std::uint32_t> home(std::uint32_t input) const;
    const std::map<std::uint32_t, std::uint32_t>& homes() const { return home_; }
    std::uint32_t capture_sink() const { return capture_sink_; }

private:
    std::uint32_t capture_sink_;
    std::map<std::uint32_t, std::uint32_t> home_; // stream -> the sink it came from
};

} // namespace kt_audio
