/*
 * Turns SDP text into a SessionDescription and writes one back as text. The parser walks the lines
 * once, sends the "a=" lines of a media section through a table of small parsers that fill the
 * latest section, then copies session-level credentials, fingerprint and setup into sections that
 * lack them. Only then does check test the rules that span several lines. Errors are Unparsable
 * for broken syntax or exceeded limits, and Inconsistent for readable text whose parts disagree.
 * Media attributes missing from the table are kept as text and written back, while lines such as
 * s=, t= and c= are replaced by fixed ones.
 */
#include "kt_webrtc/sdp.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <set>

namespace kt_webrtc::sdp {

namespace {

// Bounds on peer text: descriptions are a few kilobytes; anything far larger is not ours.
constexpr size_t kMaxText = 256 * 1024;
// Tested before a section is added, so the 64th m-line is still accepted and the 65th fails.
constexpr size_t kMaxMedia = 64;

SdpError unparsable(std::string detail) {
    return {SdpError::Kind::Unparsable, std::move(detail)};
}
SdpError inconsistent(std::string detail) {
    return {SdpError::Kind::Inconsistent, std::move(detail)};
}

// Empty pieces are dropped, so doubled, leading or trailing separators do not count: "a  b" split
// at spaces gives two pieces, and an empty string gives none. The pieces are views into s, so the
// text behind s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find(sep, i);
        if (j == std::string_view::npos) {
            j = s.size();
        }
        if (j > i) {
            out.push_back(s.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

// Strips spaces and tabs only; the carriage return at a line's end is removed earlier, in
// SessionDescription::parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Reads "<hash> <hex>:<hex>...". "SHA-256 AB:0C" gives the hash "sha-256" and the bytes 0xAB and
// 0x0C; the hash is lowercased so that later comparisons need not care about case.
std::optional<Fingerprint> parse_fingerprint(std::string_view v) {
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) {
        return std::nullopt;
    }
    Fingerprint f;
    f.hash_function = std::string(v.substr(0, sp));
    std::transform(f.hash_function.begin(), f.hash_function.end(), f.hash_function.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    for (auto byte : split(trim(v.substr(sp + 1)), ':')) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(byte.data(), byte.data() + byte.size(), value, 16);
        // from_chars would take the single digit "A" and would stop quietly at the G of "4G", so
        // both the length and the end position are tested besides the error code.
        if (byte.size() != 2 || ec != std::errc{} || end != byte.data() + byte.size()) {
            return std::nullopt;
        }
        f.value.push_back(static_cast<uint8_t>(value));
    }
    if (f.value.empty()) {
        return std::nullopt;
    }
    return f;
}

Codec* find_codec(MediaSection& m, uint8_t pt) {
    for (auto& c : m.codecs) {
        if (c.pt == pt) {
            return &c;
        }
    }
    return nullptr;
}

// Lines about one payload type may come in any order, so whichever comes first, rtpmap, fmtp or
// rtcp-fb, creates the entry and later ones add to it. The reference holds only until the next
// entry is added to m.codecs.
Codec& codec_entry(MediaSection& m, uint8_t pt) {
    if (Codec* c = find_codec(m, pt)) {
        return *c;
    }
    Codec fresh;
    fresh.pt = pt;
    m.codecs.push_back(std::move(fresh));
    return m.codecs.back();
}

// Values given before the first m-line. They are held back here because a section's own values
// take precedence, and those are known only when all lines are read.
struct SessionLevel {
    std::string ufrag, pwd;
    std::optional<Fingerprint> fingerprint;
    std::optional<Setup> setup;
};

using Parsed = std::expected<void, SdpError>;

// One "a=" line of a media section, as its parser sees it.
struct Attribute {
    MediaSection& m;
    std::string_view name;
    // Unset for "a=mid" without a colon, but set and empty for "a=mid:". need() rejects only the
    // first form.
    std::optional<std::string_view> value;
    // Names of the direction lines met so far in the current section. The caller owns the set,
    // since it has to last from one line to the next.
    std::set<std::string>& directions_seen;

    // Makes a missing value look like an empty one, for parsers that judge the text by its own
    // syntax.
    std::string_view text() const { return value.value_or(""); }
    std::unexpected<SdpError> bad() const {
        return std::unexpected(unparsable(fmt::format("bad a={}:{}", name, text())));
    }
    std::expected<std::string_view, SdpError> need() const {
        if (!value) {
            return std::unexpected(unparsable(fmt::format("a={} needs a value", name)));
        }
        return *value;
    }
};

// The last direction line wins for now, and the name is recorded so that a contradiction can be
// reported once the section ends. Repeating "sendonly" leaves one name in the set and is accepted;
// "sendonly" with "recvonly" leaves two and fails.
Parsed parse_direction(const Attribute& a) {
    a.directions_seen.insert(std::string(a.name));
    a.m.direction = a.name == "sendrecv"   ? Direction::SendRecv
                    : a.name == "sendonly" ? Direction::SendOnly
                    : a.name == "recvonly" ? Direction::RecvOnly
                                           : Direction::Inactive;
    return {};
}

Parsed parse_mid(const Attribute& a) {
    auto v = a.need();
    if (!v) {
        return std::unexpected(v.error());
    }
    // An empty mid passes here; check decides later whether this section may go without one, as
    // that depends on the port.
    a.m.mid = std::string(trim(*v));
    return {};
}

// Serves both credential lines and picks the field by name. An empty value leaves the field empty,
// so the session-level one fills it later.
Parsed parse_ice_credential(const Attribute& a) {
    auto v = a.need();
    if (!v) {
        return std::unexpected(v.error());
    }
    (a.name == "ice-ufrag" ? a.m.ice_ufrag : a.m.ice_pwd) = std::string(trim(*v));
    return {};
}

// A line without any value is an error, but a value Candidate::parse cannot use is dropped without
// failing the description.
Parsed parse_candidate(const Attribute& a) {
    auto v = a.need();
    if (!v) {
        return std::unexpected(v.error());
    }
    // Hostname (mDNS) and TCP candidates are legal SDP we cannot use: skip them.
    if (auto c = Candidate::parse(*v)) {
        a.m.candidates.push_back(*c);
    }
    return {};
}

Parsed parse_fingerprint_attribute(const Attribute& a) {
    auto f = parse_fingerprint(a.text());
    if (!f) {
        return a.bad();
    }
    a.m.fingerprint = *f;
    return {};
}

// The word must match exactly. The session-level a=setup goes through this parser too, by way of a
// scratch section.
Parsed parse_setup(const Attribute& a) {
    auto v = a.text();
    if (v == "actpass") {
        a.m.setup = Setup::ActPass;
    } else if (v == "active") {
        a.m.setup = Setup::Active;
    } else if (v == "passive") {
        a.m.setup = Setup::Passive;
    } else {
        return a.bad();
    }
    return {};
}

// Always "9 IN IP4 0.0.0.0" with rtcp-mux; the writer puts it back on RTP sections.
Parsed skip_rtcp(const Attribute&) {
    return {};
}

// Only the presence of the line counts; a value after a colon is ignored. The last branch takes
// whatever name remains, so a new flag added to the table needs its own branch here, or it would
// set bundle_only.
Parsed parse_flag(const Attribute& a) {
    if (a.name == "end-of-candidates") {
        a.m.end_of_candidates = true;
    } else if (a.name == "rtcp-mux") {
        a.m.rtcp_mux = true;
    } else if (a.name == "rtcp-rsize") {
        a.m.rtcp_rsize = true;
    } else {
        a.m.bundle_only = true;
    }
    return {};
}

// "<pt> <name>/<clock>[/<channels>]"
Parsed parse_rtpmap(const Attribute& a) {
    auto v = a.text();
    auto sp = v.find(' ');
    // Without a space this reads the whole text as the number, which does no harm because the test
    // below rejects that case. Payload types have seven bits, hence the limit of 127.
    auto pt = parse_number<uint8_t>(v.substr(0, sp));
    if (sp == std::string_view::npos || !pt || *pt > 127) {
        return a.bad();
    }
    // "111 opus/48000/2" gives the parts "opus", "48000" and "2"; "96 VP8/90000" gives two parts
    // and leaves the channel count at 0.
    auto parts = split(v.substr(sp + 1), '/');
    if (parts.size() < 2 || parts.size() > 3) {
        return a.bad();
    }
    auto clock = parse_number<uint32_t>(parts[1]);
    // Zero stands for "not given", and to_string then omits the count. A third part that is not a
    // number unsets the optional, so the test below catches it.
    std::optional<uint8_t> channels = uint8_t{0};
    if (parts.size() == 3) {
        channels = parse_number<uint8_t>(parts[2]);
    }
    if (!clock || !channels) {
        return a.bad();
    }
    Codec& c = codec_entry(a.m, *pt);
    c.name = std::string(parts[0]);
    c.clock_rate = *clock;
    c.channels = *channels;
    return {};
}

// "a=fmtp:<pt> <parameters>" and "a=rtcp-fb:<pt> <feedback>"; feedback for every format ("*")
// is kept as it came.
Parsed parse_format_line(const Attribute& a) {
    auto v = a.text();
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) {
        return a.bad();
    }
    auto key = v.substr(0, sp);
    auto rest = std::string(trim(v.substr(sp + 1)));
    // Feedback for "*" belongs to no single codec entry, so it goes to the section's other lines,
    // with the name put back in front for to_string. An fmtp line with "*" is not covered and
    // fails below as a bad number.
    if (key == "*" && a.name == "rtcp-fb") {
        a.m.other.push_back(fmt::format("rtcp-fb:{}", v));
        return {};
    }
    auto pt = parse_number<uint8_t>(key);
    if (!pt || *pt > 127) {
        return a.bad();
    }
    Codec& c = codec_entry(a.m, *pt);
    // A second fmtp line for the same payload type replaces the first, while feedback lines add
    // up.
    if (a.name == "fmtp") {
        c.fmtp = rest;
    } else {
        c.feedback.push_back(rest);
    }
    return {};
}

// "<id>[/<direction>] <uri> [<attributes>]"
Parsed parse_extmap(const Attribute& a) {
    auto v = a.text();
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) {
        return a.bad();
    }
    // Only the id and URI are kept. "3/sendonly urn:x foo" becomes id 3 and "urn:x"; the direction
    // after the slash and the attributes after the URI are dropped.
    auto id_text = v.substr(0, sp);
    id_text = id_text.substr(0, id_text.find('/'));
    auto id = parse_number<uint16_t>(id_text);
    auto uri = trim(v.substr(sp + 1));
    uri = uri.substr(0, uri.find(' '));
    // Id 0 is refused, and 255 is the largest id accepted. Whether an id is used twice is tested
    // in check, when the whole section is known.
    if (!id || *id == 0 || *id > 255 || uri.empty()) {
        return a.bad();
    }
    a.m.extensions.push_back(Extension{*id, std::string(uri)});
    return {};
}

// Takes a stream and an optional track. With one word the track is left untouched, and to_string
// writes the short form when it is unset.
Parsed parse_msid(const Attribute& a) {
    auto parts = split(a.text(), ' ');
    if (parts.empty() || parts.size() > 2) {
        return a.bad();
    }
    a.m.msid_stream = std::string(parts[0]);
    if (parts.size() == 2) {
        a.m.msid_track = std::string(parts[1]);
    }
    return {};
}

// "1234 cname:abc" gives ssrc 1234, name "cname" and value "abc". Only the first colon divides
// name from value, so a value may contain colons itself. Each line adds its own entry, even for an
// ssrc seen before.
Parsed parse_ssrc(const Attribute& a) {
    auto v = a.text();
    auto sp = v.find(' ');
    auto ssrc = parse_number<uint32_t>(v.substr(0, sp));
    if (!ssrc) {
        return a.bad();
    }
    SsrcAttribute s{*ssrc, "", ""};
    if (sp != std::string_view::npos) {
        auto rest = v.substr(sp + 1);
        auto colon = rest.find(':');
        s.name = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            s.value = std::string(rest.substr(colon + 1));
        }
    }
    a.m.ssrcs.push_back(std::move(s));
    return {};
}

