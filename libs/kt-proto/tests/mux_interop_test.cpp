// Side data checked by an independent decoder: short H.264 and HEVC streams made by ffmpeg
// (libx264, libx265) get our records at the head of every access unit; ffmpeg's own bitstream
// tracer must list them, decoding must give the same pictures with and without them, and after
// ffmpeg has parsed and re-written the stream our readers must find them again.

#include "kt_proto/mux.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kt_proto::Bytes;
using kt_proto::ByteView;
namespace fs = std::filesystem;

// The status keeps its -1 if the shell could not be started; otherwise it is what pclose returned,
// where 0 means the command ran and exited with 0.
struct CommandResult {
    int status = -1;
    std::string output; // stdout and stderr together
};

CommandResult run(const std::string& command) {
    CommandResult result;
    // The redirection is added to the end of the text, so it applies to the last command in it;
    // the callers here pass a single command each. Merging both streams lets a failed check print
    // ffmpeg's error messages.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        result.output.append(buf, n);
    }
    result.status = ::pclose(pipe);
    return result;
}

bool have_ffmpeg() {
    // The lookup is done by the shell itself and exits with 0 when the program is on the path, so
    // ffmpeg is not started.
    return run("command -v ffmpeg").status == 0;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that can't be opened gives an empty result, which then fails the check on the number
    // of access units.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const Bytes& bytes) {
    // The stream is closed when the function returns, so the data has been handed over before
    // ffmpeg opens the file.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Owns a fresh directory for the lifetime of one check. The destructor also runs when an ASSERT
// leaves check_codec early, so a failed run still removes its files.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kt-proto-interop-XXXXXX").string();
        // The call replaces the XXXXXX in place, which is why it gets the string's own buffer. On
        // failure path_ stays empty, and the caller tests for that.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) {
            // The error_code overload reports a failed removal through ec and not by a filesystem
            // exception, which must not leave a destructor.
            fs::remove_all(path_, ec);
        }
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Nal {
    std::size_t begin = 0; // at its start code
    // Index of the first byte after the start code, where the NAL unit header begins.
    std::size_t header = 0;
};

std::vector<Nal> find_nals(const Bytes& s) {
    std::vector<Nal> nals;
    // The bound requires one byte after the start code, so header is a valid index for every entry
    // and the functions below can read it unchecked.
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A start code may have a leading zero byte. For 00 00 00 01 65 the match is at i = 1,
            // begin becomes 0 and header 4, so the extra zero is not left at the end of the
            // previous unit.
            const std::size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({begin, i + 3});
            i += 2;
        }
    }
    return nals;
}

bool is_vcl(const Bytes& s, const Nal& n, bool hevc) {
    const std::uint8_t h = s[n.header];
    // HEVC keeps the type in bits 1 to 6 of the first header byte, and types below 32 are slice
    // data: 40 hex gives 32, a parameter set, and is excluded. H.264 keeps it in the low five
    // bits, where 1 to 5 are slice data.
    return hevc ? ((h >> 1) & 0x3F) < 32 : ((h & 0x1F) >= 1 && (h & 0x1F) <= 5);
}

bool is_keyframe_nal(const Bytes& s, const Nal& n, bool hevc) {
    const std::uint8_t h = s[n.header];
    // HEVC types 16 to 21 are the random access pictures. In H.264 type 5 is the IDR slice, so a
    // header of 65 hex counts as a keyframe.
    return hevc ? (((h >> 1) & 0x3F) >= 16 && ((h >> 1) & 0x3F) <= 21) : (h & 0x1F) == 5;
}

// The first slice of a picture: first_mb_in_slice 0 (H.264) or first_slice_segment_in_pic_flag
// (HEVC) is the top bit of the first byte after the NAL header.
bool starts_picture(const Bytes& s, const Nal& n, bool hevc) {
    // The HEVC header is two bytes long and the H.264 header one.
    const std::size_t at = n.header + (hevc ? 2 : 1);
    return at < s.size() && (s[at] & 0x80) != 0;
}

struct AccessUnit {
    Bytes bytes;
    bool keyframe = false;
};

