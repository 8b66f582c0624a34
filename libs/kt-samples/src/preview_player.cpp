/*
 * Plays one sample at a time through a background thread that owns the audio output. The public
 * methods send requests to that thread; play alone waits for an answer, while volume changes go
 * straight to an atomic that the voice reads. The thread opens the output, starts a decoding
 * thread for a new file and queues commands for the voice, then closes the output after a quiet
 * period. state() combines what the voice publishes in PreviewShared with the path, sound and
 * error kept under the mutex in Inner.
 */
#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_files/kinds.hpp"
#include "kt_json/writer.hpp"
#include "kt_samples/preview.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kt_samples {

namespace {

constexpr std::string_view kTarget = "kt_samples::preview";
// With no requests coming in, the thread still wakes this often to release returned sounds and
// check the idle time.
constexpr auto kWake = std::chrono::milliseconds(250);
constexpr auto kReplyWait = std::chrono::seconds(10);
constexpr auto kStartWait = std::chrono::milliseconds(100);
constexpr auto kStartPoll = std::chrono::milliseconds(2);

using Reply = std::expected<void, std::string>;

// Paths compared by their names: repeated separators and "." do not count; '\' separates as '/'
// does, as the interface may hand either.
std::pair<bool, std::vector<std::string_view>> path_names(std::string_view path) {
    std::vector<std::string_view> names;
    // Kept apart because a leading separator yields no name: "/a" and "a" give the same names but
    // are different paths. A ".." is compared as an ordinary name, not resolved.
    const bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
    std::size_t start = 0;
    // Runs one step past the last character so that the final name is closed too.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            const std::string_view name = path.substr(start, i - start);
            if (!name.empty() && name != ".") {
                names.push_back(name);
            }
            start = i + 1;
        }
    }
    return {rooted, names};
}

bool same_path(std::string_view a, std::string_view b) {
    return path_names(a) == path_names(b);
}

// Turns a fraction of the length into a frame, rounding down: 0.25 of 48000 is 12000. NaN counts
// as the start.
std::uint64_t frame_at(std::uint64_t length, double fraction) {
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const double frame = static_cast<double>(length) * f;
    // As a double this constant is 2 to the power 64, the first value that no longer fits;
    // converting it would be undefined.
    if (frame >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(frame);
}

} // namespace

// Shared by the player's callers and the preview thread; the fields below are read and written
// under the mutex.
struct PreviewPlayer::Inner {
    mutable std::mutex mutex;
    std::optional<std::string> path;
    // Holds the last failed play until another play gets as far as queuing its command.
    std::optional<std::string> error;
    SoundRef sound;
    bool looping = false;
};

struct PlayRequest {
    kt_core::Sender<Reply> reply;
    std::string path;
    std::optional<std::string> device;
    double from = 0;
    bool looping = false;
};
struct StopRequest {};
struct SeekRequest {
    double fraction = 0;
};
struct SetLoopRequest {
    bool looping = false;
};

struct PreviewPlayer::Request {
    std::variant<PlayRequest, StopRequest, SeekRequest, SetLoopRequest> value;
};

namespace {

// Everything the "sample-preview" thread owns.
struct PreviewThread {
    std::shared_ptr<PreviewShared> shared;
    std::shared_ptr<PreviewPlayer::Inner> inner;
    PreviewOutputOpener opener;
    kt_core::Duration idle_close;
    std::optional<PreviewOutput> output;
    kt_core::Instant idle_since = kt_core::Clock::now();

    // False when no output is open or the voice's queue is full; the command is then lost.
    bool queue(VoiceCommand command) {
        return output && output->commands.try_push(std::move(command));
    }

    // The voice sends back sounds it has finished with, so that a last reference is dropped here,
    // where freeing memory cannot delay the audio callback.
    void collect_returns() {
        if (!output) {
            return;
        }
        while (output->returns.try_pop()) {
        }
    }

    void close_output() { output.reset(); }