// "FID 1 2" gives the semantics "FID" and the ssrcs 1 and 2, in that order. The group is added
// only after each number has parsed.
Parsed parse_ssrc_group(const Attribute& a) {
    auto parts = split(a.text(), ' ');
    if (parts.empty()) {
        return a.bad();
    }
    SsrcGroup g{std::string(parts[0]), {}};
    for (size_t i = 1; i < parts.size(); ++i) {
        auto s = parse_number<uint32_t>(parts[i]);
        if (!s) {
            return a.bad();
        }
        g.ssrcs.push_back(*s);
    }
    a.m.ssrc_groups.push_back(std::move(g));
    return {};
}

Parsed parse_sctp_port(const Attribute& a) {
    auto p = parse_number<uint16_t>(a.text());
    if (!p) {
        return a.bad();
    }
    a.m.sctp_port = *p;
    return {};
}

Parsed parse_max_message_size(const Attribute& a) {
    auto p = parse_number<uint32_t>(a.text());
    if (!p) {
        return a.bad();
    }
    a.m.max_message_size = *p;
    return {};
}

// Pairs an attribute name with its parser. A parser listed under several names tells them apart by
// Attribute::name.
struct AttributeParser {
    std::string_view name;
    Parsed (*parse)(const Attribute&);
};

