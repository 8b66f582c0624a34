// A small host of our own: it loads the built .clap and .vst3 files with dlopen and drives both
// plug-ins through the binary interfaces only, then checks what reached the shared sections and
// what the MIDI plug-in put out. The plug-ins use the real section names, so the whole test runs
// in a mount namespace of its own with a private /dev/shm: nothing here meets a DAW or a program
// that the developer runs meanwhile.

#include "abi/clap.hpp"
#include "abi/vst3.hpp"
#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "kt_link_shm/midi_publish.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <span>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace {

using namespace kt_link;
using namespace kt_link_shm;

// Stays false until both the namespace and the tmpfs mount are in place. HostTest::SetUp reads it,
// so a run without the needed rights skips the tests instead of failing them.
bool g_private_shm = false;
// The name of the call that failed and its errno text, kept for the skip message of each test.
std::string g_private_shm_error;

// googletest runs this SetUp once, before the first test, so one namespace and one tmpfs serve the
// whole run. Sections therefore carry over from one test to the next.
class PrivateShm : public ::testing::Environment {
public:
    void SetUp() override {
        // The new namespace applies to the calling thread, which also loads and runs the plug-ins,
        // so they see the same /dev/shm as the test's own readers.
        if (unshare(CLONE_NEWNS) != 0) {
            g_private_shm_error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // The order matters. A new namespace inherits mount propagation from its parent, so on a
        // system with shared mounts the tmpfs would spread back and cover the real /dev/shm.
        // Making the whole tree private first cuts that link.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kt-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            g_private_shm_error = std::string("mount: ") + std::strerror(errno);
            return;
        }
        g_private_shm = true;
    }
};
// Runs as an initialiser at namespace scope, so the environment is registered before RUN_ALL_TESTS
// starts. googletest takes ownership of the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateShm);

// Owns one dlopen handle and closes it at the end of its life. Every pointer obtained through
// symbol(), and every object the module made, becomes invalid at that moment.
class Library {
public:
    // RTLD_NOW resolves undefined functions at load time, so a missing one fails here and not in
    // the middle of a process call. RTLD_LOCAL keeps the module's exports out of the lookup for
    // libraries loaded later. A failed load leaves a null handle, which operator bool reports.
    explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    // Gives null when the module has no such export. The caller casts the address to the type that
    // the plug-in interface prescribes; the compiler cannot check that cast.
    void* symbol(const char* name) const { return dlsym(handle_, name); }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void* handle_;
};

// Base of the tests below: it guards them against running outside the private namespace and opens
// the two sections the way a reading or publishing program would.
class HostTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so no plug-in is loaded when /dev/shm
    // is still the shared one.
    void SetUp() override {
        if (!g_private_shm) {
            GTEST_SKIP() << "needs a private /dev/shm (root or CAP_SYS_ADMIN): "
                         << g_private_shm_error;
        }
    }
    // The tests open a section after they activated the plug-in that uses it, and the Vido tests
    // after the first processed blocks.
    LinkRing vido_section() { return LinkRing::open(kLinkSectionName).value(); }
    MidiRing midi_section() { return MidiRing::open(kMidiSectionName).value(); }
};

// --- CLAP
// ------------------------------------------------------------------------------------------

struct ClapModule {
    // Declared first and so destroyed last: entry and factory point into the loaded module, and
    // the destructor body still calls deinit() through entry before the library is closed.
    Library library{KT_LINK_CLAP_PATH};
    const clap::PluginEntry* entry = nullptr;
    const clap::PluginFactory* factory = nullptr;

    // A constructor cannot use the ASSERT macros, which return from a void function. A failure is
    // recorded with ADD_FAILURE and leaves factory null, so each test starts by asserting that
    // factory is set.
    ClapModule() {
        if (!library) {
            ADD_FAILURE() << dlerror();
            return;
        }
        // clap_entry is an exported structure, not a function, so the symbol's address is itself
        // the pointer to the entry.
        entry = static_cast<const clap::PluginEntry*>(library.symbol("clap_entry"));
        // CLAP requires init() to succeed before get_factory() may be called, hence the check
        // comes first.
        if (entry == nullptr || !entry->init(KT_LINK_CLAP_PATH)) {
            ADD_FAILURE() << "no usable clap_entry";
            return;
        }
        factory =
            static_cast<const clap::PluginFactory*>(entry->get_factory("clap.plugin-factory"));
    }
    ~ClapModule() {
        if (entry != nullptr) {
            entry->deinit();
        }
    }
};

// The least a host can offer: it has no extensions, and the three requests for restart, processing
// and a main-thread callback do nothing. The plug-ins must work without any of them. It has static
// lifetime, so it outlives each plug-in that was given its address.
const clap::Host kHost{clap::kClapVersion,
                       nullptr,
                       "kt-test-host",
                       "Kestrune",
                       "",
                       "0",
                       [](const clap::Host*, const char*) -> const void* { return nullptr; },
                       [](const clap::Host*) {},
                       [](const clap::Host*) {},
                       [](const clap::Host*) {}};

// Holds events of different sizes as raw bytes and serves as both an input and an output list.
// Each event has its own buffer, so a header pointer from at() stays valid while more events are
// added, until stored is cleared.
struct ClapEvents {
    std::vector<std::vector<uint8_t>> stored;

    template <class E>
    void add(const E& event) {
        // Copies header.size bytes, so the header must carry the size of the complete event. Since
        // this is a copy, the caller may change its event and add it again.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&event);
        stored.emplace_back(bytes, bytes + event.header.size);
    }
    const clap::EventHeader* at(size_t i) const {
        return reinterpret_cast<const clap::EventHeader*>(stored[i].data());
    }

