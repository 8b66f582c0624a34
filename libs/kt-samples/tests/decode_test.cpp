#include "fixtures.hpp"
#include "kt_samples/decode.hpp"
#include "kt_samples/meta.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace kt_samples {
namespace {

using test::TempDir;

struct Format {
    const char* file;
    const char* make; // {} is the output path
    std::uint32_t rate;
    std::uint16_t channels;
    std::optional<std::uint32_t> bits;
    const char* codec;
    double duration; // seconds of audio the source held
    double tolerance;
};

// Half a second of a 440 Hz tone in each format the sample browser meets most.
const Format kFormats[] = {
    {"s16.wav", "sox -n -r 44100 -c 2 -b 16 {} synth 0.5 sine 440", 44100, 2, 16, "pcm_s16le", 0.5,
     0},
    {"s24.wav", "sox -n -r 48000 -c 1 -b 24 {} synth 0.5 sine 440", 48000, 1, 24, "pcm_s24le", 0.5,
     0},
    {"f32.wav", "sox -n -r 96000 -c 2 -e floating-point -b 32 {} synth 0.5 sine 440", 96000, 2, 32,
     "pcm_f32le", 0.5, 0},
    {"x.flac", "sox -n -r 44100 -c 2 -b 24 {} synth 0.5 sine 440", 44100, 2, 24, "flac", 0.5, 0},
    {"x.aiff", "sox -n -r 22050 -c 1 -b 16 {} synth 0.5 sine 440", 22050, 1, 16, "pcm_s16be", 0.5,
     0},
    // The encoder's delay and padding are declared in the LAME tag and trimmed: exact length.
    {"x.mp3", "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=0.5 -ac 2 -c:a libmp3lame {}",
     44100, 2, std::nullopt, "mp3", 0.5, 0.0001},
    {"x.opus", "ffmpeg -v error -f lavfi -i sine=f=440:r=48000:d=0.5 -c:a libopus {}", 48000, 1,
     std::nullopt, "opus", 0.5, 0.0001},
    // The Vorbis decoder's first half window (128 frames here) is never output.
    {"x.ogg", "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=0.5 -c:a libvorbis {}", 44100, 1,
     std::nullopt, "vorbis", 0.5, 0.003},
};

std::string make(const Format& f, const TempDir& dir) {
    std::string command = f.make;
    const std::string out = dir / f.file;
    command.replace(command.find("{}"), 2, "'" + out + "'");
    test::run(command + " 2>&1");
    return out;
}

TEST(Decode, MeasuresEveryFormatAsFfprobeReadsIt) {
    TempDir dir;
    for (const auto& f : kFormats) {
        const std::string path = make(f, dir);
        ASSERT_TRUE(std::filesystem::exists(path)) << f.make;
        const auto probed = test::probe(path);
        const auto meta = compute_audio_meta(path);
        ASSERT_TRUE(meta.has_value()) << f.file << ": " << meta.error();
        EXPECT_EQ(meta->sampleRate, f.rate) << f.file;
        EXPECT_EQ(std::to_string(meta->sampleRate), probed.at("sample_rate")) << f.file;
        EXPECT_EQ(meta->channels, f.channels) << f.file;
        EXPECT_EQ(std::to_string(meta->channels), probed.at("channels")) << f.file;
        EXPECT_EQ(meta->codec, f.codec) << f.file;
        EXPECT_EQ(meta->codec, probed.at("codec_name")) << f.file;
        EXPECT_EQ(meta->bits, f.bits) << f.file;
        EXPECT_NEAR(meta->durationS, f.duration, f.tolerance) << f.file;
        // The reference decoder's statistics on the two front channels the analysis reads:
        // its frame count, to the frame, and its peak (in dB).
        const std::string stats = test::run(
            "ffmpeg -v info -i '" + path + "' -af 'pan=stereo|c0=c0|c1=c" +
            (f.channels > 1 ? "1" : "0") +
            ",astats=measure_overall=Peak_level+Number_of_samples:measure_perchannel=none' "
            "-f null - 2>&1 | grep -E 'Peak level dB|Number of samples' | sed 's/.*: //'");
        std::istringstream lines(stats);
        double db = 0;
        double frames = 0;
        ASSERT_TRUE(lines >> db >> frames) << f.file << ": " << stats;
        EXPECT_DOUBLE_EQ(meta->durationS, frames / f.rate) << f.file;
        EXPECT_NEAR(meta->peak, std::pow(10.0, db / 20), 1e-4) << f.file;
        if (f.tolerance == 0) {
            // Uncompressed and lossless: ffprobe's container duration is the same length.
            EXPECT_NEAR(meta->durationS, std::stod(probed.at("duration")), 1e-6) << f.file;
        }
        EXPECT_EQ(meta->peaks.size(), kPeakPairs);
    }
}

TEST(Decode, MonoIsDoubledAndOnlyTheFrontPairOfSurroundIsKept) {
    TempDir dir;
    test::write_float_wav(dir / "mono.wav", 8000, 1, {0.25F, -0.5F});
    std::vector<float> six;
    for (int i = 0; i < 3; ++i) {
        six.insert(six.end(), {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F});
    }
    test::write_float_wav(dir / "six.wav", 8000, 6, six);
    auto mono = open_audio(dir / "mono.wav");
    ASSERT_TRUE(mono.has_value());
    EXPECT_EQ(mono->frames, 2u);
    std::vector<float> out;
    ASSERT_TRUE(decode_to_f32(*mono, out).decoded);
    EXPECT_EQ(out, (std::vector<float>{0.25F, 0.25F, -0.5F, -0.5F}));
    EXPECT_FALSE(decode_to_f32(*mono, out).decoded);
    EXPECT_EQ(out.size(), 4u); // unchanged at the end

    auto surround = open_audio(dir / "six.wav");
    ASSERT_TRUE(surround.has_value());
    EXPECT_EQ(surround->channels, 6);
    out.clear();
    const auto block = decode_to_f32(*surround, out);
    ASSERT_TRUE(block.decoded);
    EXPECT_EQ(block.frames, 3u);
    EXPECT_EQ(out, (std::vector<float>{0.1F, 0.2F, 0.1F, 0.2F, 0.1F, 0.2F}));
}

TEST(Decode, RefusesWhatIsNoAudioWithThePartsTexts) {
    TempDir dir;
    std::ofstream(dir / "notes.wav") << "this is plain text, not a wave file at all\n";
    std::filesystem::create_directory(dir / "folder.wav");
    std::ofstream(dir / "video.mkv"); // empty
    test::run("ffmpeg -v error -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 '" +
              (dir / "silent.mp4") + "' 2>&1");

    const auto text = open_audio(dir / "notes.wav");
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().text.starts_with("format non reconnu (")) << text.error().text;
    EXPECT_FALSE(text.error().transient);