// Names are compared exactly, case included, and the first match is used. An attribute listed here
// is no longer copied to the section's other lines, so its parser must store whatever to_string
// should write back.
constexpr AttributeParser kMediaAttributes[] = {
    {"sendrecv", parse_direction},
    {"sendonly", parse_direction},
    {"recvonly", parse_direction},
    {"inactive", parse_direction},
    {"mid", parse_mid},
    {"ice-ufrag", parse_ice_credential},
    {"ice-pwd", parse_ice_credential},
    {"candidate", parse_candidate},
    {"end-of-candidates", parse_flag},
    {"fingerprint", parse_fingerprint_attribute},
    {"setup", parse_setup},
    {"rtcp", skip_rtcp},
    {"rtcp-mux", parse_flag},
    {"rtcp-rsize", parse_flag},
    {"bundle-only", parse_flag},
    {"rtpmap", parse_rtpmap},
    {"fmtp", parse_format_line},
    {"rtcp-fb", parse_format_line},
    {"extmap", parse_extmap},
    {"msid", parse_msid},
    {"ssrc", parse_ssrc},
    {"ssrc-group", parse_ssrc_group},
    {"sctp-port", parse_sctp_port},
    {"max-message-size", parse_max_message_size},
};

// One "a=" line of a media section; an error for a line that breaks its syntax. Attributes we
// do not read are kept as they came.
Parsed media_attribute(MediaSection& m, std::string_view name,
                       std::optional<std::string_view> value,
                       std::set<std::string>& directions_seen) {
    // The views in Attribute point into the description text and last only for this call, so
    // parsers copy what they keep into strings.
    for (const auto& p : kMediaAttributes) {
        if (p.name == name) {
            return p.parse(Attribute{m, name, value, directions_seen});
        }
    }
    // The colon is put back only if the line had one, so "x" and "x:" are each written back as
    // they came.
    m.other.push_back(value ? fmt::format("{}:{}", name, *value) : std::string(name));
    return {};
}