    Reply play(PlayRequest& request) {
        // An open output is reused only for the same requested device, and not once its stream has
        // reported an error.
        const bool keep =
            output && output->device == request.device && !shared->output_failed.load();
        if (!keep) {
            // If the opener then fails, no output is left and later commands are refused by
            // queue().
            close_output();
            auto opened = opener(request.device, shared);
            if (!opened) {
                return std::unexpected(opened.error());
            }
            output = std::move(*opened);
        }
        // Held to the end, so state() sees the path, sound and loop flag change together.
        std::lock_guard lock(inner->mutex);
        SoundRef sound;
        // A sound is stored at the rate it was decoded for, so it can be replayed without decoding
        // only if the output still runs at that rate.
        if (inner->sound && inner->path && same_path(*inner->path, request.path) &&
            inner->sound->rate() == output->rate) {
            sound = inner->sound;
        } else {
            auto opened = open_audio(request.path);
            if (!opened) {
                return std::unexpected(opened.error().text);
            }
            // Reached only once the new file has opened, so a bad path does not interrupt the
            // decoding of the current sound.
            if (inner->sound) {
                inner->sound->cancel();
            }
            sound = std::make_shared<PreviewSound>(output->rate);
            auto decoding =
                kt_core::spawn("sample-decode", [audio = std::move(*opened), sound]() mutable {
                    decode_for_preview(std::move(audio), std::move(sound));
                });
            if (!decoding) {
                return std::unexpected(decoding.error().display());
            }
            // Nobody joins this thread: it shares ownership of the sound and ends when the file is
            // done or the sound is cancelled.
            decoding->detach();
        }
        std::uint64_t start = 0;
        // A start inside the sound needs its length, which is 0 until the decoder gives an
        // estimate or the first frames. After 100 ms without either, playback starts at frame 0.
        // With 441000 frames, 0.5 starts at 220500.
        if (request.from > 0) {
            const auto until = kt_core::Clock::now() + kStartWait;
            while (!sound->complete() && sound->length() == 0 && kt_core::Clock::now() < until) {
                std::this_thread::sleep_for(kStartPoll);
            }
            start = frame_at(sound->length(), std::min(request.from, 1.0));
        }
        inner->path = request.path;
        inner->sound = sound;
        inner->looping = request.looping;
        inner->error.reset();
        if (!queue(VoiceCommand{VoiceTag::Play, request.looping, start, std::move(sound)})) {
            return std::unexpected("lecteur occupé");
        }
        // After the command is queued: a render that ran just before would otherwise publish
        // the stopped voice's position and flag over these, and a state read at once would say
        // the successful Play is not playing.
        shared->position.store(start);
        shared->playing.store(true);
        return {};
    }

    void handle(PlayRequest& request) {
        Reply result = play(request);
        if (!result) {
            // play() has released the mutex by now; it is not recursive, so locking while play()
            // still held it would deadlock.
            std::lock_guard lock(inner->mutex);
            inner->error = result.error();
        }
        (void)request.reply.try_send(std::move(result));
    }

    // The sound stays in Inner, so a later seek can start it again without decoding.
    void handle(StopRequest&) { (void)queue(VoiceCommand{VoiceTag::Stop, false, 0, nullptr}); }

    void handle(SeekRequest& request) {
        std::lock_guard lock(inner->mutex);
        if (!output || !inner->sound) {
            return;
        }
        const std::uint64_t frame = frame_at(inner->sound->length(), request.fraction);
        // While playing, only the position moves. When stopped, the voice ignores a position
        // alone, so the sound is sent again with a Play at that frame.
        if (shared->playing.load()) {
            (void)queue(VoiceCommand{VoiceTag::Seek, false, frame, nullptr});
            return;
        }
        if (queue(VoiceCommand{VoiceTag::Play, inner->looping, frame, inner->sound})) {
            shared->playing.store(true);
        }
    }

    void handle(SetLoopRequest& request) {
        std::lock_guard lock(inner->mutex);
        // Remembered even with no output open, for a seek that restarts the sound; the next play
        // brings its own setting.
        inner->looping = request.looping;
        (void)queue(VoiceCommand{VoiceTag::SetLoop, request.looping, 0, nullptr});
    }

    // Restarts the idle clock as long as something plays, so the output closes once idle_close has
    // passed since the last wake that saw playback.
    void tail() {
        const auto now = kt_core::Clock::now();
        if (shared->playing.load()) {
            idle_since = now;
            return;
        }
        if (output && now - idle_since > idle_close) {
            KT_LOG_DEBUG(kTarget, "sample preview: closing idle output");
            close_output();
        }
    }

    void run(const kt_core::Receiver<PreviewPlayer::Request>& requests) {
        while (true) {
            auto request = requests.recv_timeout(kWake);
            collect_returns();
            // Disconnected means that the last sender is gone. A timeout also yields no request,
            // but goes on to tail().
            if (!request && request.error() == kt_core::RecvError::Disconnected) {
                std::lock_guard lock(inner->mutex);
                if (inner->sound) {
                    inner->sound->cancel();
                }
                close_output();
                return;
            }
            if (request) {
                std::visit([this](auto& r) { handle(r); }, request->value);
            }
            tail();
        }
    }
};

} // namespace

