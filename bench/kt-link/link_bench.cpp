// Costs on the two sides of the Vido and MIDI sections: the plug-in's process call per 128-frame
// block (through the built module's CLAP entry, as a DAW calls it) and the program's reader per
// poll. Sections get names of their own where the code allows it; the module uses the real names,
// so its benchmark runs in a private mount namespace and is skipped where that cannot be had.

#include "abi/clap.hpp"
#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "kt_link_shm/midi_publish.hpp"
#include "link_writer.hpp"
#include "midi_reader.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <dlfcn.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt_link;
using namespace kt_link_shm;

class BenchSection {
public:
    explicit BenchSection(const char* stem)
        : name_(std::string(stem) + ".bench." + std::to_string(getpid())) {}
    ~BenchSection() { shm_unlink(section_object_name(name_).c_str()); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

constexpr uint32_t kBlock = 128;

void BM_VidoWriterBlock(benchmark::State& state) {
    BenchSection section("KtBenchLink");
    LinkWriter writer = LinkWriter::open(LinkRing::open(section.name()).value());
    std::array<float, kBlock> left{};
    std::array<float, kBlock> right{};
    for (auto _ : state) {
        writer.set_transport(true, 0, 120.0);
        benchmark::DoNotOptimize(writer.write(left.data(), kBlock, right.data(), kBlock));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_VidoWriterBlock);

// A foreign live owner: the cost every non-owning instance pays per block.
void BM_VidoNonOwnerBlock(benchmark::State& state) {
    BenchSection section("KtBenchLink");
    LinkRing view = LinkRing::open(section.name()).value();
    LinkWriter writer = LinkWriter::open(LinkRing::open(section.name()).value());
    std::array<float, kBlock> left{};
    std::array<float, kBlock> right{};
    store_shared(view.header().owner, uint64_t{3});
    for (auto _ : state) {
        store_shared(view.header().heartbeat_ns, now_ns());
        benchmark::DoNotOptimize(writer.write(left.data(), kBlock, right.data(), kBlock));
    }
}
BENCHMARK(BM_VidoNonOwnerBlock);

bool private_shm() {
    static const bool ok =
        unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("kt-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    return ok;
}

// The whole CLAP process call of the built module: transport, stereo pass-through and section.
void BM_ClapVidoProcess(benchmark::State& state) {
    if (!private_shm()) {
        state.SkipWithError("needs a private /dev/shm (root or CAP_SYS_ADMIN)");
        return;
    }
    void* module = dlopen(KT_LINK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        state.SkipWithError(dlerror());
        return;
    }
    const auto* entry = static_cast<const clap::PluginEntry*>(dlsym(module, "clap_entry"));
    entry->init(KT_LINK_MODULE_PATH);
    const auto* factory =
        static_cast<const clap::PluginFactory*>(entry->get_factory(clap::kPluginFactoryId));
    const clap::Plugin* plugin = factory->create_plugin(factory, nullptr, "app.kestrune.link");
    plugin->init(plugin);
    plugin->activate(plugin, 48'000.0, kBlock, kBlock);
    plugin->start_processing(plugin);

    std::array<std::array<float, kBlock>, 2> in{};
    std::array<std::array<float, kBlock>, 2> out{};
    float* in_ptrs[] = {in[0].data(), in[1].data()};
    float* out_ptrs[] = {out[0].data(), out[1].data()};
    clap::AudioBuffer in_buffer{in_ptrs, nullptr, 2, 0, 0};
    clap::AudioBuffer out_buffer{out_ptrs, nullptr, 2, 0, 0};
    clap::EventTransport transport{};
    transport.header = clap::EventHeader{sizeof transport, 0, 0, clap::kEventTransport, 0};
    transport.flags = clap::kTransportHasTempo | clap::kTransportIsPlaying;
    transport.tempo = 120.0;
    clap::Process process{};
    process.frames_count = kBlock;
    process.transport = &transport;
    process.audio_inputs = &in_buffer;
    process.audio_inputs_count = 1;
    process.audio_outputs = &out_buffer;
    process.audio_outputs_count = 1;
    for (auto _ : state) {
        transport.song_pos_seconds += int64_t{1} << 20;
        benchmark::DoNotOptimize(plugin->process(plugin, &process));
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    dlclose(module);
}
BENCHMARK(BM_ClapVidoProcess);

// The program's reader: each poll finds `frames` new frames (0 = nothing new).
void BM_LinkReaderPoll(benchmark::State& state) {
    BenchSection section("KtBenchLink");
    LinkRing view = LinkRing::open(section.name()).value();
    LinkReader reader(LinkRing::open(section.name()).value());
    std::vector<float> out;
    out.reserve(2 * 4096);
    reader.read(out, 4096);
    const auto frames = static_cast<uint64_t>(state.range(0));
    uint64_t written = 0;
    for (auto _ : state) {
        written += frames;
        store_shared(view.header().frames_written, written);
        out.clear();
        benchmark::DoNotOptimize(reader.read(out, 4096));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}
BENCHMARK(BM_LinkReaderPoll)->Arg(0)->Arg(48)->Arg(128)->Arg(4096);

// The MIDI plug-in's reading per block: nothing published, or a few due events.
void BM_MidiBlockPoll(benchmark::State& state) {
    BenchSection section("KtBenchMidi");
    MidiRing hub = MidiRing::open(section.name()).value();
    MidiState midi;
    midi.reader.emplace(MidiReader::open(MidiRing::open(section.name()).value()));
    BlockEvents block;
    const auto events = static_cast<int>(state.range(0));
    const std::array<uint8_t, 3> note{0x90, 60, 100};
    // Timed by hand around the block alone: pausing the benchmark's timer costs more than the
    // block does.
    for (auto _ : state) {
        for (int i = 0; i < events; ++i) {
            publish_midi(hub, 0, note);
        }
        const uint64_t start = now_ns();
        collect_block(midi, kBlock, block);
        const uint64_t end = now_ns();
        benchmark::DoNotOptimize(block.count);
        state.SetIterationTime(static_cast<double>(end - start) / 1e9);
    }
}
BENCHMARK(BM_MidiBlockPoll)->Arg(0)->Arg(8)->UseManualTime();

} // namespace
