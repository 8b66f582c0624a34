/*
 * Gives the tests their input files and reference readings. Samples are packed byte by byte into
 * WAV files whose exact content is known, while shell commands, with their output captured as
 * text, make other formats and query ffprobe. A scratch folder object hands out the paths for
 * these files and deletes them all when it goes out of scope.
 */
#pragma once
// Audio files for the tests: exact WAV files written here, and the format matrix made by sox
// and ffmpeg, with ffprobe's reading of each as the reference.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kt_samples::test {

namespace fs = std::filesystem;

// Appends the low bytes of v, least significant first, whatever the host's byte order: 0x1234 in 2
// bytes gives 34 12. Higher bytes are dropped.
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// A WAVE file of 32-bit float samples (interleaved), at any declared rate.
inline void write_float_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels,
                            const std::vector<float>& samples) {
    std::string data;
    for (float s : samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &s, 4);
        put_le(data, bits, 4);
    }
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk, 8 for
    // the data header. Two mono samples give 36 + 8 = 44.
    put_le(out, 4 + 24 + 8 + data.size(), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 3, 2); // IEEE float
    put_le(out, channels, 2);
    put_le(out, rate, 4);
    put_le(out, std::uint64_t{rate} * channels * 4, 4);
    put_le(out, channels * 4u, 2);
    put_le(out, 32, 2);
    out += "data";
    put_le(out, data.size(), 4);
    out += data;
    std::ofstream(path, std::ios::binary) << out;
}

// Returns the command's standard output only, so callers add 2>&1 to see errors. The exit status
// is dropped, and a pipe that can't be opened gives an empty string.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    ::pclose(pipe);
    return out;
}

// ffprobe's key=value lines for the first audio stream and the container.
inline std::map<std::string, std::string> probe(const fs::path& file) {
    const std::string text =
        run("ffprobe -v error -select_streams a:0 -show_entries "
            "stream=codec_name,sample_rate,channels,bits_per_raw_sample,bits_per_sample,"
            "duration_ts,duration:format=duration -of default=nw=1 '" +
            file.string() + "'");
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // The first value of a key wins: a second duration= line doesn't replace the one already
        // read.
        if (eq != std::string::npos && !fields.contains(line.substr(0, eq))) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return fields;
}

class TempDir {
public:
    TempDir() {
        // Needs a running test, whose name is part of the path. Two objects in one test would
        // share the folder, and the second would empty it.
        path_ = fs::temp_directory_path() /
                ("kt_samples_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

} // namespace kt_samples::test
