/*
 * Makes audio material by running command-line tools and reading back the raw floats they leave in
 * a temporary folder. A TempDir owns the folder and deletes it at the end of its scope, so it must
 * outlive the calls that use its paths. The generators throw when a tool fails, so a caller never
 * goes on with stale or partial samples.
 */
#include "material.hpp"

#include "kt_test_support/child.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kt_audio_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kt-audio-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it works on the string's own buffer, which then holds
    // the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

bool run(const std::string& command) {
    // Output is dropped; a failure shows as the status. The bound is for a tool that hangs.
    auto result = kt_test_support::run_command({"sh", "-c", command}, std::chrono::minutes(2));
    // Success needs both a result from the helper and a successful exit status of the shell.
    return result && result->status.success();
}

std::vector<float> read_f32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops bytes that do not fill a float: 10 bytes give 2 floats. A file that
    // cannot be opened gives an empty vector.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

void write_f32(const std::string& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

std::vector<float> sox_synth(const TempDir& dir, std::uint32_t rate, const std::string& synth) {
    std::string path = dir.file("synth.f32");
    // The raw output type has no header, so the file can be read straight as floats. -R keeps
    // sox's random numbers the same from run to run.
    std::string cmd = "sox -R -n -r " + std::to_string(rate) +
                      " -c 2 -b 32 -e floating-point -t raw " + path + " synth " + synth;
    if (!run(cmd)) {
        throw std::runtime_error("sox failed: " + cmd);
    }
    return read_f32(path);
}

std::vector<float> espeak_speech(const TempDir& dir, std::uint32_t rate, const std::string& text) {
    std::string wav = dir.file("speech.wav");
    std::string raw = dir.file("speech.f32");
    // sox runs only if espeak-ng succeeded. It brings the speech to the requested rate and to two
    // channels.
    if (!run("espeak-ng -w " + wav + " '" + text + "'") ||
        !run("sox -R " + wav + " -r " + std::to_string(rate) +
             " -c 2 -b 32 -e floating-point -t raw " + raw)) {
        throw std::runtime_error("espeak-ng or sox failed");
    }
    return read_f32(raw);
}

std::vector<float> quantise_24(const std::vector<float>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Halves round away from zero. There is no clamp, so the scaled value has to fit 32 bits.
        double v = std::round(static_cast<double>(samples[i]) * 8388608.0);
        out[i] = static_cast<float>(static_cast<std::int32_t>(v)) / 8388608.0f;
    }
    return out;
}

} // namespace kt_audio_test