// A new access unit begins at the first NAL unit after a picture's slices that is not one of
// them: a parameter set or SEI, or the first slice of the next picture.
std::vector<AccessUnit> split_access_units(const Bytes& stream, bool hevc) {
    const auto nals = find_nals(stream);
    std::vector<AccessUnit> units;
    // Starts as true so that the first NAL unit can open an access unit; units.back() below needs
    // one to exist.
    bool after_vcl = true;
    for (std::size_t i = 0; i < nals.size(); ++i) {
        const Nal& n = nals[i];
        const bool vcl = is_vcl(stream, n, hevc);
        // With parameter sets, SEI and a slice in a row, the first opens the unit and the others
        // join it, because after_vcl is false by then. Further slices of the same picture fail
        // starts_picture and join too. Records placed before a picture's slices therefore land in
        // that picture's unit.
        if (after_vcl && (!vcl || starts_picture(stream, n, hevc))) {
            units.emplace_back();
        }
        const std::size_t end = i + 1 < nals.size() ? nals[i + 1].begin : stream.size();
        auto& au = units.back();
        au.bytes.insert(au.bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(n.begin),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
        au.keyframe = au.keyframe || is_keyframe_nal(stream, n, hevc);
        after_vcl = vcl;
    }
    return units;
}

// What was written into one access unit. The same entry later serves to build the payloads
// expected from the tracer and to check the records read back.
struct Expected {
    std::uint32_t frame;
    bool keyframe;
    std::vector<kt_proto::InputMark> marks;
    std::optional<std::uint32_t> recovery;
};

constexpr std::uint32_t kDisplay = 2;

// Every user-data-unregistered message that ffmpeg's tracer printed: identifier and payload.
std::vector<std::pair<std::string, Bytes>> traced_user_data(const std::string& trace) {
    std::vector<std::pair<std::string, Bytes>> out;
    // Each matching trace line describes one byte, with its index in brackets, its bits and its
    // decimal value. The value is the second capture, and bytes are appended in printed order.
    static const std::regex kUuid(R"(uuid_iso_iec_11578\[(\d+)\]\s+[01]+ = (\d+))");
    static const std::regex kPayload(R"(user_data_payload_byte\[(\d+)\]\s+[01]+ = (\d+))");
    std::istringstream lines(trace);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (line.find("User Data Unregistered") != std::string::npos) {
            out.emplace_back();
        } else if (!out.empty() && std::regex_search(line, m, kUuid)) {
            // The identifier is collected as raw bytes in a string, so it can be compared directly
            // with the identifier constants. The test on out skips lines printed before the first
            // message.
            out.back().first.push_back(static_cast<char>(std::stoi(m[2])));
        } else if (!out.empty() && std::regex_search(line, m, kPayload)) {
            out.back().second.push_back(static_cast<std::uint8_t>(std::stoi(m[2])));
        }
    }
    return out;
}

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

