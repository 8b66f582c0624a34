/*
 * Records the DAW's sound as a JACK client with two input ports. open_jack_capture connects to the
 * server, groups the other clients' output ports by client, and picks the first client that
 * belongs to the process family, by process id or else by name. A RunningJackCapture then owns the
 * client: its start method registers, activates and connects the ports, after which JACK's process
 * thread interleaves each period into the shared ring and wakes the reader. Closing the client is
 * tied to the destructor, so a start that fails halfway is undone by dropping the object.
 */
#include "linux/jack_capture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <jack/jack.h>
#include <map>
#include <string_view>
#include <vector>

namespace kt_audio {

namespace {

constexpr const char* kJackClientName = "Kestrune capture";
// Frames interleaved at a time on JACK's thread; a longer period is taken in pieces.
constexpr std::size_t kInterleaveFrames = 1024;
// Names shorter than this match too much ("sh", "wine").
constexpr std::size_t kShortestName = 4;

// libjack prints its failures (no server, a refused connection) itself; each comes back to the
// caller as a value instead.
void quiet_jack(const char*) {}

// Takes ownership of the client on construction. The owner's thread calls the public methods,
// while on_process and on_shutdown run on JACK's side with a raw pointer to this object, so it
// must neither move nor be copied.
class RunningJackCapture final : public JackCapture {
public:
    RunningJackCapture(jack_client_t* client, std::shared_ptr<LoopbackCapture::Shared> shared,
                       WakeSender wake)
        : client_(client), shared_(std::move(shared)), wake_(std::move(wake)) {}
    ~RunningJackCapture() override {
        // Deactivating stops the process callback before the ring, the ports and the interleaving
        // buffer it uses are destroyed.
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    RunningJackCapture(const RunningJackCapture&) = delete;
    RunningJackCapture& operator=(const RunningJackCapture&) = delete;

    std::uint32_t rate() const override { return jack_get_sample_rate(client_); }
    bool alive() const override {
        // The shutdown flag is read first, so the ports are not queried once it is seen set. One
        // side still connected is enough to count as alive.
        return !shut_down_.load(std::memory_order_acquire) &&
               (jack_port_connected(ports_[0]) > 0 || jack_port_connected(ports_[1]) > 0);
    }

    // Needs at least one source, since the index below is sources.size() - 1; output_ports creates
    // an entry only together with its first port. On an error the caller drops the object, and the
    // destructor closes the client.
    std::expected<void, std::string> start(const std::vector<std::string>& sources) {
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            const std::string name = i == 0 ? "in_left" : "in_right";
            ports_[i] = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0);
            if (ports_[i] == nullptr) {
                return std::unexpected(std::string("process loopback init: JACK port refused"));
            }
        }
        // JACK wants callbacks set before activation, and on_process may run as soon as the client
        // is active, so both ports must exist by then.
        jack_set_process_callback(client_, &RunningJackCapture::on_process, this);
        jack_on_shutdown(client_, &RunningJackCapture::on_shutdown, this);
        if (jack_activate(client_) != 0) {
            return std::unexpected(std::string("process loopback init: JACK client not active"));
        }
        // A mono DAW feeds both sides.
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            // One source gives index 0 for both sides; two or more give 0 and 1, and further
            // outputs are left out.
            const std::string& from = sources[std::min(i, sources.size() - 1)];
            // Connections can only be made on an active client, which is why this follows
            // jack_activate.
            if (jack_connect(client_, from.c_str(), jack_port_name(ports_[i])) != 0) {
                return std::unexpected("process loopback init: JACK refused to connect " + from);
            }
        }
        return {};
    }

private:
    // Runs on JACK's realtime thread, so it works in a fixed member buffer and allocates nothing
    // itself. Port buffers are fetched anew because they are valid for the current cycle only. The
    // wake is sent once per period, after all pieces are written, and its result is ignored.
    static int on_process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<RunningJackCapture*>(data);
        const auto* left = static_cast<const float*>(jack_port_get_buffer(self->ports_[0], frames));
        const auto* right =
            static_cast<const float*>(jack_port_get_buffer(self->ports_[1], frames));
        for (std::size_t done = 0; done < frames;) {
            // A period of 2500 frames goes through as 1024, 1024 and 452.
            const std::size_t n = std::min<std::size_t>(frames - done, kInterleaveFrames);
            for (std::size_t i = 0; i < n; ++i) {
                self->interleaved_[2 * i] = left[done + i];
                self->interleaved_[2 * i + 1] = right[done + i];
            }
            // A refused piece is lost and counted in frames, not samples; the callback goes on
            // with the next piece rather than wait for the reader.
            if (!self->shared_->ring.write({self->interleaved_.data(), 2 * n})) {
                self->shared_->dropped_frames.fetch_add(n, std::memory_order_relaxed);
            }
            done += n;
        }
        (void)self->wake_.try_send(Wake{});
        return 0;
    }
    static void on_shutdown(void* data) {
        static_cast<RunningJackCapture*>(data)->shut_down_.store(true, std::memory_order_release);
    }

    jack_client_t* client_;
    std::shared_ptr<LoopbackCapture::Shared> shared_;
    WakeSender wake_;
    std::array<jack_port_t*, 2> ports_{};
    std::array<float, 2 * kInterleaveFrames> interleaved_{};
    // Set from JACK's shutdown callback and read by the owner's thread in alive().
    std::atomic<bool> shut_down_{false};
};