// Tests what no single line can show. It must run after the session-level values are copied into
// the sections, or sections that rely on those would fail for lack of credentials.
std::expected<void, SdpError> check(SessionDescription& s) {
    if (s.media.empty()) {
        return std::unexpected(inconsistent("no media sections"));
    }
    std::set<std::string> mids;
    for (size_t i = 0; i < s.media.size(); ++i) {
        auto& m = s.media[i];
        // A rejected line may carry no mid (RFC 8843 section 7.3.3); pion writes none. It is
        // matched to the offer by its position.
        if (m.mid.empty() && m.port == 0) {
            continue;
        }
        if (m.mid.empty()) {
            return std::unexpected(inconsistent(fmt::format("m-line {} has no mid", i)));
        }
        // This comes before the port test, so a section with port 0 that does carry a mid still
        // claims that name, and a second use of it is an error.
        if (!mids.insert(m.mid).second) {
            return std::unexpected(inconsistent(fmt::format("mid {} appears twice", m.mid)));
        }
        // For port 0 the credentials, formats and extension ids are not tested.
        if (m.port == 0) {
            continue;
        }
        if (m.ice_ufrag.empty() || m.ice_pwd.empty()) {
            return std::unexpected(
                inconsistent(fmt::format("m-line {} has no ICE credentials", m.mid)));
        }
        // Entries also come from fmtp and rtcp-fb lines, so a stray a=fmtp:97 under an m-line
        // listing only 96 fails here. Formats are stored as text, hence the conversion before
        // comparing.
        for (const auto& c : m.codecs) {
            if (std::find(m.formats.begin(), m.formats.end(), std::to_string(c.pt)) ==
                m.formats.end()) {
                return std::unexpected(inconsistent(fmt::format(
                    "m-line {} describes payload type {} it does not list", m.mid, c.pt)));
            }
        }
        // The set is new for each section: ids must be unique within a section, but two sections
        // may use the same one.
        std::set<uint16_t> ids;
        for (const auto& e : m.extensions) {
            if (!ids.insert(e.id).second) {
                return std::unexpected(
                    inconsistent(fmt::format("m-line {} uses extension id {} twice", m.mid, e.id)));
            }
        }
    }
    // Bundled sections may still carry their own credentials in an offer (each keeps a
    // unique address until the answer accepts the bundle), so only the names are checked.
    for (const auto& group : s.bundle_groups) {
        for (const auto& mid : group) {
            if (!s.find(mid)) {
                return std::unexpected(
                    inconsistent(fmt::format("BUNDLE names unknown mid {}", mid)));
            }
        }
    }
    return {};
}

} // namespace

