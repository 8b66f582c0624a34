#pragma once
// A private PulseAudio daemon for one test: user mode, no hardware, one null sink whose monitor
// a test records, a socket in a directory of its own. The daemon is started on construction and
// killed when the object goes; kill() ends it early, as a crash or a logout would.

#include "kt_test_support/child.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kt_test_support {

struct PulseOptions {
    std::string sink_name = "kt_null";
    // What clients see as the device's name.
    std::string description = "Kestrune-Null";
    unsigned rate = 48000;
};

class PulseServer {
public:
    explicit PulseServer(PulseOptions options = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Why the daemon did not come up; empty once it listens.
    const std::string& error() const { return error_; }
    bool running() const { return daemon_.has_value(); }

    // The PULSE_SERVER value that reaches it ("unix:/tmp/…/native").
    std::string server() const { return "unix:" + dir_ + "/native"; }
    // Points libpulse in this process at the daemon.
    void use_in_this_process() const;
    // "PULSE_SERVER=…" and the private home, for children such as parec.
    std::vector<std::string> child_env() const;
    const PulseOptions& options() const { return options_; }
    std::string monitor() const { return options_.sink_name + ".monitor"; }

    // Every thread of the daemon in the real-time class, as a desktop's sound server runs when
    // the system grants it: the daemon takes it only for its device threads, and its main
    // thread, which moves the clients' data, otherwise competes with every busy process on a
    // loaded machine. False when the system refuses.
    bool make_realtime() const;

    // SIGKILL, without a word to its clients.
    void kill();

    // parec recording the null sink's monitor into `file` as raw interleaved float32 stereo at
    // `rate`; returns once the first bytes have arrived (a fresh daemon's sink takes a moment).
    // Dropping the process stops the recording.
    std::expected<ChildProcess, std::string> record_monitor(const std::string& file, unsigned rate,
                                                            unsigned latency_ms) const;

private:
    PulseOptions options_;
    std::string dir_;
    std::string error_;
    std::optional<ChildProcess> daemon_;
};

} // namespace kt_test_support
