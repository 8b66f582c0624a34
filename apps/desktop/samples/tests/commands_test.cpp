/*
 * Runs the registered commands through a real dispatcher and checks their JSON answers. The
 * fixture gives each test its own temporary folder, fixed settings and a player with a silent
 * output, and its dispatcher runs tasks inline, so call() can return the answer as one string.
 * made_ counts how often the services are built, which tells the commands that need them from
 * those that don't.
 */
#include "kt_desktop/samples/answers.hpp"
#include "kt_desktop/samples/commands.hpp"
#include "kt_json/reader.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_desktop::samples {
namespace {

namespace fs = std::filesystem;

// A WAVE file of 16-bit silence-free samples: n frames of mono at 8 kHz.
void write_wav(const fs::path& path, int frames) {
    // Each sample is the bytes 00 20, low byte first, which is 0x2000 or 8192, a quarter of full
    // scale.
    std::string data;
    for (int i = 0; i < frames; ++i) {
        data += '\x00';
        data += '\x20';
    }
    // Writes the lowest byte first, as WAVE needs: 8000 (0x1F40) in 4 bytes gives 40 1F 00 00.
    const auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    std::string out = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36. With 80 frames the data is 160 bytes and the field 196.
    le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    // The fmt chunk: 16 bytes long, format 1 (PCM), 1 channel, 8000 frames a second, 16000 bytes a
    // second, 2 bytes a frame, 16 bits a sample. These must agree with the samples above.
    le(out, 16, 4);
    le(out, 1, 2);
    le(out, 1, 2);
    le(out, 8000, 4);
    le(out, 16000, 4);
    le(out, 2, 2);
    le(out, 16, 2);
    out += "data";
    le(out, static_cast<std::uint32_t>(data.size()), 4);
    out += data;
    std::ofstream(path, std::ios::binary) << out;
}

// An output that plays nowhere: the voice is kept but never rendered.
kt_samples::PreviewOutputOpener silent_output() {
    return [](const std::optional<std::string>& device,
              std::shared_ptr<kt_samples::PreviewShared> shared)
               -> std::expected<kt_samples::PreviewOutput, std::string> {
        auto parts = kt_samples::make_voice(48000, std::move(shared));
        kt_samples::PreviewOutput out;
        out.device = device;
        out.commands = std::move(parts.commands);
        out.returns = std::move(parts.returns);
        // The output holds the voice, which keeps it alive after this function's locals are gone.
        out.keep = std::shared_ptr<kt_samples::PreviewVoice>(std::move(parts.voice));
        return out;
    };
}

class SamplesCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs out of each other's folders.
        dir_ = fs::path(::testing::TempDir()) /
               ("kt_desktop_samples_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "lib");
        SamplesSources sources;
        sources.preview_volume = [] { return 0.5F; };
        sources.audio_device = [] { return std::optional<std::string>("Desk"); };
        sources.make_services = [this](float volume) {
            ++made_;
            SampleServices s;
            s.cache_dir = dir_ / "cache";
            s.player =
                kt_samples::PreviewPlayer::start(volume, silent_output(), std::chrono::seconds(60));
            return s;
        };
        register_samples_commands(dispatcher_, std::move(sources));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // "ok:<json>" or "err:<rejection json>".
    std::string call(const std::string& name, const std::string& args = "{}") {
        std::string answer;
        command::Call c;
        c.command = name;
        c.args = *kt_json::parse(args);
        // Writes to a local by reference, which works because the task and its answer are finished
        // before dispatch returns.
        c.respond = [&](command::CommandResult r) {
            answer = r ? "ok:" + r->text : "err:" + command::rejection_json(r.error());
        };
        EXPECT_TRUE(dispatcher_.dispatch(std::move(c)));
        return answer;
    }
    // Adds no escapes, so it suits paths without quotes or backslashes.
    std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

    // Declared before dispatcher_, so it and made_ are destroyed after the handlers whose
    // make_services uses them.
    fs::path dir_;
    std::atomic<int> made_{0};
    // Tasks run where they are dispatched: every answer is there when dispatch returns.
    command::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
};

TEST_F(SamplesCommands, ListsAFolderWithNullsForWhatIsUnknown) {
    EXPECT_EQ(call("samples_list", "{\"dir\":" + quoted(dir_ / "lib") + "}"), "ok:[]");
    // Kits is expected first although Bass comes before it by name: folders go ahead of files.
    fs::create_directory(dir_ / "lib" / "Kits");
    // Three bytes that are no WAVE data: the kind and extension come from the file name, as do 128
    // and F#m.
    std::ofstream(dir_ / "lib" / "Bass F# minor 128 BPM.wav") << "abc";
    std::ofstream(dir_ / "lib" / "Lead.fxp") << "x";
    const std::string answer = call("samples_list", "{\"dir\":" + quoted(dir_ / "lib") + "}");
    const std::string lib = (dir_ / "lib").string();
    EXPECT_TRUE(answer.starts_with("ok:[{\"name\":\"Kits\",\"path\":\"" + lib +
                                   "/Kits\",\"kind\":\"folder\",\"ext\":\"\",\"size\":0,"
                                   "\"modified\":"))
        << answer;
    EXPECT_NE(answer.find("\"kind\":\"audio\",\"ext\":\"wav\",\"size\":3,"), std::string::npos);
    EXPECT_NE(answer.find("\"bpm\":128,\"key\":\"F#m\"}"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"kind\":\"preset\",\"ext\":\"fxp\",\"size\":1,"), std::string::npos);
    EXPECT_NE(answer.find("\"bpm\":null,\"key\":null}"), std::string::npos);

    EXPECT_EQ(call("samples_list", "{\"dir\":" + quoted(dir_ / "none") + "}"),
              "err:{\"code\":\"samples\",\"message\":\"dossier illisible (No such file or "
              "directory (os error 2))\"}");
    // A missing argument is rejected with a bare string, a failed listing with an object of code
    // and message.
    EXPECT_EQ(call("samples_list", "{}"), "err:\"invalid args `dir` for command `samples_list`: "
                                          "command samples_list missing required key dir\"");
    EXPECT_EQ(made_, 0) << "listing never starts the sample services";
}

TEST_F(SamplesCommands, MetaAnswersOneEntryPerPathUpTo64) {
    // An empty list still makes the services, because the cache folder is fetched before the paths
    // are looked at.
    EXPECT_EQ(call("samples_meta", "{\"paths\":[]}"), "ok:[]");
    EXPECT_EQ(made_, 1);
    write_wav(dir_ / "lib" / "a.wav", 80);
    std::ofstream(dir_ / "lib" / "bad.wav") << "nope";
    // The bad file goes first, to show that its failure doesn't stop the next one and that entries
    // keep the order of the paths.
    const std::string answer =
        call("samples_meta", "{\"paths\":[" + quoted(dir_ / "lib" / "bad.wav") + "," +
                                 quoted(dir_ / "lib" / "a.wav") + "]}");
    // Drops the "ok:" prefix; an "err:" answer would leave a leading colon and fail to parse.
    const auto doc = kt_json::parse(answer.substr(3));
    ASSERT_TRUE(doc) << answer;
    const auto& entries = *doc->as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].find("meta")->is_null());
    EXPECT_TRUE(entries[0].find("error")->as_string()->starts_with("format non reconnu ("));
    EXPECT_TRUE(entries[1].find("error")->is_null());
    EXPECT_EQ(*entries[1].find("meta")->find("sampleRate")->as_uint(), 8000u);
    EXPECT_EQ(*entries[1].find("meta")->find("bits")->as_uint(), 16u);
    // The number of peaks doesn't follow the length: 80 frames still give 512.
    EXPECT_EQ(entries[1].find("meta")->find("peaks")->as_array()->size(), 512u);

    // Names m0 to m64, 65 in all; the files don't exist, yet each path kept gets an entry. m64 is
    // cut, so m63 is last.
    std::string many = "{\"paths\":[";
    for (int i = 0; i < 65; ++i) {
        many += (i ? "," : "") + quoted(dir_ / "lib" / ("m" + std::to_string(i) + ".wav"));
    }
    const auto listed = kt_json::parse(call("samples_meta", many + "]}").substr(3));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->as_array()->size(), 64u);
    EXPECT_EQ(*listed->as_array()->back().find("path")->as_string(),
              (dir_ / "lib" / "m63.wav").string());
    EXPECT_EQ(made_, 1);
}

