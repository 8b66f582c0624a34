#pragma once
// Test material made on the spot by Debian's sox and espeak-ng in a temporary folder:
// interleaved stereo f32 at the requested rate.

#include <cstdint>
#include <string>
#include <vector>

namespace kt_audio_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; false when it fails.
bool run(const std::string& command);

std::vector<float> read_f32(const std::string& path);
void write_f32(const std::string& path, const std::vector<float>& samples);

// `synth` is the argument list of sox's synth effect, e.g. "2 sine 20-20000".
std::vector<float> sox_synth(const TempDir& dir, std::uint32_t rate, const std::string& synth);
std::vector<float> espeak_speech(const TempDir& dir, std::uint32_t rate, const std::string& text);

// Rounds to the 24-bit grid the way the block coders do for samples inside ±1.
std::vector<float> quantise_24(const std::vector<float>& samples);

} // namespace kt_audio_test