std::string_view to_string(Direction d) {
    switch (d) {
    case Direction::SendRecv:
        return "sendrecv";
    case Direction::SendOnly:
        return "sendonly";
    case Direction::RecvOnly:
        return "recvonly";
    case Direction::Inactive:
        return "inactive";
    }
    // Reached only for a value outside the enumeration; each named case has returned by now.
    return "sendrecv";
}

// Gives the same flow as seen from the other side: what one side only sends, the other only
// receives. SendRecv and Inactive are their own mirror images.
Direction reverse(Direction d) {
    switch (d) {
    case Direction::SendOnly:
        return Direction::RecvOnly;
    case Direction::RecvOnly:
        return Direction::SendOnly;
    default:
        return d;
    }
}

std::string_view to_string(MediaKind k) {
    switch (k) {
    case MediaKind::Audio:
        return "audio";
    case MediaKind::Video:
        return "video";
    case MediaKind::Application:
        return "application";
    case MediaKind::Other:
        return "other";
    }
    return "other";
}

std::string_view to_string(Setup s) {
    switch (s) {
    case Setup::ActPass:
        return "actpass";
    case Setup::Active:
        return "active";
    case Setup::Passive:
        return "passive";
    }
    return "actpass";
}

// The reverse of parse_fingerprint: "sha-256" with the bytes 0xAB and 0x0C gives "sha-256 AB:0C".
// Each byte takes two digits, as the parser demands.
std::string Fingerprint::to_string() const {
    std::string out = hash_function;
    out += ' ';
    for (size_t i = 0; i < value.size(); ++i) {
        out += fmt::format("{}{:02X}", i ? ":" : "", value[i]);
    }
    return out;
}

// Searches the raw fmtp text on each call. With "a=1; b=2", the key "b" gives "2". The first match
// wins, names are case-sensitive, and a part without "=" is never found.
std::optional<std::string> Codec::param(std::string_view key) const {
    for (auto part : split(fmtp, ';')) {
        part = trim(part);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && trim(part.substr(0, eq)) == key) {
            return std::string(trim(part.substr(eq + 1)));
        }
    }
    return std::nullopt;
}