// The audio output ports of every client but ours, by client name, in the server's order.
std::map<std::string, std::vector<std::string>> output_ports(jack_client_t* client) {
    std::map<std::string, std::vector<std::string>> out;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    // JACK returns null, not an empty list, when no port matches.
    if (names == nullptr) {
        return out;
    }
    // The server may have given us another name than the one requested if that was taken, so it is
    // asked for.
    const std::string own = jack_get_client_name(client);
    for (const char** n = names; *n != nullptr; ++n) {
        const std::string name = *n;
        // Full port names read "client:port"; the full name is kept in the list because
        // jack_connect needs it.
        const auto colon = name.find(':');
        if (colon == std::string::npos || name.compare(0, colon, own) == 0) {
            continue;
        }
        out[name.substr(0, colon)].push_back(name);
    }
    jack_free(static_cast<void*>(names));
    return out;
}

// Lower-case letters and digits only: "Bitwig Studio" and "bitwig-studio" compare equal.
std::string folded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // The cast matters: a negative char passed to isalnum or tolower is undefined behaviour.
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// The names the family's processes go by: each one's command name and program file name.
std::vector<std::string> family_names(std::span<const std::uint32_t> family) {
    std::vector<std::string> out;
    for (const std::uint32_t pid : family) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        std::ifstream comm(proc / "comm");
        std::string line;
        // The kernel cuts the command name to 15 characters, so the program file name is collected
        // too. A process that has ended, or whose link may not be read, adds nothing.
        if (std::getline(comm, line)) {
            out.push_back(folded(line));
        }
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(proc / "exe", error);
        if (!error) {
            out.push_back(folded(exe.filename().string()));
        }
    }
    std::erase_if(out, [](const std::string& n) { return n.size() < kShortestName; });
    return out;
}

// The server knows a client's process where its library reports it; jackd's often does not,
// and then the client's name is matched against the names of the family's processes, the
// shorter a prefix of the longer (a DAW names its client after itself).
bool of_family(const std::string& client, std::span<const std::uint32_t> family,
               const std::vector<std::string>& names) {
    // A process id reported by the server settles the matter either way; names are compared only
    // without one.
    if (const int pid = jack_get_client_pid(client.c_str()); pid > 0) {
        return std::find(family.begin(), family.end(), static_cast<std::uint32_t>(pid)) !=
               family.end();
    }
    const std::string name = folded(client);
    if (name.size() < kShortestName) {
        return false;
    }
    // Client "My DAW 5" folds to "mydaw5" and matches a process named "mydaw"; the reverse
    // direction also covers command names longer than the client's.
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return name.starts_with(n) || n.starts_with(name);
    });
}

} // namespace

std::expected<std::unique_ptr<JackCapture>, std::string>
open_jack_capture(std::span<const std::uint32_t> family,
                  std::shared_ptr<LoopbackCapture::Shared> shared, WakeSender wake) {
    // These handlers apply to libjack in the whole process, and are set before the open so that
    // its failure is quiet too.
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
    jack_status_t status{};
    // With JackNoStartServer a missing server is reported as an error instead of being launched.
    jack_client_t* client = jack_client_open(kJackClientName, JackNoStartServer, &status);
    if (client == nullptr) {
        return std::unexpected(std::string("process loopback: no JACK server"));
    }
    const std::vector<std::string> names = family_names(family);
    for (const auto& [name, ports] : output_ports(client)) {
        if (!of_family(name, family, names)) {
            continue;
        }
        // From here the capture owns the client, so the error return below must not close it
        // again. The first matching client is final: if it cannot be started, no other is tried.
        auto capture = std::make_unique<RunningJackCapture>(client, shared, std::move(wake));
        if (auto started = capture->start(ports); !started) {
            return std::unexpected(started.error());
        }
        return capture;
    }
    // No capture was made on this path, so the client is closed by hand.
    jack_client_close(client);
    return std::unexpected(std::string("process loopback: no JACK client of the DAW"));
}

} // namespace kt_audio