TEST_F(SamplesCommands, MidiDocumentsAndRefusals) {
    // One track at 96 ticks a beat. The tempo 07 A1 20 is 500000 microseconds a beat, so 120 BPM;
    // note 60 starts at tick 0 with velocity 100 and ends 0x30, or 48, ticks later, which is 0.5
    // beats. The track length 19 must match the bytes after it.
    const std::vector<unsigned char> smf = {
        'M',  'T',  'h',  'd', 0,   0,    0,    6,  0,    0,    0,    1,    0,    96,
        'M',  'T',  'r',  'k', 0,   0,    0,    19, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1,
        0x20, 0x00, 0x90, 60,  100, 0x30, 0x80, 60, 0,    0x00, 0xFF, 0x2F, 0x00};
    std::ofstream(dir_ / "lib" / "a.mid", std::ios::binary)
        .write(reinterpret_cast<const char*>(smf.data()), static_cast<std::streamsize>(smf.size()));
    EXPECT_EQ(call("samples_midi", "{\"path\":" + quoted(dir_ / "lib" / "a.mid") + "}"),
              "ok:{\"tracks\":1,\"lengthBeats\":0.5,\"bpm\":120.0,\"notes\":[{\"start\":0.0,"
              "\"len\":0.5,\"pitch\":60,\"vel\":100}],\"truncated\":false}");
    std::ofstream(dir_ / "lib" / "b.mid") << "MThd";
    EXPECT_EQ(call("samples_midi", "{\"path\":" + quoted(dir_ / "lib" / "b.mid") + "}"),
              "err:{\"code\":\"samples\",\"message\":\"fichier MIDI invalide\"}");
    EXPECT_EQ(call("samples_midi", "{\"path\":" + quoted(dir_ / "lib" / "c.mid") + "}"),
              "err:{\"code\":\"samples\",\"message\":\"No such file or directory (os error 2)\"}");
    EXPECT_EQ(made_, 0);
}