// The pointer leads into the section's own list and is valid only while that list is unchanged;
// null means the payload type has no entry.
const Codec* MediaSection::codec(uint8_t pt) const {
    for (const auto& c : codecs) {
        if (c.pt == pt) {
            return &c;
        }
    }
    return nullptr;
}

const Extension* MediaSection::extension(std::string_view uri) const {
    for (const auto& e : extensions) {
        if (e.uri == uri) {
            return &e;
        }
    }
    return nullptr;
}

// An empty mid finds the first section that has none, so callers should not take such a hit for a
// named section.
const MediaSection* SessionDescription::find(std::string_view mid) const {
    for (const auto& m : media) {
        if (m.mid == mid) {
            return &m;
        }
    }
    return nullptr;
}

std::expected<SessionDescription, SdpError> SessionDescription::parse(std::string_view text) {
    if (trim(text).empty()) {
        return std::unexpected(unparsable("empty description"));
    }
    if (text.size() > kMaxText) {
        return std::unexpected(unparsable("description too large"));
    }
    SessionDescription s;
    SessionLevel session;
    // Directions of the section being read; emptied at each m-line.
    std::set<std::string> directions;
    bool seen_v = false, seen_o = false, seen_s = false;
    size_t line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may end without a newline. Lines ending in LF alone are accepted as well
        // as CRLF, since the CR is removed only if present.
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Blank lines are skipped but still counted, so the numbers in error messages fit the text
        // as received.
        if (line.empty()) {
            continue;
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
            return std::unexpected(unparsable(fmt::format("line {} is not \"x=value\"", line_no)));
        }
        char type = line[0];
        auto value = line.substr(2);
        // The first line that is not blank must be exactly v=0. The switch below has no case for
        // 'v', so a second v= line fails as an unknown type.
        if (!seen_v) {
            if (type != 'v' || value != "0") {
                return std::unexpected(unparsable("description does not start with v=0"));
            }
            seen_v = true;
            continue;
        }
        switch (type) {
        case 'o': {
            auto f = split(value, ' ');
            if (f.size() != 6) {
                return std::unexpected(unparsable("bad o= line"));
            }
            auto id = parse_number<uint64_t>(f[1]);
            auto version = parse_number<uint64_t>(f[2]);
            if (!id || !version) {
                return std::unexpected(unparsable("bad o= line"));
            }
            s.session_id = *id;
            s.session_version = *version;
            seen_o = true;
            break;
        }
        case 's':
            seen_s = true;
            break;
        case 'm': {
            if (!seen_o || !seen_s) {
                return std::unexpected(unparsable("m= before o= and s="));
            }
            if (s.media.size() == kMaxMedia) {
                return std::unexpected(unparsable("too many m-lines"));
            }
            auto f = split(value, ' ');
            if (f.size() < 4) {
                return std::unexpected(unparsable(fmt::format("bad m= line {}", line_no)));
            }
            MediaSection m;
            m.media = std::string(f[0]);
            m.kind = f[0] == "audio"         ? MediaKind::Audio
                     : f[0] == "video"       ? MediaKind::Video
                     : f[0] == "application" ? MediaKind::Application
                                             : MediaKind::Other;
            // The port may carry a count, as in "9/2"; only the 9 is used.
            auto port_text = f[1].substr(0, f[1].find('/'));
            auto port = parse_number<uint16_t>(port_text);
            if (!port) {
                return std::unexpected(unparsable(fmt::format("bad m= port on line {}", line_no)));
            }
            m.port = *port;
            m.proto = std::string(f[2]);
            // For audio and video the formats are payload types and must be numbers up to 127.
            // Other kinds may list names, such as webrtc-datachannel, which are kept unread.
            for (size_t i = 3; i < f.size(); ++i) {
                if (m.kind == MediaKind::Audio || m.kind == MediaKind::Video) {
                    auto pt = parse_number<uint8_t>(f[i]);
                    if (!pt || *pt > 127) {
                        return std::unexpected(unparsable(
                            fmt::format("bad payload type {} on line {}", f[i], line_no)));
                    }
                }
                m.formats.emplace_back(f[i]);
            }
            // The set still describes the previous section, and media.back() is still that
            // section, so this test has to come before the clear and the push below.
            if (!s.media.empty() && directions.size() > 1) {
                return std::unexpected(inconsistent(
                    fmt::format("m-line {} has more than one direction", s.media.back().mid)));
            }
            directions.clear();
            s.media.push_back(std::move(m));
            break;
        }
        case 'a': {
            auto colon = value.find(':');
            auto name = value.substr(0, colon);
            std::optional<std::string_view> v;
            if (colon != std::string_view::npos) {
                v = value.substr(colon + 1);
            }
            // Until the first m-line, attributes belong to the whole session. A branch that ends
            // without a break, such as a group other than BUNDLE, falls through to the list of
            // other lines.
            if (s.media.empty()) {
                if (name == "group") {
                    auto parts = split(v.value_or(""), ' ');
                    if (!parts.empty() && parts[0] == "BUNDLE") {
                        // Drops the word BUNDLE and copies the mids: "BUNDLE 0 1" gives "0" and
                        // "1". Whether they exist can be tested only in check, as the sections
                        // follow later.
                        std::vector<std::string> g(parts.begin() + 1, parts.end());
                        s.bundle_groups.push_back(std::move(g));
                        break;
                    }
                } else if (name == "ice-ufrag") {
                    session.ufrag = std::string(trim(v.value_or("")));
                    break;
                } else if (name == "ice-pwd") {
                    session.pwd = std::string(trim(v.value_or("")));
                    break;
                } else if (name == "fingerprint") {
                    auto fp = parse_fingerprint(v.value_or(""));
                    if (!fp) {
                        return std::unexpected(unparsable("bad a=fingerprint"));
                    }
                    session.fingerprint = *fp;
                    break;
                } else if (name == "setup") {
                    // Runs the media parser on a throwaway section, so a=setup obeys the same
                    // rules at both levels.
                    MediaSection scratch;
                    std::set<std::string> ignored;
                    auto r = media_attribute(scratch, name, v, ignored);
                    if (!r) {
                        return std::unexpected(r.error());
                    }
                    session.setup = scratch.setup;
                    break;
                }
                s.other.emplace_back(value);
                break;
            }
            auto r = media_attribute(s.media.back(), name, v, directions);
            if (!r) {
                return std::unexpected(r.error());
            }
            break;
        }
        // Known line types whose content is not kept. They are listed so that they do not fall
        // into the default case, which rejects the description.
        case 't':
        case 'c':
        case 'b':
        case 'i':
        case 'u':
        case 'e':
        case 'p':
        case 'z':
        case 'k':
        case 'r':
            break;
        default:
            return std::unexpected(unparsable(fmt::format("unknown line type {}=", type)));
        }
    }
    if (!seen_o || !seen_s) {
        return std::unexpected(unparsable("missing o= or s= line"));
    }
    // The last section has no m-line after it to trigger this test, so it is repeated here. Only
    // media attributes fill the set, so with two entries there is a last section to name.
    if (directions.size() > 1) {
        return std::unexpected(
            inconsistent(fmt::format("m-line {} has more than one direction", s.media.back().mid)));
    }
    // A section's own value wins, and each field falls back separately. From here on readers can
    // look at the section alone, and to_string writes these values per section.
    for (auto& m : s.media) {
        if (m.ice_ufrag.empty()) {
            m.ice_ufrag = session.ufrag;
        }
        if (m.ice_pwd.empty()) {
            m.ice_pwd = session.pwd;
        }
        if (!m.fingerprint) {
            m.fingerprint = session.fingerprint;
        }
        if (!m.setup) {
            m.setup = session.setup;
        }
    }
    auto ok = check(s);
    if (!ok) {
        return std::unexpected(ok.error());
    }
    return s;
}

