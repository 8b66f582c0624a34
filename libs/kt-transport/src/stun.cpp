/*
 * Turns STUN and TURN server texts into addresses and asks STUN servers which address a socket
 * appears under. Lookups go through resolve_name, which prefers a test resolver if one is set, and
 * resolve_servers keeps successful ones in a process-wide cache behind a mutex. stun_binding_check
 * sends one request to the servers of the socket's family and takes the first answer that
 * parse_stun_response accepts. parse_turn_url stands apart from this and reduces a URL to a
 * protocol and a "host:port" text.
 */
#include "kt_transport/stun.hpp"

#include "socket_io.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <openssl/rand.h>
#include <stdexcept>

namespace kt_transport {

namespace stun = kt_webrtc::stun;

namespace {

constexpr auto kResolveFresh = std::chrono::seconds(300);
constexpr auto kBindingResend = std::chrono::milliseconds(250);

struct CacheEntry {
    kt_core::Instant resolved_at;
    std::vector<SocketAddr> addresses;
};

struct NameCache {
    std::mutex m;
    std::map<std::string, CacheEntry, std::less<>> entries;
};

NameCache& name_cache() {
    static NameCache cache;
    return cache;
}

// Null selects system_resolve.
std::atomic<NameResolver> g_resolver{nullptr};

// Reads big-endian, the byte order of STUN. There is no bounds check, so the caller must know that
// at + 1 lies inside the span.
uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `at`; returns its length (1 for an invalid byte).
size_t utf8_at(std::string_view s, size_t at, char32_t& out) {
    auto b = static_cast<unsigned char>(s[at]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > s.size()) {
        out = 0xFFFD;
        return 1;
    }
    // The mask removes the length marker from the first byte. For the bytes 0xC2 0xA0, n is 2:
    // 0xC2 & 0x1F is 2, and (2 << 6) | 0x20 gives 0xA0, the no-break space.
    out = n == 1 ? b : b & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        out = (out << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    }
    return n;
}

std::string_view trim_unicode(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        size_t n = utf8_at(s, begin, c);
        if (!is_space(c)) {
            break;
        }
        begin += n;
    }
    // Scans forward, because a UTF-8 sequence is decoded from its first byte, and remembers where
    // the last non-space ended. A text of spaces only gives an empty view.
    size_t end = begin;
    size_t last_non_space = begin;
    while (end < s.size()) {
        char32_t c;
        size_t n = utf8_at(s, end, c);
        end += n;
        if (!is_space(c)) {
            last_non_space = end;
        }
    }
    return s.substr(begin, last_non_space - begin);
}

std::optional<uint16_t> parse_port(std::string_view text) {
    // One leading plus is allowed, so "+80" gives 80. Port 0 and leading zeros pass; an empty
    // text, other signs and 65536 do not.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || p != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

bool iequals3(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Setting bit 0x20 folds ASCII case. The letter check keeps pairs such as '@' and
               // '`', which differ only in that bit, from matching.
               return (x | 0x20) == (y | 0x20) && ((x | 0x20) >= 'a' && (x | 0x20) <= 'z');
           });
}

} // namespace

TransactionId new_transaction_id() {
    TransactionId id{};
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
        // Guessable ids would let anyone on the path forge a server's answer.
        throw std::runtime_error("no random bytes for a STUN transaction id");
    }
    return id;
}

std::vector<SocketAddr> system_resolve(std::string_view server) {
    if (auto literal = SocketAddr::parse(server)) {
        return {*literal};
    }
    auto colon = server.rfind(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string host(server.substr(0, colon));
    std::string port(server.substr(colon + 1));
    // The brackets only separate an IPv6 address from the port; the system's resolver expects the
    // bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || !parse_port(port)) {
        return {};
    }
    return resolve_host(host, port);
}

std::vector<SocketAddr> resolve_name(std::string_view server) {
    // Loaded once, so a resolver swapped in between cannot make the tested and the called pointer
    // differ.
    NameResolver resolver = g_resolver.load();
    return resolver ? resolver(server) : system_resolve(server);
}

