/*
 * Turns JSON text into typed records and writes an account back out as JSON. decode_record picks
 * the read overload for its type, which passes a key table and a per-field callback to
 * read_fields. The callback gets a key's index and stores the value through an assign helper, so
 * the order of kKeys, kRequired and the index tests must agree. Errors travel back as values, and
 * decode_record keeps only their message.
 */
#include "kt_desktop/api/records.hpp"

#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"
#include "kt_json/writer.hpp"

#include <array>
#include <functional>
#include <span>

namespace kt_desktop::api {
namespace {

using kt_json::Error;
using kt_json::Reader;
using Step = std::expected<void, Error>;

// Writes the target only after a successful read, so a value of the wrong type leaves the old
// content in place. The other two assign helpers work the same way.
Step assign_text(Reader& r, std::string& out) {
    auto v = kt_json::take(r, kt_json::read_string);
    if (!v) {
        return std::unexpected(v.error());
    }
    out = std::move(*v);
    return {};
}

Step assign_u64(Reader& r, std::uint64_t& out) {
    auto v = kt_json::take(r, kt_json::read_u64);
    if (!v) {
        return std::unexpected(v.error());
    }
    out = *v;
    return {};
}

Step assign_list(Reader& r, std::vector<std::string>& out) {
    auto v = kt_json::take_string_list(r);
    if (!v) {
        return std::unexpected(v.error());
    }
    out = std::move(*v);
    return {};
}

// Reads a record and then reports the first required key that was not given.
Step read_fields(Reader& r, std::span<const std::string_view> keys, std::string_view expected,
                 std::span<const bool> required,
                 const std::function<Step(std::size_t, Reader&)>& read_field) {
    // The callback runs only for keys that are present, so a missing one can be found only
    // afterwards, from these flags.
    std::vector<bool> given;
    if (auto ok = kt_json::read_record(r, keys, expected, read_field, &given); !ok) {
        return ok;
    }
    // Table order decides which key is named: an empty object read as Me reports `id`, though all
    // three keys are missing. required is indexed like keys and must be at least as long.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (required[i] && !given[i]) {
            return std::unexpected(Error{kt_json::missing_field(keys[i]), 0});
        }
    }
    return {};
}

// Shared by the top-level overload below and the `user` field of AuthResponse, so a nested account
// needs the same three keys.
Step read_me(Reader& r, Me& me) {
    static constexpr std::array<std::string_view, 3> kKeys{"id", "email", "display_name"};
    static constexpr std::array<bool, 3> kRequired{true, true, true};
    return read_fields(r, kKeys, "struct Me", kRequired, [&](std::size_t i, Reader& f) {
        return assign_text(f, i == 0 ? me.id : i == 1 ? me.email : me.display_name);
    });
}

// Gives Me the overload name that decode_record calls for every record type.
Step read(Reader& r, Me& me) {
    return read_me(r, me);
}

Step read(Reader& r, AuthResponse& a) {
    static constexpr std::array<std::string_view, 4> kKeys{"access_token", "expires_in",
                                                           "refresh_token", "user"};
    static constexpr std::array<bool, 4> kRequired{true, true, true, true};
    return read_fields(r, kKeys, "struct AuthResponse", kRequired,
                       [&](std::size_t i, Reader& f) -> Step {
                           switch (i) {
                           case 0:
                               return assign_text(f, a.access_token);
                           case 1:
                               return assign_u64(f, a.expires_in);
                           case 2:
                               return assign_text(f, a.refresh_token);
                           // Index 3, the nested `user` object, whose own missing keys fail the
                           // whole reply.
                           default:
                               return read_me(f, a.user);
                           }
                       });
}

Step read_turn(Reader& r, TurnServer& t) {
    static constexpr std::array<std::string_view, 5> kKeys{"server", "username", "credential",
                                                           "ttl", "urls"};
    // Only `urls` may be absent; t.urls then keeps the value TurnServer starts with.
    static constexpr std::array<bool, 5> kRequired{true, true, true, true, false};
    return read_fields(r, kKeys, "struct TurnServer", kRequired,
                       [&](std::size_t i, Reader& f) -> Step {
                           switch (i) {
                           case 0:
                               return assign_text(f, t.server);
                           case 1:
                               return assign_text(f, t.username);
                           case 2:
                               return assign_text(f, t.credential);
                           case 3:
                               return assign_u64(f, t.ttl);
                           default:
                               return assign_list(f, t.urls);
                           }
                       });
}

Step read(Reader& r, IceServers& ice) {
    static constexpr std::array<std::string_view, 2> kKeys{"stun", "turn"};
    // `turn` may be absent, null or an object; the first leaves ice.turn as it was, the second
    // empties it.
    static constexpr std::array<bool, 2> kRequired{true, false};
    return read_fields(r, kKeys, "struct IceServers", kRequired,
                       [&](std::size_t i, Reader& f) -> Step {
                           if (i == 0) {
                               return assign_list(f, ice.stun);
                           }
                           // The null has to be consumed here, or the reader would still stand on
                           // it when the record goes on to its next key.
                           if (f.peek() == kt_json::Token::null) {
                               f.advance();
                               ice.turn.reset();
                               return {};
                           }
                           // Read into a local first, so ice.turn is set only from a complete
                           // TurnServer and never holds a half-read one.
                           TurnServer turn;
                           if (auto ok = read_turn(f, turn); !ok) {
                               return ok;
                           }
                           ice.turn = std::move(turn);
                           return {};
                       });
}

Step read(Reader& r, CreateSessionResponse& c) {
    static constexpr std::array<std::string_view, 1> kKeys{"code"};
    static constexpr std::array<bool, 1> kRequired{true};
    return read_fields(r, kKeys, "struct CreateSessionResponse", kRequired,
                       [&](std::size_t, Reader& f) { return assign_text(f, c.code); });
}

Step read(Reader& r, ApiError& e) {
    static constexpr std::array<std::string_view, 2> kKeys{"code", "message"};
    static constexpr std::array<bool, 2> kRequired{true, true};
    return read_fields(r, kKeys, "struct ApiError", kRequired, [&](std::size_t i, Reader& f) {
        return assign_text(f, i == 0 ? e.code : e.message);
    });
}

} // namespace

// Needs a default-constructible T with a read overload above. The record is returned only if the
// whole read succeeded, so callers never see a partly filled one.
template <typename T>
std::expected<T, std::string> decode_record(std::string_view text) {
    Reader r(text);
    T record;
    if (auto ok = read(r, record); !ok) {
        return std::unexpected(ok.error().message);
    }
    // A successful read covers only the record itself; one more peek brings up an error the reader
    // meets in what follows it.
    if (r.peek() == kt_json::Token::error) {
        return std::unexpected(r.error().message);
    }
    return record;
}

// The template's body is visible only in this source file, so other files can link against just
// the types instantiated here. A new record type needs a read overload and a line in this list.
template std::expected<Me, std::string> decode_record<Me>(std::string_view);
template std::expected<AuthResponse, std::string> decode_record<AuthResponse>(std::string_view);
template std::expected<IceServers, std::string> decode_record<IceServers>(std::string_view);
template std::expected<CreateSessionResponse, std::string>
    decode_record<CreateSessionResponse>(std::string_view);
template std::expected<ApiError, std::string> decode_record<ApiError>(std::string_view);

std::string account_view_json(const Me& me) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(me.id);
    w.key("email");
    w.string(me.email);
    // The key differs from the `display_name` that read_me expects, so this output does not decode
    // back into a Me.
    w.key("displayName");
    w.string(me.display_name);
    w.end_object();
    return out;
}

} // namespace kt_desktop::api