std::string SessionDescription::to_string() const {
    std::string out;
    // Ends each line with CRLF, which SDP requires.
    auto line = [&](std::string_view l) {
        out += l;
        out += "\r\n";
    };
    line("v=0");
    line(fmt::format("o=- {} {} IN IP4 0.0.0.0", session_id, session_version));
    line("s=-");
    line("t=0 0");
    for (const auto& g : bundle_groups) {
        std::string text = "a=group:BUNDLE";
        for (const auto& mid : g) {
            text += ' ';
            text += mid;
        }
        line(text);
    }
    for (const auto& o : other) {
        line(fmt::format("a={}", o));
    }
    for (const auto& m : media) {
        std::string mline = fmt::format("m={} {} {}", m.media, m.port, m.proto);
        for (const auto& f : m.formats) {
            mline += ' ';
            mline += f;
        }
        line(mline);
        line("c=IN IP4 0.0.0.0");
        if (m.kind != MediaKind::Application) {
            line("a=rtcp:9 IN IP4 0.0.0.0");
        }
        // Parsing admits sections with port 0 and no mid; for those the line is left out rather
        // than written empty.
        if (!m.mid.empty()) {
            line(fmt::format("a=mid:{}", m.mid));
        }
        if (m.bundle_only) {
            line("a=bundle-only");
        }
        if (!m.ice_ufrag.empty()) {
            line(fmt::format("a=ice-ufrag:{}", m.ice_ufrag));
            line(fmt::format("a=ice-pwd:{}", m.ice_pwd));
        }
        if (m.fingerprint) {
            line(fmt::format("a=fingerprint:{}", m.fingerprint->to_string()));
        }
        if (m.setup) {
            // Qualified because inside this member the plain name to_string would find the member
            // function and not the overloads of the namespace.
            line(fmt::format("a=setup:{}", sdp::to_string(*m.setup)));
        }
        for (const auto& c : m.candidates) {
            line(fmt::format("a={}", c.to_sdp_attribute()));
        }
        if (m.end_of_candidates) {
            line("a=end-of-candidates");
        }
        for (const auto& e : m.extensions) {
            line(fmt::format("a=extmap:{} {}", e.id, e.uri));
        }
        // Written even for sendrecv, which SDP assumes when the line is absent.
        line(fmt::format("a={}", sdp::to_string(m.direction)));
        if (m.msid_stream) {
            line(m.msid_track ? fmt::format("a=msid:{} {}", *m.msid_stream, *m.msid_track)
                              : fmt::format("a=msid:{}", *m.msid_stream));
        }
        if (m.rtcp_mux) {
            line("a=rtcp-mux");
        }
        if (m.rtcp_rsize) {
            line("a=rtcp-rsize");
        }
        for (const auto& c : m.codecs) {
            // A channel count of 0 means none was given: 111 with two channels is written "111
            // opus/48000/2", and 96 without a count "96 VP8/90000".
            line(c.channels
                     ? fmt::format("a=rtpmap:{} {}/{}/{}", c.pt, c.name, c.clock_rate, c.channels)
                     : fmt::format("a=rtpmap:{} {}/{}", c.pt, c.name, c.clock_rate));
            if (!c.fmtp.empty()) {
                line(fmt::format("a=fmtp:{} {}", c.pt, c.fmtp));
            }
            for (const auto& fb : c.feedback) {
                line(fmt::format("a=rtcp-fb:{} {}", c.pt, fb));
            }
        }
        for (const auto& g : m.ssrc_groups) {
            std::string text = fmt::format("a=ssrc-group:{}", g.semantics);
            for (auto ssrc : g.ssrcs) {
                text += fmt::format(" {}", ssrc);
            }
            line(text);
        }
        for (const auto& a : m.ssrcs) {
            line(a.value.empty() ? fmt::format("a=ssrc:{} {}", a.ssrc, a.name)
                                 : fmt::format("a=ssrc:{} {}:{}", a.ssrc, a.name, a.value));
        }
        if (m.sctp_port) {
            line(fmt::format("a=sctp-port:{}", *m.sctp_port));
        }
        if (m.max_message_size) {
            line(fmt::format("a=max-message-size:{}", *m.max_message_size));
        }
        // The lines kept unread come last in the section, including feedback for "*"; their text
        // already holds the name, so only "a=" is added.
        for (const auto& o : m.other) {
            line(fmt::format("a={}", o));
        }
    }
    return out;
}

} // namespace kt_webrtc::sdp