    // The returned list keeps a pointer to this object, which must outlive it. The const_cast is
    // needed because ctx is not const; the two callbacks only read.
    clap::InputEvents input() const {
        return clap::InputEvents{const_cast<ClapEvents*>(this),
                                 [](const clap::InputEvents* list) {
                                     return static_cast<uint32_t>(
                                         static_cast<ClapEvents*>(list->ctx)->stored.size());
                                 },
                                 [](const clap::InputEvents* list, uint32_t i) {
                                     return static_cast<ClapEvents*>(list->ctx)->at(i);
                                 }};
    }
    clap::OutputEvents output() {
        return clap::OutputEvents{
            this, [](const clap::OutputEvents* list, const clap::EventHeader* event) {
                // The event belongs to the plug-in and need not outlive this call, so its bytes
                // are copied, again by the size in its header.
                const auto* bytes = reinterpret_cast<const uint8_t*>(event);
                static_cast<ClapEvents*>(list->ctx)->stored.emplace_back(bytes,
                                                                         bytes + event->size);
                // True tells the plug-in that the event was accepted; this list refuses none.
                return true;
            }};
    }
};

// The flags are 0, so events built by a test lack kEventIsLive. The MIDI test relies on this to
// tell the track's events from the guests'.
clap::EventHeader header(uint32_t size, uint32_t time, uint16_t type) {
    return clap::EventHeader{size, time, clap::kCoreEventSpaceId, type, 0};
}

// An audio port with its memory: buffer points to pointers, which point into channels. None of the
// vectors may be resized once the constructor has run.
struct ClapAudio {
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
    clap::AudioBuffer buffer{};

    ClapAudio(uint32_t count, uint32_t frames, float base) {
        for (uint32_t c = 0; c < count; ++c) {
            std::vector<float> samples(frames);
            for (uint32_t i = 0; i < frames; ++i) {
                // The first channel rises from base and the others fall from it: with base 0.5,
                // sample 2 is 0.501953125 on the left and 0.498046875 on the right. Steps of
                // 1/1024 are exact in a float here, so the tests can compare with ==. An output
                // buffer built with another base differs from the input at every sample, so
                // equality proves a copy.
                samples[i] = base + (c == 0 ? 1.0f : -1.0f) * static_cast<float>(i) / 1024.0f;
            }
            channels.push_back(std::move(samples));
        }
        for (auto& c : channels) {
            pointers.push_back(c.data());
        }
        buffer.data32 = pointers.data();
        buffer.channel_count = count;
    }
};

TEST_F(HostTest, ClapEntryAndFactoryAnswerOnlyExactIds) {
    ClapModule m;
    ASSERT_NE(m.factory, nullptr);
    EXPECT_EQ(m.entry->clap_version.major, 1u);
    EXPECT_EQ(m.entry->clap_version.minor, 2u);
    EXPECT_EQ(m.entry->clap_version.revision, 10u);
    // One id is a character short and the next has a suffix, which would catch a comparison of
    // prefixes in either direction.
    EXPECT_EQ(m.entry->get_factory("clap.plugin-factor"), nullptr);
    EXPECT_EQ(m.entry->get_factory("clap.plugin-factory.v2"), nullptr);
    EXPECT_EQ(m.entry->get_factory(nullptr), nullptr);

    ASSERT_EQ(m.factory->get_plugin_count(m.factory), 2u);
    struct Row {
        const char* id;
        const char* name;
        const char* first_feature;
        const char* description_start;
    };
    // The rows stand in index order, so the test also fixes the order in which the factory lists
    // the plug-ins.
    const Row rows[] = {
        {"app.kestrune.link", "Kestrune Vido", "audio-effect", "Streams the master bus"},
        {"app.kestrune.midi", "Kestrune MIDI", "note-effect", "Plays your Kestrune guests'"},
    };
    for (uint32_t i = 0; i < 2; ++i) {
        const clap::PluginDescriptor* d = m.factory->get_plugin_descriptor(m.factory, i);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->id, rows[i].id);
        EXPECT_STREQ(d->name, rows[i].name);
        EXPECT_STREQ(d->vendor, "Kestrune");
        EXPECT_STREQ(d->version, "0.1.0");
        EXPECT_STREQ(d->manual_url, "");
        EXPECT_STREQ(d->features[0], rows[i].first_feature);
        EXPECT_STREQ(d->features[1], "utility");
        // CLAP ends the feature list with a null pointer, so this checks that there are exactly
        // two features.
        EXPECT_EQ(d->features[2], nullptr);
        // rfind with position 0 can only match at the start, which makes it a test for a prefix.
        EXPECT_EQ(std::string(d->description).rfind(rows[i].description_start, 0), 0u);
    }
    // Valid indices are 0 and 1; the first one past the end must give null.
    EXPECT_EQ(m.factory->get_plugin_descriptor(m.factory, 2), nullptr);
    EXPECT_EQ(m.factory->create_plugin(m.factory, &kHost, "APP.KESTRUNE.MIDI"), nullptr);
    EXPECT_EQ(m.factory->create_plugin(m.factory, &kHost, nullptr), nullptr);
}