// Returns the previous resolver so that a test can put it back.
NameResolver set_name_resolver_for_tests(NameResolver resolver) {
    return g_resolver.exchange(resolver);
}

std::vector<SocketAddr> resolve_servers(std::span<const std::string> servers) {
    auto& cache = name_cache();
    std::vector<SocketAddr> out;
    auto append = [&out](const std::vector<SocketAddr>& addresses) {
        for (const auto& a : addresses) {
            // Servers that share an address yield it once, at its first position.
            if (std::find(out.begin(), out.end(), a) == out.end()) {
                out.push_back(a);
            }
        }
    };
    for (const auto& text : servers) {
        auto now = kt_core::Clock::now();
        {
            // Not held during resolve_name, which can block for long. Two threads may therefore
            // look up the same name at once, and the later result stays in the cache.
            std::lock_guard lock(cache.m);
            auto it = cache.entries.find(text);
            // An entry stamped in the future (clock handed back) still counts as fresh.
            if (it != cache.entries.end() && now - it->second.resolved_at < kResolveFresh) {
                append(it->second.addresses);
                continue;
            }
        }
        auto addresses = resolve_name(text);
        // A failed lookup is not cached, so the next call tries again.
        if (addresses.empty()) {
            continue;
        }
        {
            std::lock_guard lock(cache.m);
            // Stamped after the lookup, so a slow one does not use up part of the 300 seconds.
            cache.entries.insert_or_assign(text, CacheEntry{kt_core::Clock::now(), addresses});
        }
        append(addresses);
    }
    return out;
}

std::optional<SocketAddr> decode_address_attribute(std::span<const uint8_t> value, bool xored,
                                                   const TransactionId& transaction_id) {
    return stun::decode_address(value, xored, transaction_id);
}

std::optional<SocketAddr> parse_stun_response(std::span<const uint8_t> m,
                                              const TransactionId& transaction_id) {
    // The size test must come first, as read_u16 does not check bounds. 0x0101 is a Binding
    // success response, and the transaction id starts at byte 8, after type, length and magic
    // cookie.
    if (m.size() < stun::kHeaderSize || read_u16(m, 0) != 0x0101 || !stun::looks_like_stun(m) ||
        !std::equal(transaction_id.begin(), transaction_id.end(), m.begin() + 8)) {
        return std::nullopt;
    }
    size_t length = read_u16(m, 2);
    if (m.size() < stun::kHeaderSize + length) {
        return std::nullopt;
    }
    size_t end = stun::kHeaderSize + length;
    std::optional<SocketAddr> result;
    size_t at = stun::kHeaderSize;
    while (at + 4 <= end) {
        uint16_t type = read_u16(m, at);
        size_t alen = read_u16(m, at + 2);
        // The loop condition leaves at least the 4 header bytes, so the subtraction cannot wrap
        // below zero.
        if (alen > end - at - 4) {
            return std::nullopt;
        }
        auto value = m.subspan(at + 4, alen);
        // The XOR form decides as soon as it is met, even after a plain address, because some NATs
        // rewrite addresses they find in a payload. MAPPED-ADDRESS is only the fallback.
        if (type == stun::attr::kXorMappedAddress) {
            return decode_address_attribute(value, true, transaction_id);
        }
        if (type == stun::attr::kMappedAddress) {
            result = decode_address_attribute(value, false, transaction_id);
        }
        // Values are padded to four bytes: a length of 5 moves on by 4 + 8 = 12.
        at += 4 + ((alen + 3) & ~size_t{3});
    }
    return result;
}

