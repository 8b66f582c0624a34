/*
 * Answers metadata requests from JSON records on disk, one per version of an audio file, and
 * analyses the file only when no usable record is found. A lookup turns the path and the file's
 * stamp into a key, the key into a file name, and the text found there back into a result; any
 * step that fails counts as a miss. Because the stamp is part of the key, a changed file misses
 * its old record and nothing has to be invalidated. The writing and parsing functions here
 * describe the same format and must change together. The batch runs the same lookup on several
 * threads, which share an atomic index and one result slot per path.
 */
#include "cache_fs.hpp"
#include "kt_files/blake3.hpp"
#include "kt_files/kinds.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"
#include "kt_samples/meta.hpp"
#include "unicode.hpp"

#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

namespace kt_samples {
namespace {

constexpr unsigned kMaxBatchThreads = 6;

// The JSON reader holds a number in one of three forms. All are accepted, so a duration written as
// 3 reads back as well as one written as 3.25.
std::optional<double> number_of(const kt_json::Value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (const auto* u = v->as_uint()) {
        return static_cast<double>(*u);
    }
    if (const auto* i = v->as_neg_int()) {
        return static_cast<double>(*i);
    }
    if (const auto* d = v->as_double()) {
        return *d;
    }
    return std::nullopt;
}

// The range is checked before the cast: a channel count of 65536 gives none instead of wrapping to
// 0.
template <typename T>
std::optional<T> unsigned_of(const kt_json::Value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    const auto* u = v->as_uint();
    if (u == nullptr || *u > std::numeric_limits<T>::max()) {
        return std::nullopt;
    }
    return static_cast<T>(*u);
}

// Accepts exactly the range of a signed byte, -128 to 127; 200 gives none, which makes parse_meta
// reject the whole record.
std::optional<std::int8_t> peak_value(const kt_json::Value& v) {
    if (const auto* u = v.as_uint(); u != nullptr && *u <= 127) {
        return static_cast<std::int8_t>(*u);
    }
    if (const auto* i = v.as_neg_int(); i != nullptr && *i >= -128) {
        return static_cast<std::int8_t>(*i);
    }
    return std::nullopt;
}

// All or nothing: a required member that is missing or of the wrong type gives none, so the caller
// sees a miss and never a partly filled AudioMeta.
std::optional<AudioMeta> parse_meta(const kt_json::Value& v) {
    if (!v.is_object()) {
        return std::nullopt;
    }
    AudioMeta meta;
    const auto duration = number_of(v.find("durationS"));
    const auto rate = unsigned_of<std::uint32_t>(v.find("sampleRate"));
    const auto channels = unsigned_of<std::uint16_t>(v.find("channels"));
    const auto peak = number_of(v.find("peak"));
    const auto* codec = v.find("codec");
    const auto* peaks = v.find("peaks");
    if (!duration || !rate || !channels || !peak || codec == nullptr || !codec->is_string() ||
        peaks == nullptr || !peaks->is_array()) {
        return std::nullopt;
    }
    // Absent and null both mean an unknown bit depth, but a value that is present and does not fit
    // rejects the record.
    if (const auto* bits = v.find("bits"); bits != nullptr && !bits->is_null()) {
        meta.bits = unsigned_of<std::uint32_t>(bits);
        if (!meta.bits) {
            return std::nullopt;
        }
    }
    for (const auto& pair : *peaks->as_array()) {
        const auto* items = pair.as_array();
        if (items == nullptr || items->size() != 2) {
            return std::nullopt;
        }
        const auto lo = peak_value((*items)[0]);
        const auto hi = peak_value((*items)[1]);
        if (!lo || !hi) {
            return std::nullopt;
        }
        meta.peaks.push_back({*lo, *hi});
    }
    meta.durationS = *duration;
    meta.sampleRate = *rate;
    meta.channels = *channels;
    meta.codec = *codec->as_string();
    meta.peak = static_cast<float>(*peak);
    return meta;
}

// Must name the same file as cache_file_path, or load would never find what is stored here.
void store(const std::filesystem::path& cache_dir, const std::string& key,
           const MetaResult& result) {
    write_cache_file(cache_dir, key.substr(0, 2), key + ".json", cached_record_json(result));
}

} // namespace

// parse_meta looks these names up again. Renaming a required member turns the records already
// stored into misses; renaming "bits" would make it read back as unknown.
void append_audio_meta_json(std::string& out, const AudioMeta& meta) {
    kt_json::Writer w(out);
    w.begin_object();
    w.key("durationS");
    w.f64(meta.durationS);
    w.key("sampleRate");
    w.uint(meta.sampleRate);
    w.key("channels");
    w.uint(meta.channels);
    w.key("bits");
    if (meta.bits) {
        w.uint(*meta.bits);
    } else {
        w.null();
    }
    w.key("codec");
    w.string(meta.codec);
    w.key("peak");
    w.f32(meta.peak);
    w.key("peaks");
    w.begin_array();
    for (const auto& [lo, hi] : meta.peaks) {
        w.begin_array();
        w.sint(lo);
        w.sint(hi);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

// The opening text leaves two objects open, which the final braces close. Error text goes through
// the JSON string writer because it may hold quotes or backslashes.
std::string cached_record_json(const MetaResult& result) {
    std::string out = "{\"v\":1,\"meta\":{";
    if (result) {
        out += "\"Ok\":";
        append_audio_meta_json(out, *result);
    } else {
        out += "\"Err\":";
        kt_json::append_string(out, result.error());
    }
    out += "}}";
    return out;
}

// The two layers differ: an empty optional means the record is unusable and the file is analysed
// again, while a MetaResult holding an error is a valid stored answer.
std::optional<MetaResult> parse_cached_record(std::string_view text) {
    const auto doc = kt_json::parse(text);
    if (!doc || !doc->is_object()) {
        return std::nullopt;
    }
    const auto version = unsigned_of<std::uint32_t>(doc->find("v"));
    const auto* meta = doc->find("meta");
    // Exactly one member is allowed, so a record holding both "Ok" and "Err" is refused rather
    // than one being preferred.
    if (!version || meta == nullptr || !meta->is_object() || meta->as_object()->size() != 1) {
        return std::nullopt;
    }
    if (*version != 1) {
        return std::nullopt;
    }
    if (const auto* err = meta->find("Err")) {
        if (!err->is_string()) {
            return std::nullopt;
        }
        return MetaResult(std::unexpected(*err->as_string()));
    }
    const auto* ok = meta->find("Ok");
    if (ok == nullptr) {
        return std::nullopt;
    }
    auto parsed = parse_meta(*ok);
    if (!parsed) {
        return std::nullopt;
    }
    return MetaResult(std::move(*parsed));
}

std::optional<std::filesystem::path> default_meta_cache_dir() {
    auto home = cache_home();
    if (!home) {
        return std::nullopt;
    }
    return *home / "kestrune" / "samples";
}

// Hashes the path text, then 24 bytes: the size in 8 and the modification time in 16. The fixed
// length of that tail keeps the path's end unambiguous. Any change to this layout gives every file
// a new key, so existing records are no longer found.
std::optional<std::string> meta_cache_key(const std::string& path) {
    const auto stamp = file_stamp(path);
    if (!stamp) {
        return std::nullopt;
    }
    std::string text = kt_files::lossy_utf8(path);
    if (folds_case(path)) {
        text = unicode::to_lower(text);
    }
    kt_files::Blake3 hasher;
    hasher.update(text.data(), text.size());
    std::uint8_t bytes[24];
    // Lowest byte first, whatever the machine's own byte order: a size of 258 becomes 2, 1 and six
    // zeros.
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(stamp->size >> (8 * i));
    }
    for (int i = 0; i < 16; ++i) {
        bytes[8 + i] = static_cast<std::uint8_t>(stamp->modified_ns >> (8 * i));
    }
    hasher.update(bytes, sizeof bytes);
    return hasher.hex().substr(0, 32);
}

// A key starting "ab12" lies in the subfolder "ab", under its full name plus ".json".
std::filesystem::path cache_file_path(const std::filesystem::path& cache_dir,
                                      std::string_view key) {
    return cache_dir / std::string(key.substr(0, 2)) / (std::string(key) + ".json");
}

std::optional<MetaResult> MetaCache::load(const std::filesystem::path& cache_dir,
                                          const std::string& path) {
    // Without this check an empty folder would give a relative path, looked up in the working
    // directory.
    if (cache_dir.empty()) {
        return std::nullopt;
    }
    const auto key = meta_cache_key(path);
    if (!key) {
        return std::nullopt;
    }
    const auto text = read_cache_file(cache_file_path(cache_dir, *key));
    if (!text) {
        return std::nullopt;
    }
    return parse_cached_record(*text);
}

MetaResult meta_for(const std::filesystem::path& cache_dir, const std::string& path) {
    // Tests whether a record was found, not whether it holds a success: a stored error is returned
    // without a new analysis.
    if (auto stored = MetaCache::load(cache_dir, path)) {
        return std::move(*stored);
    }
    Analysis analysis = analyse_audio(path);
    if (!analysis.lasting || cache_dir.empty()) {
        return std::move(analysis.result);
    }
    // The key is taken again after the analysis, so that a file that changed meanwhile is stored
    // under its new version, never the old one.
    if (const auto key = meta_cache_key(path)) {
        // The result is passed on before it is moved out below. When no key can be made by now,
        // the answer is still returned, only not kept.
        store(cache_dir, *key, analysis.result);
    }
    return std::move(analysis.result);
}

// With 16 cores, 100 paths give 6 threads and 3 paths give 3; unknown cores with 10 paths give 2.
// No paths still give 1, whose worker finds no index and ends.
unsigned meta_batch_threads(unsigned cores, std::size_t paths) {
    const unsigned workers = std::min(cores == 0 ? 2U : cores, kMaxBatchThreads);
    const std::size_t wanted = std::max<std::size_t>(paths, 1);
    return static_cast<unsigned>(std::min<std::size_t>(workers, wanted));
}

std::expected<std::vector<MetaResult>, std::string>
compute_meta_batch(const std::filesystem::path& cache_dir, const std::vector<std::string>& paths) {
    // Each slot is written by the one worker that took its index; joining the workers publishes
    // every slot to this thread.
    std::vector<std::optional<MetaResult>> slots(paths.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        while (true) {
            // Each call hands out a different index, so no two workers share a slot, and a slow
            // file holds up one worker while the others go on.
            const std::size_t i = next.fetch_add(1);
            if (i >= paths.size()) {
                return;
            }
            slots[i] = meta_for(cache_dir, paths[i]);
        }
    };
    const unsigned count = meta_batch_threads(std::thread::hardware_concurrency(), paths.size());
    std::string failure;
    {
        // The enclosing block matters: leaving it destroys the jthreads, which joins them before
        // the slots are read.
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (unsigned t = 0; t < count; ++t) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error& e) {
                // Workers already started are not cancelled: they go through all the paths before
                // the block ends, and the batch then answers with this error.
                failure = e.what();
                break;
            }
        }
    }
    if (!failure.empty()) {
        return std::unexpected(std::move(failure));
    }
    std::vector<MetaResult> results;
    results.reserve(paths.size());
    for (auto& slot : slots) {
        // Every slot is filled here: at least one worker ran, and workers stop only once the
        // indices have run out.
        results.push_back(std::move(*slot));
    }
    return results;
}

} // namespace kt_samples