    const auto missing = open_audio(dir / "none.wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    EXPECT_TRUE(missing.error().transient);

    const auto folder = open_audio(dir / "folder.wav");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
    EXPECT_TRUE(folder.error().transient);

    const auto video = open_audio(dir / "silent.mp4");
    ASSERT_FALSE(video.has_value());
    EXPECT_EQ(video.error().text, "aucune piste audio");
}

TEST(Decode, TruncatedAndLyingFilesStopCleanly) {
    TempDir dir;
    std::vector<float> tone(2 * 4800);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5F * std::sin(static_cast<float>(i) * 0.01F);
    }
    test::write_float_wav(dir / "full.wav", 48000, 2, tone);
    // Cut in the middle of a frame: the file's data chunk still claims all 4800 frames.
    std::filesystem::copy_file(dir / "full.wav", dir / "cut.wav");
    std::filesystem::resize_file(dir / "cut.wav", 44 + 1000 * 8 + 3);
    auto cut = compute_audio_meta(dir / "cut.wav");
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_NEAR(cut->durationS, 1000.0 / 48000.0, 1.0 / 48000.0);

    // A header but no samples.
    test::write_float_wav(dir / "empty.wav", 48000, 2, {});
    const auto empty = compute_audio_meta(dir / "empty.wav");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "fichier audio vide");

    // Random bytes after a valid header.
    std::string junk = test::run("head -c 65536 /dev/urandom");
    std::ofstream(dir / "junk.mp3", std::ios::binary) << junk;
    const auto j = compute_audio_meta(dir / "junk.mp3"); // any answer, but an answer
    (void)j;
}

TEST(Decode, AHugeDeclaredRateDoesNotCutTheAnalysisShort) {
    TempDir dir;
    // 3,579,140 Hz x 1200 s overflows 32 bits to 704 frames: a 32-bit limit would stop after the
    // first block. In 64 bits every one of the 20,000 frames is measured.
    const std::uint32_t rate = 3'579'140;
    std::vector<float> samples(20'000, 0.25F);
    test::write_float_wav(dir / "fast.wav", rate, 1, samples);
    const auto meta = compute_audio_meta(dir / "fast.wav");
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->sampleRate, rate);
    EXPECT_DOUBLE_EQ(meta->durationS, 20000.0 / rate);
}

} // namespace
} // namespace kt_samples