// Blocks for up to `timeout` on top of the name lookups. Datagrams that are not the answer are
// read and dropped, so other traffic arriving on the socket meanwhile is lost to its reader.
std::optional<SocketAddr> stun_binding_check(const UdpSocket& socket,
                                             std::span<const std::string> servers,
                                             std::chrono::milliseconds timeout) {
    auto family = kt_webrtc::Family::V4;
    if (auto local = socket.local_address()) {
        family = local->family();
    }
    std::vector<SocketAddr> targets;
    for (const auto& a : resolve_servers(servers)) {
        if (a.family() == family) {
            targets.push_back(a);
        }
    }
    if (targets.empty()) {
        return std::nullopt;
    }
    stun::Message request;
    request.method = stun::method::kBinding;
    request.cls = stun::Class::Request;
    request.transaction_id = new_transaction_id();
    auto bytes = stun::encode(request);
    auto saved = socket.recv_timeout();
    auto now = kt_core::Clock::now();
    const auto deadline = now + timeout;
    auto next_send = now;
    std::optional<SocketAddr> found;
    std::array<uint8_t, 1500> buffer{};
    while ((now = kt_core::Clock::now()) < deadline) {
        // The same request is repeated every 250 ms, as UDP may lose it or its answer; an answer
        // to an earlier copy still counts, since the id does not change.
        if (now >= next_send) {
            for (const auto& t : targets) {
                (void)socket.send_to(*bytes, t);
            }
            next_send = now + kBindingResend;
        }
        auto wait = std::min(deadline, next_send) - now;
        // Rounded up, so the wait does not end just short of the next send: 0.3 ms becomes 1 ms.
        // It must not reach zero, which means "no limit" for a socket's receive time-out.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        (void)socket.set_recv_timeout(std::max(ms, std::chrono::milliseconds(1)));
        auto got = socket.recv_from(buffer);
        if (!got) {
            continue;
        }
        // The transaction id identifies the answer, whichever server sent it (RFC 5389).
        found = parse_stun_response(std::span(buffer).first(got->size), request.transaction_id);
        if (found) {
            break;
        }
    }
    (void)socket.set_recv_timeout(saved ? *saved : std::nullopt);
    return found;
}

std::optional<std::pair<RelayProtocol, std::string>> parse_turn_url(std::string_view url) {
    url = trim_unicode(url);
    bool secure = false;
    if (url.size() > 5 && url.starts_with("turns:")) {
        secure = true;
        url.remove_prefix(6);
    } else if (url.starts_with("turn:")) {
        url.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    std::string_view host_part = url;
    std::string_view query;
    if (auto q = url.find('?'); q != std::string_view::npos) {
        host_part = url.substr(0, q);
        query = url.substr(q + 1);
    }
    RelayProtocol protocol = secure ? RelayProtocol::Tls : RelayProtocol::Udp;
    uint16_t port = secure ? 5349 : 3478;
    // The first transport parameter decides and ends the loop; parameters before it are skipped.
    // "turns:" with transport=tcp stays TLS, while transport=udp with it is refused.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto param = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (!param.starts_with("transport=")) {
            continue;
        }
        auto value = param.substr(10);
        if (iequals3(value, "tcp")) {
            protocol = secure ? RelayProtocol::Tls : RelayProtocol::Tcp;
        } else if (iequals3(value, "udp") && !secure) {
            protocol = RelayProtocol::Udp;
            port = 3478;
        } else {
            return std::nullopt;
        }
        break;
    }
    std::string host;
    if (host_part.starts_with('[')) {
        auto close = host_part.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // The brackets are kept so that the last ':' of the result still separates the port:
        // "turn:[2001:db8::1]?transport=tcp" gives Tcp and "[2001:db8::1]:3478".
        host = std::string(host_part.substr(0, close + 1));
        auto rest = host_part.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            auto p = parse_port(rest.substr(1));
            if (!p) {
                return std::nullopt;
            }
            port = *p;
        }
        // Two characters are just "[]", an empty address.
        if (host.size() == 2) {
            return std::nullopt;
        }
    } else if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
        host = std::string(host_part.substr(0, colon));
        auto p = parse_port(host_part.substr(colon + 1));
        if (!p) {
            return std::nullopt;
        }
        port = *p;
    } else {
        host = std::string(host_part);
    }
    if (host.empty() || host.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return std::pair{protocol, host + ":" + std::to_string(port)};
}

} // namespace kt_transport