// Follows a Vido instance through its life: ports, activation, two blocks with a transport, an
// empty block, a mono output, and the release of the section.
TEST_F(HostTest, ClapVidoStreamsTheMasterAndTransport) {
    ClapModule m;
    ASSERT_NE(m.factory, nullptr);
    const clap::Plugin* p = m.factory->create_plugin(m.factory, &kHost, "app.kestrune.link");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->init(p));
    const auto* ports =
        static_cast<const clap::PluginAudioPorts*>(p->get_extension(p, "clap.audio-ports"));
    ASSERT_NE(ports, nullptr);
    // Vido handles audio only, so asking for note ports must give null.
    EXPECT_EQ(p->get_extension(p, "clap.note-ports"), nullptr);
    clap::AudioPortInfo info{};
    EXPECT_EQ(ports->count(p, true), 1u);
    ASSERT_TRUE(ports->get(p, 0, false, &info));
    EXPECT_STREQ(info.name, "Main Out");
    EXPECT_EQ(info.channel_count, 2u);
    EXPECT_STREQ(info.port_type, "stereo");
    EXPECT_EQ(info.flags, clap::kAudioPortIsMain);
    // The pair is the id of the input port that may share its buffer with this output, so a host
    // may process in place.
    EXPECT_EQ(info.in_place_pair, 0u);
    EXPECT_FALSE(ports->get(p, 1, true, &info));

    // The fractional rate separates two uses of it. The section stores the rounded 44,100, while
    // the position is computed from the exact one: 3 s * 44,100.4 = 132,301.2, stored as 132,301.
    // The rounded rate would give 132,300.
    ASSERT_TRUE(p->activate(p, 44'100.4, 32, 4096));
    ASSERT_TRUE(p->start_processing(p));
    ClapAudio in(2, 128, 0.5f);
    ClapAudio out(2, 128, 0.0f);
    clap::EventTransport transport{};
    transport.header = header(sizeof transport, 0, clap::kEventTransport);
    transport.flags = clap::kTransportIsPlaying | clap::kTransportHasTempo;
    // CLAP gives song time in fixed point with 31 fractional bits, so 3 shifted left by 31 is
    // three seconds.
    transport.song_pos_seconds = int64_t{3} << 31;
    transport.tempo = 132.0;
    clap::Process process{};
    process.frames_count = 128;
    process.transport = &transport;
    process.audio_inputs = &in.buffer;
    process.audio_inputs_count = 1;
    process.audio_outputs = &out.buffer;
    process.audio_outputs_count = 1;
    EXPECT_EQ(p->process(p, &process), clap::kProcessContinue);
    EXPECT_EQ(out.channels, in.channels);

    LinkRing section = vido_section();
    const LinkStatus s = read_status(section);
    EXPECT_NE(s.owner, 0u);
    EXPECT_EQ(s.sample_rate, 44'100u);
    // The frames of the very first block are already counted, although its transport is not yet
    // carried.
    EXPECT_EQ(s.frames_written, 128u);
    EXPECT_TRUE(s.live(now_ns()));
    // The transport of the first block came before the take-over; the second block carries it.
    transport.flags = clap::kTransportIsPlaying; // no tempo given
    // The tempo field still holds 132, but without its flag the value is not valid, and the
    // section must show 0.
    EXPECT_EQ(p->process(p, &process), clap::kProcessContinue);
    const LinkStatus t = read_status(section);
    EXPECT_TRUE(t.playing);
    EXPECT_EQ(t.position, 132'301); // 3 s at the host's unrounded rate
    EXPECT_EQ(t.tempo, 0.0);
    EXPECT_EQ(t.frames_written, 256u);
    // Cells are addressed by the running frame count. Frame 130 is 128 + 2, the third frame of the
    // second block, and must equal input sample 2.
    EXPECT_EQ(frame_left(section.frame_cell(130)), in.channels[0][2]);
    EXPECT_EQ(frame_right(section.frame_cell(130)), in.channels[1][2]);

    // A block without frames only refreshes the heartbeat.
    store_shared(section.header().heartbeat_ns, uint64_t{1});
    // The heartbeat was just set to 1, so any refresh from the clock is larger and the test needs
    // no waiting. The frame count must stay at 256.
    process.frames_count = 0;
    p->process(p, &process);
    EXPECT_GT(read_status(section).heartbeat_ns, 1u);
    EXPECT_EQ(read_status(section).frames_written, 256u);

    // A mono output puts the same samples in both channels of every frame.
    ClapAudio mono_out(1, 64, 0.0f);
    // The input keeps its two channels of 128 samples, of which this block uses 64.
    process.frames_count = 64;
    process.audio_outputs = &mono_out.buffer;
    p->process(p, &process);
    // The empty block added no frames, so this block starts at 256 and the cell holds its sixth
    // frame.
    EXPECT_EQ(frame_left(section.frame_cell(256 + 5)), frame_right(section.frame_cell(256 + 5)));

    // CLAP prescribes this order: stop processing, deactivate, destroy. The owner field must be 0
    // right after deactivate, before the instance is destroyed, so a reader need not wait for the
    // heartbeat to age.
    p->stop_processing(p);
    p->deactivate(p);
    EXPECT_EQ(read_status(section).owner, 0u);
    p->destroy(p);
}

// Runs one long block with events from two sources: the host's track through in_events, and guests
// through the shared MIDI section. It then checks the merged output, and last that events due
// while there is no output list do not turn up later.
TEST_F(HostTest, ClapMidiMergesGuestNotesIntoTheTrack) {
    ClapModule m;
    ASSERT_NE(m.factory, nullptr);
    const clap::Plugin* p = m.factory->create_plugin(m.factory, &kHost, "app.kestrune.midi");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->init(p));
    const auto* notes =
        static_cast<const clap::PluginNotePorts*>(p->get_extension(p, "clap.note-ports"));
    ASSERT_NE(notes, nullptr);
    clap::NotePortInfo port{};
    ASSERT_TRUE(notes->get(p, 0, false, &port));
    EXPECT_STREQ(port.name, "Notes Out");
    EXPECT_EQ(port.supported_dialects, clap::kNoteDialectClap | clap::kNoteDialectMidi);
    EXPECT_EQ(port.preferred_dialect, clap::kNoteDialectMidi);
    EXPECT_NE(p->get_extension(p, "clap.audio-ports"), nullptr);

    // The largest block is set to a full second, since the block below has 48,000 frames and must
    // not exceed what was announced here.
    ASSERT_TRUE(p->activate(p, 48'000.0, 32, 48'000));
    MidiRing hub = midi_section();
    ClapEvents in;
    clap::EventNote note{header(sizeof(clap::EventNote), 0, clap::kEventNoteOn), 1, 0, 0, 64, 0.5};
    in.add(note);
    // Lies between the two notes in time, so a plug-in that passed every input event on would show
    // it in the output.
    clap::EventParamValue param{
        header(sizeof(clap::EventParamValue), 3'000, clap::kEventParamValue),
        7,
        nullptr,
        -1,
        -1,
        -1,
        -1,
        0.25};
    in.add(param);
    // The list holds a copy of the first note, so changing the time here yields a second event and
    // leaves the one at 0 as it was.
    note.header.time = 4'000;
    in.add(note);
    clap::EventMidi midi{
        header(sizeof(clap::EventMidi), 20'000, clap::kEventMidi), 0, {0xB0, 7, 9}};
    in.add(midi);
    const clap::InputEvents in_list = in.input();
    ClapEvents out;
    const clap::OutputEvents out_list = out.output();

    ClapAudio audio_in(1, 48'000, 0.25f);
    ClapAudio audio_out(2, 48'000, 0.0f);
    clap::Process process{};
    process.frames_count = 48'000; // one second, so that offsets are far apart
    process.audio_inputs = &audio_in.buffer;
    process.audio_inputs_count = 1;
    process.audio_outputs = &audio_out.buffer;
    process.audio_outputs_count = 1;
    process.in_events = &in_list;
    process.out_events = &out_list;
    // Base of all publication times. They are absolute clock values in nanoseconds, which the
    // plug-in turns into frame offsets from the start of its block.
    const uint64_t t0 = now_ns();
    const std::array<uint8_t, 3> late{0x90, 60, 100};
    const std::array<uint8_t, 3> at50{0x91, 61, 101};
    const std::array<uint8_t, 3> at100{0x92, 62, 102};
    const std::array<uint8_t, 2> at200{0xC3, 5};
    const std::array<uint8_t, 3> next_second{0x80, 60, 0};
    // One event already overdue, three within the block and one beyond its end. The overdue one
    // must be played at offset 0, and the one ten seconds ahead must not appear.
    publish_midi(hub, t0 - 1'000'000, late);
    publish_midi(hub, t0 + 50'000'000, at50);
    publish_midi(hub, t0 + 100'000'000, at100);
    publish_midi(hub, t0 + 200'000'000, at200);
    publish_midi(hub, t0 + 10'000'000'000, next_second);

    // The plug-in reads the clock once at the start of the block, somewhere between these two.
    const uint64_t before = now_ns();
    // The outer clock readings bound the plug-in's own reading, which the test cannot see. The
    // bounds of each expected offset follow from them.
    EXPECT_EQ(p->process(p, &process), clap::kProcessContinue);
    const uint64_t after = now_ns();

    // A mono input reaches both output channels.
    EXPECT_EQ(audio_out.channels[0], audio_in.channels[0]);
    EXPECT_EQ(audio_out.channels[1], audio_in.channels[0]);

    // The offset a publication may get, whenever in [before, after] the block began.
    const auto frames_until = [](uint64_t when, uint64_t from) -> int64_t {
        // At 48 kHz a millisecond has 48 frames. For a publication 50 ms after t0 and a block
        // begun 0.5 ms after t0, 49,500,000 * 48 / 1,000,000 = 2,376. The comparison comes first
        // because the times are unsigned and a negative difference would wrap.
        return when <= from ? 0 : static_cast<int64_t>((when - from) * 48 / 1'000'000);
    };
    // One row for an output event with the range its time may fall in. The bounds are signed,
    // since the allowance of one frame takes the earliest offset of an overdue event to -1.
    struct Expected {
        uint16_t type;
        uint8_t status;
        int64_t earliest;
        int64_t latest;
    };
    // The later the block began, the smaller the offset, so the reading after the call gives the
    // lower bound and the one before it the upper. One frame on each side allows for rounding.
    const auto own = [&](uint8_t status, uint64_t published) {
        return Expected{clap::kEventMidi, status, frames_until(published, after) - 1,
                        frames_until(published, before) + 1};
    };
    // Events of the track keep the exact time they came in with, so both bounds are the same.
    const auto track = [](uint16_t type, uint8_t status, int64_t time) {
        return Expected{type, status, time, time};
    };
    // The output merges the two in time order; the parameter event stays behind. How late the
    // block began decides where the own ones fall among the track's, so each stream is checked
    // in its own order.
    const Expected own_expected[] = {
        own(0x90, t0 - 1'000'000),
        own(0x91, t0 + 50'000'000),
        own(0x92, t0 + 100'000'000),
        own(0xC3, t0 + 200'000'000),
    };
    const Expected track_expected[] = {
        track(clap::kEventNoteOn, 0, 0),
        track(clap::kEventNoteOn, 0, 4'000),
        track(clap::kEventMidi, 0xB0, 20'000),
    };
    // Four guest events and three of the track make seven. The parameter event and the publication
    // ten seconds ahead are the two left out.
    ASSERT_EQ(out.stored.size(), std::size(own_expected) + std::size(track_expected));
    std::vector<const clap::EventHeader*> own_seen, track_seen;
    uint32_t previous = 0;
    for (size_t i = 0; i < out.stored.size(); ++i) {
        const clap::EventHeader* e = out.at(i);
        // Times may repeat but not go back, as CLAP requires event lists sorted by time. The live
        // flag then sorts each event into the stream it came from.
        EXPECT_GE(e->time, previous) << i;
        previous = e->time;
        ((e->flags & clap::kEventIsLive) != 0 ? own_seen : track_seen).push_back(e);
    }
    const auto check = [](const std::vector<const clap::EventHeader*>& seen,
                          std::span<const Expected> want) {
        // A fatal assertion in a lambda leaves only the lambda, not the test.
        ASSERT_EQ(seen.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            const clap::EventHeader* e = seen[i];
            EXPECT_EQ(e->type, want[i].type);
            EXPECT_GE(static_cast<int64_t>(e->time), want[i].earliest);
            EXPECT_LE(static_cast<int64_t>(e->time), want[i].latest);
            // The CLAP note events carry no MIDI status byte; the status 0 in their rows is not
            // compared.
            if (e->type == clap::kEventMidi) {
                EXPECT_EQ(reinterpret_cast<const clap::EventMidi*>(e)->data[0], want[i].status);
            }
        }
    };
    check(own_seen, own_expected);
    check(track_seen, track_expected);
    // Repeated here because a mismatch inside check() does not end the test, and the next line
    // reads element 3.
    ASSERT_EQ(own_seen.size(), 4u);
    const auto* own_event = reinterpret_cast<const clap::EventMidi*>(own_seen[3]);
    // The 16-byte header, a 2-byte port index and 3 data bytes make 21, which alignment to 4
    // rounds up to 24.
    EXPECT_EQ(own_event->header.size, 24u);
    EXPECT_EQ(own_event->header.flags, clap::kEventIsLive);
    EXPECT_EQ(own_event->header.space_id, 0);
    EXPECT_EQ(own_event->port_index, 0);
    EXPECT_EQ(own_event->data[1], 5);
    EXPECT_EQ(own_event->data[2], 0); // a two-byte message

    // Without an output list, due events are consumed and not played.
    const std::array<uint8_t, 3> dropped{0x90, 70, 1};
    // Published at t0 and so due at once. The first process call has no output list and must still
    // take the event out of the queue; the second has a list and must find nothing left.
    publish_midi(hub, t0, dropped);
    process.out_events = nullptr;
    process.in_events = nullptr;
    process.frames_count = 16;
    p->process(p, &process);
    process.out_events = &out_list;
    // Drops the events of the long block, so that the final check sees just what the last call put
    // out.
    out.stored.clear();
    p->process(p, &process);
    EXPECT_TRUE(out.stored.empty());

    p->deactivate(p);
    p->destroy(p);
}

// --- VST3
// ------------------------------------------------------------------------------------------

constexpr vst3::Uid kVidoCid = vst3::make_uid(0x5A3C9E21, 0x7B4D4F0A, 0x9C2E6B13, 0xD8F04A71);
// The class ids are written out here and not taken from the module, so a changed id fails the
// tests. Hosts store these ids in their sessions and find the plug-in again through them.
constexpr vst3::Uid kControllerCid = vst3::make_uid(0x1E6F8B40, 0x3D2A4C59, 0xA7B1F2C3, 0x64E9D05B);
constexpr vst3::Uid kMidiCid = vst3::make_uid(0x7C21A5E0, 0x4B6F4E12, 0x8D93C1A4, 0x2F5B7E08);

// VST3 passes ids as 16 raw bytes without a terminator, so the result must not be used as a
// string.
const char* id(const vst3::Uid& uid) {
    return reinterpret_cast<const char*>(uid.bytes);
}

// Loads the module and runs it through the VST3 start and end. The library member closes the file
// after the destructor body is done, so the factory and ModuleExit can still be called there.
struct Vst3Module {
    Library library{KT_LINK_VST3_PATH};
    vst3::IPluginFactory* factory = nullptr;

    Vst3Module() {
        if (!library) {
            ADD_FAILURE() << dlerror();
            return;
        }
        // ModuleEntry has to succeed before the factory is fetched. As with the CLAP module, a
        // failure is recorded and leaves factory null for the tests to assert on.
        auto entry = reinterpret_cast<bool (*)(void*)>(library.symbol("ModuleEntry"));
        auto get =
            reinterpret_cast<vst3::IPluginFactory* (*)()>(library.symbol("GetPluginFactory"));
        if (entry == nullptr || get == nullptr || !entry(nullptr)) {
            ADD_FAILURE() << "missing module exports";
            return;
        }
        factory = get();
    }
    ~Vst3Module() {
        // The count must fall to 0 here. A test that keeps a reference from query() on the factory
        // therefore fails at this point, even if its own checks passed.
        if (factory != nullptr) {
            EXPECT_EQ(factory->release(), 0u);
        }
        if (auto exit = reinterpret_cast<bool (*)()>(library.symbol("ModuleExit"))) {
            EXPECT_TRUE(exit());
        }
    }

    template <class I>
    I* create(const vst3::Uid& cid, const vst3::Uid& iid) {
        void* object = nullptr;
        EXPECT_EQ(factory->createInstance(id(cid), id(iid), &object), vst3::kResultOk);
        return static_cast<I*>(object);
    }
};

// A successful query adds a reference that the caller must release. Null means that the object
// lacks the interface, which some tests ask for on purpose.
template <class I>
I* query(vst3::FUnknown* object, const vst3::Uid& iid) {
    void* out = nullptr;
    return object->queryInterface(id(iid), &out) == vst3::kResultOk ? static_cast<I*>(out)
                                                                    : nullptr;
}

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII bus names compared here.
// The text must end with a zero unit.
std::string narrow(const vst3::char16* text) {
    std::string out;
    for (; *text != 0; ++text) {
        out += static_cast<char>(*text);
    }
    return out;
}

// The host's event list, used for both input and output. It lives on the test's stack, so the
// reference counts are constant and a release by the plug-in destroys nothing.
class EventList final : public vst3::IEventList {
public:
    std::vector<vst3::Event> events;

    vst3::tresult queryInterface(const vst3::TUID, void** obj) override {
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getEventCount() override { return static_cast<int32_t>(events.size()); }
    vst3::tresult getEvent(int32_t index, vst3::Event& e) override {
        // The sign is checked before the cast, since a negative index would turn into a huge
        // unsigned one.
        if (index < 0 || static_cast<size_t>(index) >= events.size()) {
            return vst3::kInvalidArgument;
        }
        e = events[static_cast<size_t>(index)];
        return vst3::kResultOk;
    }
    vst3::tresult addEvent(vst3::Event& e) override {
        // Stores a copy, so the plug-in may reuse its event for the next call.
        events.push_back(e);
        return vst3::kResultOk;
    }
};

TEST_F(HostTest, Vst3FactoryListsThreeClasses) {
    Vst3Module m;
    ASSERT_NE(m.factory, nullptr);
    // This reference is given back further down; otherwise the count check in the module's
    // destructor would fail.
    auto* factory2 = query<vst3::IPluginFactory2>(m.factory, vst3::kIPluginFactory2Iid);
    ASSERT_NE(factory2, nullptr);
    EXPECT_EQ(query<vst3::FUnknown>(m.factory, vst3::kIPluginFactory3Iid), nullptr);

    vst3::PFactoryInfo info{};
    ASSERT_EQ(m.factory->getFactoryInfo(&info), vst3::kResultOk);
    EXPECT_STREQ(info.vendor, "Kestrune");
    EXPECT_STREQ(info.email, "");
    EXPECT_EQ(info.flags, 16);
    ASSERT_EQ(m.factory->countClasses(), 3);

    struct Row {
        vst3::Uid cid;
        const char* category;
        const char* name;
        const char* sub_categories;
    };
    const Row rows[] = {
        {kVidoCid, "Audio Module Class", "Kestrune Vido", "Fx|Tools"},
        {kControllerCid, "Component Controller Class", "Kestrune Vido", "Fx|Tools"},
        {kMidiCid, "Audio Module Class", "Kestrune MIDI", "Instrument|Generator"},
    };
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        vst3::PClassInfo2 c{};
        ASSERT_EQ(factory2->getClassInfo2(i, &c), vst3::kResultOk);
        EXPECT_TRUE(vst3::uid_equal(c.cid, rows[i].cid));
        EXPECT_EQ(c.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ(c.category, rows[i].category);
        EXPECT_STREQ(c.name, rows[i].name);
        EXPECT_STREQ(c.sub_categories, rows[i].sub_categories);
        EXPECT_EQ(c.class_flags, 0u);
        EXPECT_STREQ(c.vendor, "Kestrune");
        EXPECT_STREQ(c.version, "0.1.0");
        EXPECT_STREQ(c.sdk_version, "VST 3.8.0");
    }
    // The written id bytes, most significant first.
    vst3::PClassInfo first{};
    ASSERT_EQ(m.factory->getClassInfo(0, &first), vst3::kResultOk);
    EXPECT_EQ(static_cast<uint8_t>(first.cid[0]), 0x5A);
    EXPECT_EQ(static_cast<uint8_t>(first.cid[15]), 0x71);
    // Three classes have the indices 0 to 2, so 3 is the first that must be refused, by both
    // versions of the call.
    EXPECT_EQ(m.factory->getClassInfo(3, &first), vst3::kInvalidArgument);
    vst3::PClassInfo2 info2{};
    EXPECT_EQ(factory2->getClassInfo2(3, &info2), vst3::kInvalidArgument);
    factory2->release();

    // A class asked for an interface it lacks leaves nothing alive; unknown classes are refused.
    void* object = reinterpret_cast<void*>(1);
    // The pointer starts out non-null, so the null check that follows proves that the failed call
    // cleared it.
    EXPECT_EQ(m.factory->createInstance(id(kControllerCid), id(vst3::kIComponentIid), &object),
              vst3::kNoInterface);
    EXPECT_EQ(object, nullptr);
    const vst3::Uid unknown = vst3::make_uid(1, 2, 3, 4);
    EXPECT_EQ(m.factory->createInstance(id(unknown), id(vst3::kIComponentIid), &object),
              vst3::kInvalidArgument);

    auto* controller = m.create<vst3::IEditController>(kControllerCid, vst3::kIEditControllerIid);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->initialize(nullptr), vst3::kResultOk);
    EXPECT_EQ(controller->getParameterCount(), 0);
    vst3::ParameterInfo param{};
    EXPECT_EQ(controller->getParameterInfo(0, param), vst3::kInvalidArgument);
    // There are no parameters, so id 3 is unknown and the value must come back unchanged.
    EXPECT_EQ(controller->normalizedParamToPlain(3, 0.75), 0.75);
    EXPECT_EQ(controller->createView("editor"), nullptr);
    EXPECT_EQ(controller->terminate(), vst3::kResultOk);
    // Zero shows that the test held the last reference and that the controller kept none on
    // itself.
    EXPECT_EQ(controller->release(), 0u);
}

TEST_F(HostTest, Vst3VidoStreamsTheMasterAndTransport) {
    Vst3Module m;
    ASSERT_NE(m.factory, nullptr);
    auto* component = m.create<vst3::IComponent>(kVidoCid, vst3::kIComponentIid);
    ASSERT_NE(component, nullptr);
    auto* processor = query<vst3::IAudioProcessor>(component, vst3::kIAudioProcessorIid);
    auto* requirements =
        query<vst3::IProcessContextRequirements>(component, vst3::kIProcessContextRequirementsIid);
    ASSERT_NE(processor, nullptr);
    ASSERT_NE(requirements, nullptr);
    EXPECT_EQ(requirements->getProcessContextRequirements(), 1088u);
    // Component, processor and requirements share one reference count. Each query must be
    // balanced, or the release at the end of the test would not reach 0.
    requirements->release();

    EXPECT_EQ(component->initialize(nullptr), vst3::kResultOk);
    vst3::TUID controller{};
    ASSERT_EQ(component->getControllerClassId(controller), vst3::kResultOk);
    // Vido's processing part names a separate class as its controller, the second one in the
    // factory's list.
    EXPECT_TRUE(vst3::uid_equal(controller, kControllerCid));
    EXPECT_EQ(component->getBusCount(vst3::kAudio, vst3::kInput), 1);
    EXPECT_EQ(component->getBusCount(vst3::kEvent, vst3::kOutput), 0);
    vst3::BusInfo bus{};
    ASSERT_EQ(component->getBusInfo(vst3::kAudio, vst3::kInput, 0, bus), vst3::kResultOk);
    EXPECT_EQ(narrow(bus.name), "Main In");
    EXPECT_EQ(bus.channel_count, 2);
    EXPECT_EQ(bus.flags, vst3::kDefaultActive);
    EXPECT_EQ(component->getBusInfo(vst3::kEvent, vst3::kInput, 0, bus), vst3::kInvalidArgument);

    vst3::SpeakerArrangement mono = 0x80000, stereo = vst3::kStereo;
    // A mono input is refused with kResultFalse, after which a host is expected to try another
    // layout; stereo on both sides is accepted.
    EXPECT_EQ(processor->setBusArrangements(&mono, 1, &stereo, 1), vst3::kResultFalse);
    EXPECT_EQ(processor->setBusArrangements(&stereo, 1, &stereo, 1), vst3::kResultOk);
    EXPECT_EQ(processor->canProcessSampleSize(vst3::kSample64), vst3::kResultFalse);

    // VST3 wants the setup while the component is inactive, so it comes before setActive. Blocks
    // here may hold up to 512 frames.
    vst3::ProcessSetup setup{0, vst3::kSample32, 512, 96'000.0};
    ASSERT_EQ(processor->setupProcessing(setup), vst3::kResultOk);
    ASSERT_EQ(component->setActive(1), vst3::kResultOk);

    std::vector<float> in_l(256), in_r(256), out_l(256), out_r(256);
    // Multiples of 1/256 are exact in a float, so input and output can be compared for equality.
    // The right channel is the negated left, which would expose swapped channels.
    for (size_t i = 0; i < 256; ++i) {
        in_l[i] = static_cast<float>(i) / 256.0f;
        in_r[i] = -in_l[i];
    }
    float* in_ch[] = {in_l.data(), in_r.data()};
    float* out_ch[] = {out_l.data(), out_r.data()};
    vst3::AudioBusBuffers in{};
    in.num_channels = 2;
    in.channel_buffers32 = in_ch;
    vst3::AudioBusBuffers out{};
    out.num_channels = 2;
    // The host marks both output channels as silent beforehand. The plug-in writes real samples
    // and must clear the flags, or a host could treat the output as silence.
    out.silence_flags = 3;
    out.channel_buffers32 = out_ch;
    vst3::ProcessContext context{};
    // The state says playing but lacks the flag for a valid tempo, so the 140 below must not reach
    // the section, which shows 0.
    context.state = vst3::kPlaying; // no valid tempo
    context.tempo = 140.0;
    // VST3 gives the position in samples already, so it must arrive unchanged, without the
    // conversion from seconds that CLAP needs.
    context.project_time_samples = 777;
    vst3::ProcessData data{};
    data.symbolic_sample_size = vst3::kSample32;
    data.num_samples = 256;
    data.num_inputs = 1;
    data.num_outputs = 1;
    data.inputs = &in;
    data.outputs = &out;
    data.process_context = &context;
    ASSERT_EQ(processor->process(data), vst3::kResultOk); // takes the section over
    ASSERT_EQ(processor->process(data), vst3::kResultOk);
    EXPECT_EQ(out_l, in_l);
    EXPECT_EQ(out_r, in_r);
    EXPECT_EQ(out.silence_flags, 0u);

    LinkRing section = vido_section();
    const LinkStatus s = read_status(section);
    EXPECT_NE(s.owner, 0u);
    EXPECT_EQ(s.sample_rate, 96'000u);
    // Two blocks of 256: the block that took the section over counts as well.
    EXPECT_EQ(s.frames_written, 512u);
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.position, 777);
    EXPECT_EQ(s.tempo, 0.0);
    // Frame 265 is sample 9 of the second block, 9 / 256 = 0.03515625 on the left and its negative
    // on the right.
    EXPECT_EQ(frame_left(section.frame_cell(256 + 9)), in_l[9]);
    EXPECT_EQ(frame_right(section.frame_cell(256 + 9)), in_r[9]);

    // Deactivation alone frees the section, while the component is still alive.
    ASSERT_EQ(component->setActive(0), vst3::kResultOk);
    EXPECT_EQ(read_status(section).owner, 0u);
    // The processor's reference goes first, so that the component's release is the last one and
    // returns 0.
    processor->release();
    EXPECT_EQ(component->terminate(), vst3::kResultOk);
    EXPECT_EQ(component->release(), 0u);
}

// Publishes one message of each kind and checks which VST3 event each becomes, then that the
// track's own event follows in time order.
TEST_F(HostTest, Vst3MidiMapsGuestMessagesToEvents) {
    Vst3Module m;
    ASSERT_NE(m.factory, nullptr);
    auto* component = m.create<vst3::IComponent>(kMidiCid, vst3::kIComponentIid);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(query<vst3::FUnknown>(component, vst3::kIProcessContextRequirementsIid), nullptr);
    auto* processor = query<vst3::IAudioProcessor>(component, vst3::kIAudioProcessorIid);
    ASSERT_NE(processor, nullptr);

    vst3::BusInfo bus{};
    EXPECT_EQ(component->getBusInfo(vst3::kAudio, vst3::kInput, 0, bus), vst3::kInvalidArgument);
    ASSERT_EQ(component->getBusInfo(vst3::kEvent, vst3::kOutput, 0, bus), vst3::kResultOk);
    EXPECT_EQ(narrow(bus.name), "Guest MIDI");
    EXPECT_EQ(bus.channel_count, 16);
    EXPECT_EQ(component->getBusCount(vst3::kAudio, vst3::kInput), 0);
    EXPECT_EQ(component->getBusCount(vst3::kAudio, vst3::kOutput), 1);
    vst3::SpeakerArrangement stereo = vst3::kStereo;
    // Without an audio input the host passes no arrangements and a count of 0; offering an input
    // must be refused.
    EXPECT_EQ(processor->setBusArrangements(nullptr, 0, &stereo, 1), vst3::kResultOk);
    EXPECT_EQ(processor->setBusArrangements(&stereo, 1, &stereo, 1), vst3::kResultFalse);

    vst3::ProcessSetup setup{0, vst3::kSample32, 512, 48'000.0};
    processor->setupProcessing(setup);
    ASSERT_EQ(component->setActive(1), vst3::kResultOk);

    MidiRing hub = midi_section();
    // One millisecond in the past, so every message is already due when the block starts and gets
    // offset 0. Order of publication then decides the order of the output.
    const uint64_t late = now_ns() - 1'000'000;
    // The low four bits of a channel message's status byte are its channel. The eight that are
    // sent use channels 1 to 8, each a different one, so a mix-up between messages would show.
    const std::vector<std::vector<uint8_t>> messages = {
        {0x91, 60, 0},      // note-on with velocity 0: a note-off
        {0xE2, 0x00, 0x40}, // pitch bend
        {0xF8},             // clock: not sent
        {0x93, 64, 127},    // note-on
        {0xA4, 64, 10},     // poly pressure
        {0xB5, 7, 99},      // control change
        {0xC6, 12},         // program change
        {0xD7, 33},         // channel pressure
        {0x88, 64, 127},    // note-off with velocity
    };
    for (const auto& message : messages) {
        publish_midi(hub, late, message);
    }

    EventList in;
    vst3::Event track{};
    // Later than the guests' offset 0, so the merge has to put this note last.
    track.sample_offset = 10;
    track.type = vst3::kNoteOnEvent;
    track.note_on = vst3::NoteOnEvent{0, 50, 0.0f, 0.5f, 0, 7};
    in.events.push_back(track);
    EventList out;
    // The buffers start at 1, so zeros afterwards prove that the plug-in cleared them and did not
    // merely leave them alone.
    std::vector<float> left(64, 1.0f), right(64, 1.0f);
    float* channels[] = {left.data(), right.data()};
    vst3::AudioBusBuffers audio{};
    audio.num_channels = 2;
    audio.channel_buffers32 = channels;
    vst3::ProcessData data{};
    data.symbolic_sample_size = vst3::kSample32;
    data.num_samples = 64;
    data.num_outputs = 1;
    data.outputs = &audio;
    data.input_events = &in;
    data.output_events = &out;
    ASSERT_EQ(processor->process(data), vst3::kResultOk);

    EXPECT_EQ(left, std::vector<float>(64, 0.0f));
    EXPECT_EQ(right, std::vector<float>(64, 0.0f));
    // Every bit is set, which marks each channel of the bus as silent.
    EXPECT_EQ(audio.silence_flags, ~uint64_t{0});

    // Nine messages without the clock make eight events, and the track's note is the ninth.
    ASSERT_EQ(out.events.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(out.events[i].sample_offset, 0);
        EXPECT_EQ(out.events[i].flags, vst3::kIsLive);
        EXPECT_EQ(out.events[i].bus_index, 0);
    }
    const vst3::Event* e = out.events.data();
    EXPECT_EQ(e[0].type, vst3::kNoteOffEvent);
    EXPECT_EQ(e[0].note_off.channel, 1);
    EXPECT_EQ(e[0].note_off.pitch, 60);
    EXPECT_EQ(e[0].note_off.velocity, 0.0f);
    // A MIDI message carries no note id, so guest notes get -1, while the track's note keeps its
    // 7.
    EXPECT_EQ(e[0].note_off.note_id, -1);
    EXPECT_EQ(e[1].type, vst3::kLegacyMIDICCOutEvent);
    EXPECT_EQ(e[1].midi_cc_out.control_number, vst3::kPitchBend);
    EXPECT_EQ(e[1].midi_cc_out.channel, 2);
    // Pitch bend is sent as two 7-bit halves, the low one first: 0x00 and 0x40 give 0 + 64 * 128 =
    // 8,192, the centre position.
    EXPECT_EQ(e[1].midi_cc_out.value, 0);
    EXPECT_EQ(e[1].midi_cc_out.value2, 64);
    EXPECT_EQ(e[2].type, vst3::kNoteOnEvent);
    // MIDI velocities of 0 to 127 are scaled to 0 to 1, so 127 / 127 is exactly 1 and can be
    // compared for equality.
    EXPECT_EQ(e[2].note_on.velocity, 1.0f);
    EXPECT_EQ(e[2].note_on.length, 0);
    EXPECT_EQ(e[2].note_on.note_id, -1);
    EXPECT_EQ(e[3].type, vst3::kPolyPressureEvent);
    // 10 / 127 has no exact float value, hence the comparison with a tolerance.
    EXPECT_FLOAT_EQ(e[3].poly_pressure.pressure, 10.0f / 127.0f);
    EXPECT_EQ(e[4].midi_cc_out.control_number, 7);
    EXPECT_EQ(e[4].midi_cc_out.value, 99);
    // Program change, channel pressure and pitch bend travel in the same event type as control
    // changes, told apart by control numbers beyond the 0 to 127 of real controllers.
    EXPECT_EQ(e[5].midi_cc_out.control_number, vst3::kCtrlProgramChange);
    EXPECT_EQ(e[5].midi_cc_out.value, 12);
    EXPECT_EQ(e[6].midi_cc_out.control_number, vst3::kAfterTouch);
    EXPECT_EQ(e[6].midi_cc_out.channel, 7);
    EXPECT_EQ(e[6].midi_cc_out.value, 33);
    EXPECT_EQ(e[7].type, vst3::kNoteOffEvent);
    // The release velocity of a real note-off is kept and scaled, unlike the first event, where
    // velocity 0 had marked a note-on as a note-off.
    EXPECT_EQ(e[7].note_off.velocity, 1.0f);
    // The track's own note comes after the guests' events due before it.
    EXPECT_EQ(e[8].type, vst3::kNoteOnEvent);
    EXPECT_EQ(e[8].sample_offset, 10);
    EXPECT_EQ(e[8].note_on.note_id, 7);

    ASSERT_EQ(component->setActive(0), vst3::kResultOk);
    // As in the Vido test, the queried interface is released before the component so that the
    // final count can be 0.
    processor->release();
    EXPECT_EQ(component->release(), 0u);
}

} // namespace
