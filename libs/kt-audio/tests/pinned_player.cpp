// A player whose stream the sound server may not move, as some programs open theirs: it stands
// in for a DAW whose streams a capture cannot take into a sink of its own. Plays a raw float
// stereo 48 kHz file in a loop until killed.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <pulse/pulseaudio.h>
#include <vector>

namespace {

// Passed as user data to the three callbacks. They rely on sound being non-empty and holding whole
// 8-byte frames, and on at staying below its size.
struct Player {
    std::vector<char> sound;
    std::size_t at = 0;
    pa_mainloop* loop = nullptr;
};

// Serves the requested bytes in pieces that end at the end of the sound. With 24 bytes of sound
// and at = 16, a request for 24 writes 8, wraps to 0, writes 16 and leaves at = 16.
void on_write(pa_stream* stream, std::size_t bytes, void* data) {
    auto* p = static_cast<Player*>(data);
    while (bytes > 0) {
        const std::size_t chunk = std::min(bytes, p->sound.size() - p->at);
        // With no free callback, PulseAudio copies the data, so sound keeps its ownership.
        pa_stream_write(stream, p->sound.data() + p->at, chunk, nullptr, 0, PA_SEEK_RELATIVE);
        p->at = (p->at + chunk) % p->sound.size();
        bytes -= chunk;
    }
}

void on_stream_state(pa_stream* stream, void* data) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        pa_mainloop_quit(static_cast<Player*>(data)->loop, 1);
    }
}

void on_context_state(pa_context* context, void* data) {
    auto* p = static_cast<Player*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_stream* stream = pa_stream_new(context, "pinned", &spec, nullptr);
        // Both callbacks are set before connecting, so no early state change or write request is
        // missed.
        pa_stream_set_write_callback(stream, &on_write, p);
        pa_stream_set_state_callback(stream, &on_stream_state, p);
        pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_DONT_MOVE, nullptr, nullptr);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        pa_mainloop_quit(p->loop, 1);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    Player player;
    std::ifstream file(argv[1], std::ios::binary);
    player.sound.assign(std::istreambuf_iterator<char>(file), {});
    // Drops a trailing partial frame (1003 bytes become 1000); otherwise the samples would shift
    // out of alignment at each wrap.
    player.sound.resize(player.sound.size() - player.sound.size() % 8);
    // Also catches a file that could not be opened, and keeps on_write from a modulo by zero.
    if (player.sound.empty()) {
        std::fprintf(stderr, "%s: no sound\n", argv[1]);
        return 2;
    }
    player.loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(player.loop), "pinned player");
    pa_context_set_state_callback(context, &on_context_state, &player);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return 1;
    }
    int result = 0;
    // Blocks until a callback quits the loop, whose value lands in result.
    pa_mainloop_run(player.loop, &result);
    pa_context_unref(context);
    pa_mainloop_free(player.loop);
    return result;
}
