/*
 * Remembers which stored file holds which content, in memory and in a tab-separated text file with
 * a line per entry. load reads the lines it understands, lookup gives a path while the file on
 * disk still matches what was recorded, and record adds a file. Changes set a dirty flag and
 * record saves at intervals, so the owner must call save before letting the index go. Digests are
 * lower-cased on lookup and record, so their case does not matter.
 */
#include "fs.hpp"
#include "kt_core/text.hpp"
#include "kt_files/inbox.hpp"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace kt_files {

namespace {

// An optional '+', then only digits, at most u64 max.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // from_chars accepts no '+' itself. One is removed, so "+12" gives 12 and "++12" nothing.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow sets ec, and a leftover such as the x in "12x" leaves end short of the text; either
    // refuses the whole field.
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Unlike parse_u64 this refuses a '+', which save never writes in a stamp.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// The stamp field "@<mtime ns>:<device>:<inode>" that this program writes between the size and
// the path. Stored paths are built from the inbox folder, so a path never takes this form.
std::optional<FileStamp> parse_stamp(std::string_view s) {
    if (!s.starts_with('@')) {
        return std::nullopt;
    }
    s.remove_prefix(1);
    const auto c1 = s.find(':');
    // npos is passed on as it is, because npos + 1 wraps to 0 and would find the wrong colon.
    const auto c2 = c1 == std::string_view::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string_view::npos) {
        return std::nullopt;
    }
    // For "1700:66:12", c1 is 4 and c2 is 7, which gives 1700, 66 and 12.
    const auto mtime = parse_i64(s.substr(0, c1));
    const auto dev = parse_digits(s.substr(c1 + 1, c2 - c1 - 1));
    const auto ino = parse_digits(s.substr(c2 + 1));
    if (!mtime || !dev || !ino) {
        return std::nullopt;
    }
    return FileStamp{*mtime, *dev, *ino};
}

FileStamp stamp_of(const fs::Stamp& s) {
    return FileStamp{s.mtime_ns, s.dev, s.ino};
}

kt_core::Instant now_of(const IndexClock& clock) {
    return clock ? clock() : kt_core::Clock::now();
}

} // namespace

// A file that is missing, a link, too big or not UTF-8 gives an empty index, not an error; it
// keeps its path, so a later save can write it.
InboxIndex InboxIndex::load(std::filesystem::path path, IndexClock clock) {
    InboxIndex index;
    index.path_ = std::move(path);
    index.clock_ = std::move(clock);
    // The save interval counts from loading, so a record made at once does not write the file.
    index.last_save_ = now_of(index.clock_);
    // Some 500,000 entries: a bigger file is not one this program wrote, and is not read whole
    // into memory.
    constexpr std::uint64_t kMaxIndexBytes = 64u << 20;
    const auto stamp = fs::lstat_stamp(index.path_);
    if (!stamp || !stamp->regular || stamp->size > kMaxIndexBytes) {
        return index;
    }
    std::ifstream in(index.path_, std::ios::binary);
    if (!in) {
        return index;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    // The repair changes nothing in valid UTF-8, so a difference means damage, and then the whole
    // file is ignored, not just one line.
    if (lossy_utf8(text) != text) {
        return index;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // Without the npos test, npos + 1 would be 0 and an unterminated last line would be read
        // forever.
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const auto t1 = line.find('\t');
        const auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) {
            continue;
        }
        const auto size = parse_u64(line.substr(t1 + 1, t2 - t1 - 1));
        if (!size) {
            continue;
        }
        std::string_view tail = line.substr(t2 + 1);
        IndexEntry entry{*size, {}, std::nullopt};
        // A field that is no stamp stays part of the path, so lines without a stamp still load.
        // lookup drops such an entry when it is asked for.
        if (const auto t3 = tail.find('\t'); t3 != std::string_view::npos) {
            if (auto stamp = parse_stamp(tail.substr(0, t3))) {
                entry.stamp = stamp;
                tail = tail.substr(t3 + 1);
            }
        }
        entry.path = fs::from_utf8(tail);
        // When a digest appears twice, the later line wins.
        index.entries_[std::string(line.substr(0, t1))] = std::move(entry);
    }
    return index;
}

std::optional<std::filesystem::path> InboxIndex::lookup(std::string_view digest,
                                                        std::uint64_t size) {
    const auto it = entries_.find(kt_core::ascii_lower(digest));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    const IndexEntry& entry = it->second;
    const auto st = fs::lstat_stamp(entry.path);
    // The stamp spares hashing the file again: if size, time, device and inode are those recorded,
    // the content is taken as unchanged. A file that was edited, replaced or removed fails here,
    // and its entry goes.
    const bool usable = entry.size == size && st && st->regular && st->size == size &&
                        entry.stamp && *entry.stamp == stamp_of(*st);
    if (usable) {
        return entry.path;
    }
    entries_.erase(it);
    dirty_ = true;
    return std::nullopt;
}

// The digest and size are taken on the caller's word. Call it once the file has its final name, as
// the stamp is read from that path; a path that is not a plain file is ignored silently.
void InboxIndex::record(std::string_view digest, std::uint64_t size,
                        const std::filesystem::path& path) {
    const auto st = fs::lstat_stamp(path);
    if (!st || !st->regular) {
        return;
    }
    entries_[kt_core::ascii_lower(digest)] = IndexEntry{size, path, stamp_of(*st)};
    dirty_ = true;
    if (now_of(clock_) - last_save_ > std::chrono::seconds(2)) {
        save();
    }
}

void InboxIndex::save() {
    if (!dirty_) {
        return;
    }
    std::string text;
    for (const auto& [key, entry] : entries_) {
        // load refuses a file with any malformed UTF-8, so one raw path would cost the whole
        // index.
        const std::string path = lossy_utf8(fs::utf8(entry.path));
        if (entry.stamp) {
            text += fmt::format("{}\t{}\t@{}:{}:{}\t{}\n", key, entry.size, entry.stamp->mtime_ns,
                                entry.stamp->dev, entry.stamp->ino, path);
        } else {
            text += fmt::format("{}\t{}\t{}\n", key, entry.size, path);
        }
    }
    (void)fs::create_dirs(path_.parent_path());
    std::filesystem::path tmp = path_;
    tmp.replace_extension("tmp");
    // Written and synced under another name, then renamed, so a crash leaves the old index or the
    // new one but not half of one. After a failure dirty_ stays set for another try.
    if (fs::write_synced(tmp, text) && fs::rename_replace(tmp, path_)) {
        fs::sync_dir(path_.parent_path());
        dirty_ = false;
    }
    // Also set after a failed save, so that record waits out the interval instead of retrying for
    // each new file.
    last_save_ = now_of(clock_);
}

} // namespace kt_files