TEST_F(SamplesCommands, PreviewCommandsDriveOnePlayer) {
    write_wav(dir_ / "lib" / "a.wav", 8000);
    const std::string path = quoted(dir_ / "lib" / "a.wav");
    // This first command makes the services, and the volume 0.5 is the one the fixture's source
    // gave.
    EXPECT_EQ(call("preview_state"),
              "ok:{\"path\":null,\"positionS\":0.0,\"durationS\":0.0,\"playing\":false,"
              "\"looping\":false,\"volume\":0.5,\"loading\":false,\"error\":null}");
    auto played = call("preview_play", "{\"path\":" + path + "}");
    EXPECT_TRUE(played.starts_with("ok:{\"path\":" + path + ",\"positionS\":0.0,")) << played;
    EXPECT_NE(played.find("\"playing\":true,\"looping\":false"), std::string::npos) << played;
    // A null looping counts as not given, while the string in the next call is refused for its
    // type.
    played = call("preview_play", "{\"path\":" + path + ",\"from\":1,\"looping\":null}");
    EXPECT_TRUE(played.starts_with("ok:")) << played;
    EXPECT_TRUE(call("preview_play", "{\"path\":" + path + ",\"looping\":\"yes\"}")
                    .starts_with("err:\"invalid args `looping` for command `preview_play`"));
    std::ofstream(dir_ / "lib" / "t.wav") << "text";
    const auto refused = call("preview_play", "{\"path\":" + quoted(dir_ / "lib" / "t.wav") + "}");
    EXPECT_TRUE(refused.starts_with("err:{\"code\":\"samples\",\"message\":\"format non reconnu ("))
        << refused;

    // The command passes a finite value on as it is; the player holds 2 down to 1.0.
    EXPECT_EQ(call("preview_volume", "{\"v\":2}"), "ok:null");
    EXPECT_NE(call("preview_state").find("\"volume\":1.0"), std::string::npos);
    EXPECT_EQ(call("preview_volume", "{\"v\":0.25}"), "ok:null");
    EXPECT_NE(call("preview_state").find("\"volume\":0.25"), std::string::npos);
    EXPECT_EQ(call("preview_loop", "{\"value\":true}"), "ok:null");
    EXPECT_EQ(call("preview_seek", "{\"fraction\":0.5}"), "ok:null");
    EXPECT_EQ(call("preview_stop"), "ok:null");
    EXPECT_EQ(made_, 1);
}

TEST_F(SamplesCommands, PlacesAreIdLabelPath) {
    // The list can differ between machines, so the test looks for the root entry instead of
    // comparing the whole answer.
    const auto answer = call("samples_places");
    ASSERT_TRUE(answer.starts_with("ok:[")) << answer;
    EXPECT_NE(answer.find("{\"id\":\"drive\",\"label\":\"Disque /\",\"path\":\"/\"}"),
              std::string::npos);
}

} // namespace
} // namespace kt_desktop::samples