std::shared_ptr<PreviewPlayer> PreviewPlayer::start(float volume) {
    return start(volume, &open_preview_output, std::chrono::seconds(60));
}

std::shared_ptr<PreviewPlayer> PreviewPlayer::start(float volume, PreviewOutputOpener opener,
                                                    kt_core::Duration idle_close) {
    std::shared_ptr<PreviewPlayer> player(new PreviewPlayer());
    player->shared_ = std::make_shared<PreviewShared>();
    // NaN is replaced first because clamping would let it through to the gain.
    player->shared_->volume.store(std::isnan(volume) ? 1.0F : std::clamp(volume, 0.0F, 1.0F));
    player->inner_ = std::make_shared<Inner>();
    auto [tx, rx] = kt_core::Channel<Request>::unbounded();
    player->requests_ = std::move(tx);
    // The thread receives the two shared states but not the player itself. Holding the player
    // would keep its sender alive, so the channel would never disconnect and the thread never end.
    auto thread = kt_core::spawn(
        "sample-preview",
        [rx = std::move(rx),
         state = PreviewThread{player->shared_, player->inner_, std::move(opener), idle_close,
                               std::nullopt}]() mutable { state.run(rx); });
    if (!thread) {
        // Fatal for the caller, as for any fault of the command that met it.
        throw std::runtime_error("spawn preview thread: " + thread.error().display());
    }
    // Lives as long as the process; it ends on its own once every handle is gone.
    thread->detach();
    return player;
}

// Blocks until the output is open and the sound queued, for at most ten seconds. After a timeout
// the thread may still carry the request out.
std::expected<void, std::string> PreviewPlayer::play(const std::string& path, double from,
                                                     bool looping,
                                                     const std::optional<std::string>& device) {
    // Room for the one reply, so the thread can leave it without waiting for the caller.
    auto [reply_tx, reply_rx] = kt_core::Channel<Reply>::bounded(1);
    if (!requests_.send(Request{PlayRequest{std::move(reply_tx), path, device, from, looping}})) {
        return std::unexpected("lecteur arrêté");
    }
    auto reply = reply_rx.recv_timeout(kReplyWait);
    if (!reply) {
        return std::unexpected("la sortie audio ne répond pas");
    }
    return *reply;
}

void PreviewPlayer::stop() {
    (void)requests_.send(Request{StopRequest{}});
}

void PreviewPlayer::seek(double fraction) {
    (void)requests_.send(Request{SeekRequest{fraction}});
}

void PreviewPlayer::set_loop(bool looping) {
    (void)requests_.send(Request{SetLoopRequest{looping}});
}

void PreviewPlayer::set_volume(float volume) {
    shared_->volume.store(std::isnan(volume) ? 1.0F : std::clamp(volume, 0.0F, 1.0F));
}

PreviewState PreviewPlayer::state() const {
    std::lock_guard lock(inner_->mutex);
    PreviewState s;
    // Stays 1 without a sound, which keeps the divisions below valid.
    std::uint64_t rate = 1;
    std::uint64_t length = 0;
    if (inner_->sound) {
        rate = std::max<std::uint64_t>(inner_->sound->rate(), 1);
        length = inner_->sound->length();
        s.loading = !inner_->sound->complete();
    }
    s.playing = shared_->playing.load();
    // Cut to the length because a seek may land in an estimated part that decoding then never
    // fills. Frame 24000 at 48000 Hz is reported as 0.5 s.
    const std::uint64_t position =
        std::min(shared_->position.load(), std::max<std::uint64_t>(length, 1));
    s.positionS = s.playing ? static_cast<double>(position) / static_cast<double>(rate) : 0.0;
    s.durationS = static_cast<double>(length) / static_cast<double>(rate);
    s.volume = shared_->volume.load();
    s.looping = inner_->looping;
    if (inner_->path) {
        // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
        s.path = kt_files::lossy_utf8(*inner_->path);
    }
    s.error = inner_->error;
    return s;
}

std::string preview_state_json(const PreviewState& state) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("path");
    state.path ? w.string(*state.path) : w.null();
    w.key("positionS");
    w.f64(state.positionS);
    w.key("durationS");
    w.f64(state.durationS);
    w.key("playing");
    w.boolean(state.playing);
    w.key("looping");
    w.boolean(state.looping);
    w.key("volume");
    w.f32(state.volume);
    w.key("loading");
    w.boolean(state.loading);
    w.key("error");
    state.error ? w.string(*state.error) : w.null();
    w.end_object();
    return out;
}

} // namespace kt_samples