void check_codec(bool hevc) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string ext = hevc ? "hevc" : "h264";
    const fs::path plain = dir.path() / ("plain." + ext);
    const fs::path marked = dir.path() / ("marked." + ext);
    const fs::path rewritten = dir.path() / ("rewritten." + ext);
    // A keyframe interval of 3 over 7 frames gives units with and without the keyframe flag, and
    // turning off B-frames keeps coded order equal to display order.
    const std::string encoder =
        hevc ? "-c:v libx265 -x265-params log-level=error:keyint=3:min-keyint=3:bframes=0"
             : "-c:v libx264 -g 3 -bf 0";
    const auto made = run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                          "testsrc=size=64x64:rate=10 -frames:v 7 -preset ultrafast " +
                          encoder + " -f " + ext + " '" + plain.string() + "'");
    ASSERT_EQ(made.status, 0) << made.output;

    const auto units = split_access_units(read_file(plain), hevc);
    ASSERT_EQ(units.size(), 7u);
    Bytes stream;
    std::vector<Expected> expected;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The bytes 00 00 01 inside a payload would look like a start code if written as they are,
        // so these numbers make the writer's escaping necessary in each frame.
        const std::uint32_t frame = 0x100 + static_cast<std::uint32_t>(i); // 00 00 01 xx: escaped
        // The first mark carries the loop index, so marks that ended up in the wrong unit would
        // not compare equal.
        Expected e{frame, units[i].keyframe, {{5, static_cast<std::uint32_t>(i)}, {0, 1}}, {}};
        Bytes au = kt_proto::write_display_mux(hevc, kDisplay, frame, e.keyframe, units[i].bytes);
        au = kt_proto::write_input_marks(hevc, e.marks, au);
        // One unit alone gets a recovery record, so the read-back below checks its absence in the
        // other six as well as its presence here.
        if (i == 4) {
            e.recovery = 0x102;
            au = kt_proto::write_recovery_point(hevc, *e.recovery, au);
        }
        stream.insert(stream.end(), au.begin(), au.end());
        expected.push_back(e);
    }
    EXPECT_TRUE(units[0].keyframe);
    write_file(marked, stream);

    // The tracer lists our three records for what they are, with the payloads we wrote.
    const auto trace = run("ffmpeg -nostdin -hide_banner -i '" + marked.string() +
                           "' -c:v copy -bsf:v trace_headers -f null -");
    ASSERT_EQ(trace.status, 0) << trace.output;
    // Grouping by identifier keeps frame order within each kind of record, while the order of
    // different records inside one unit doesn't matter. Messages under other identifiers, such as
    // an encoder's own, stay in groups that are not compared.
    std::map<std::string, std::vector<Bytes>> traced;
    for (auto& [id, payload] : traced_user_data(trace.output)) {
        traced[id].push_back(payload);
    }
    std::vector<Bytes> want_mux;
    std::vector<Bytes> want_marks;
    std::vector<Bytes> want_recovery;
    for (const auto& e : expected) {
        // Payloads are rebuilt by hand, without the library's writers, in unescaped form. For
        // frame 0x100, a keyframe, this gives 01 02 00 00 01 00 01.
        Bytes mux{1, kDisplay};
        const Bytes f = be32(e.frame);
        mux.insert(mux.end(), f.begin(), f.end());
        mux.push_back(e.keyframe ? 1 : 0);
        want_mux.push_back(mux);
        // Each mark adds eight bytes, so two marks make a payload of 18 with the two bytes in
        // front.
        Bytes marks{1, static_cast<std::uint8_t>(e.marks.size())};
        for (const auto& m : e.marks) {
            for (auto v : {m.participant, m.seq}) {
                const Bytes b = be32(v);
                marks.insert(marks.end(), b.begin(), b.end());
            }
        }
        want_marks.push_back(marks);
        if (e.recovery) {
            Bytes rp{1};
            const Bytes b = be32(*e.recovery);
            rp.insert(rp.end(), b.begin(), b.end());
            want_recovery.push_back(rp);
        }
    }
    // Indexing the map creates an empty list for an identifier that was not traced, so missing
    // records show up as a mismatch.
    EXPECT_EQ(traced[std::string(kt_proto::kDisplayMuxId)], want_mux);
    EXPECT_EQ(traced[std::string(kt_proto::kInputMarkId)], want_marks);
    EXPECT_EQ(traced[std::string(kt_proto::kRecoveryPointId)], want_recovery);

    // The pictures decode identically with and without the records.
    const auto md5_plain = run("ffmpeg -nostdin -hide_banner -loglevel error -i '" +
                               plain.string() + "' -f framemd5 -");
    const auto md5_marked = run("ffmpeg -nostdin -hide_banner -loglevel error -i '" +
                                marked.string() + "' -f framemd5 -");
    ASSERT_EQ(md5_plain.status, 0) << md5_plain.output;
    ASSERT_EQ(md5_marked.status, 0) << md5_marked.output;
    // This is the start of the line for the seventh frame, number 6. Without it, two outputs that
    // both lacked pictures would still compare equal.
    EXPECT_NE(md5_plain.output.find("0,          6,"), std::string::npos) << md5_plain.output;
    EXPECT_EQ(md5_marked.output, md5_plain.output);

    // Parsed into packets and written out again by ffmpeg, the records read back.
    const auto copied =
        run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + marked.string() +
            "' -c:v copy -f " + ext + " '" + rewritten.string() + "'");
    ASSERT_EQ(copied.status, 0) << copied.output;
    const auto back = split_access_units(read_file(rewritten), hevc);
    ASSERT_EQ(back.size(), expected.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        const auto mux = kt_proto::read_display_mux(back[i].bytes);
        // The result must hold a record before it is dereferenced below.
        ASSERT_TRUE(mux.mux) << i;
        EXPECT_EQ(*mux.mux,
                  (kt_proto::DisplayMux{kDisplay, expected[i].frame, expected[i].keyframe}));
        EXPECT_EQ(kt_proto::read_input_marks(back[i].bytes), expected[i].marks) << i;
        EXPECT_EQ(kt_proto::read_recovery_point(back[i].bytes), expected[i].recovery) << i;
    }
}

TEST(SideDataInterop, H264ThroughFfmpeg) {
    // Without ffmpeg the test is reported as skipped and not as passed.
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed (deps/proto.apt lists it)";
    }
    check_codec(false);
}

TEST(SideDataInterop, HevcThroughFfmpeg) {
    if (!have_ffmpeg()) {
        GTEST_SKIP() << "ffmpeg is not installed (deps/proto.apt lists it)";
    }
    check_codec(true);
}

} // namespace
