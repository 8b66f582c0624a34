#pragma once
// What the sample browser shows beside an audio file: duration, format, peak level and a
// 512-pair waveform overview; and the on-disk cache of those results with the batch that fills
// it on worker threads. compute_audio_meta and the batch block and allocate: they belong on a
// blocking job. The cache keeps only what the file's content decided, never a passing failure
// of the system (a locked file, a read error), so such a failure is retried on the next request.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_samples {

inline constexpr std::size_t kPeakPairs = 512;

struct AudioMeta {
    double durationS = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint32_t> bits;
    std::string codec;
    float peak = 0;
    std::vector<std::array<std::int8_t, 2>> peaks; // [minimum, maximum] x 512, scaled by 127
    friend bool operator==(const AudioMeta&, const AudioMeta&) = default;
};

// One file's answer: its metadata or the error text shown to the user.
using MetaResult = std::expected<AudioMeta, std::string>;

// An analysis and whether it describes the file itself (and so may be kept until the file
// changes) or a passing failure of the system: the file could not be opened, or a read failed
// on the way (the frames before it are still measured and answered).
struct Analysis {
    MetaResult result;
    bool lasting = true;
};

Analysis analyse_audio(const std::string& path);
MetaResult compute_audio_meta(const std::string& path);

// The AudioMeta object as the answers and the cache write it (member order fixed, compact).
void append_audio_meta_json(std::string& out, const AudioMeta& meta);

// The per-user cache folder: $XDG_CACHE_HOME (else $HOME/.cache), then "kestrune/samples";
// none when neither variable gives an absolute path: there is no shared fallback.
std::optional<std::filesystem::path> default_meta_cache_dir();

// 32 hex characters naming one version (path, size, modification time) of one file; none when
// its metadata cannot be read or it has no modification time from 1970 on. The path is hashed
// as given; its case is folded only where the file system itself ignores case.
std::optional<std::string> meta_cache_key(const std::string& path);

std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir, std::string_view key);

struct MetaCache {
    // The stored result for the file's current version, if one is stored and readable.
    static std::optional<MetaResult> load(const std::filesystem::path& cache_dir,
                                          const std::string& path);
};

// The stored record: {"v":1,"meta":{"Ok":{...}}} or {"v":1,"meta":{"Err":"..."}}.
std::string cached_record_json(const MetaResult& result);
// A stored record read back; none when it breaks any rule of the format or has another "v".
std::optional<MetaResult> parse_cached_record(std::string_view text);

// From the cache when it can, else analysed (and stored when the result is the file's own).
// An empty cache_dir means no cache.
MetaResult meta_for(const std::filesystem::path& cache_dir, const std::string& path);

// One result per path, in order, analysed on min(cores (2 when unknown), 6, paths) threads;
// the system's text when a worker thread cannot be started.
std::expected<std::vector<MetaResult>, std::string>
compute_meta_batch(const std::filesystem::path& cache_dir, const std::vector<std::string>& paths);
// The thread count the batch uses for `paths` paths on a machine reporting `cores` processors.
unsigned meta_batch_threads(unsigned cores, std::size_t paths);

} // namespace kt_samples
