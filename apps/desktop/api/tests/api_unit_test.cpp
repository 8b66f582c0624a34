// The API client's rules that need no server: addresses, records, error texts, token expiry and
// the token slot, with an in-memory credential store.

#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/api.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using namespace kt_desktop::api;

// Nothing listens on port 1: anything sent there fails as "network".
constexpr const char* kNowhere = "http://127.0.0.1:1";

// A null store is replaced by a fresh in-memory one, so tests share credentials only when they
// pass the same store. The result of create is dereferenced unchecked because an empty or
// malformed base does not make it fail: the address is judged when a request is made.
std::unique_ptr<Api> make_api(std::string_view base, std::shared_ptr<CredentialStore> store = {}) {
    ApiOptions options;
    options.store = store ? std::move(store) : std::make_shared<MemoryCredentialStore>();
    return std::move(*Api::create(base, options));
}

// The default lifetime of 3600 seconds is far beyond the 30 seconds that token_expiry takes off,
// so a token saved with it stays usable for a whole test.
AuthResponse auth(std::string access, std::string refresh, std::uint64_t expires_in = 3600) {
    return {std::move(access), expires_in, std::move(refresh), {"u1", "a@x.test", "Ann"}};
}

TEST(ApiAddress, UrlAndSignalUrl) {
    const struct {
        const char* base;
        const char* url;
        const char* signal;
    } cases[] = {
        {"https://api.example.test//", "https://api.example.test/v1/me",
         "wss://api.example.test/v1/signal?token=t"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/me",
         "ws://127.0.0.1:8080/v1/signal?token=t"},
        {"HTTPS://api.example.test", "HTTPS://api.example.test/v1/me",
         "HTTPS://api.example.test/v1/signal?token=t"},
        {"api.example.test/", "api.example.test/v1/me", "api.example.test/v1/signal?token=t"},
        {" http://x/ /", " http://x/ /v1/me", " http://x/ /v1/signal?token=t"},
        {"///", "/v1/me", "/v1/signal?token=t"},
    };
    for (const auto& c : cases) {
        auto api = make_api(c.base);
        EXPECT_EQ(api->url("/me"), c.url) << c.base;
        EXPECT_EQ(api->signal_url("/v1/signal?token=t"), c.signal) << c.base;
    }
    // A base set later is trimmed in the same way as one given at creation.
    auto api = make_api("http://a");
    api->set_base_url("https://b/");
    EXPECT_EQ(api->url("/ice"), "https://b/v1/ice");
}

// A token sent over plain http to another machine can be read on the way: http is for this
// machine only.
TEST(ApiAddress, PlainHttpOnlyOnLoopback) {
    const struct {
        const char* base;
        bool allowed;
    } cases[] = {
        {"https://api.example.test", true},
        {"HTTPS://API.example.test:8443/x", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.3.2.1", true},
        {"http://localhost:3000/", true},
        {"http://[::1]:8080", true},
        {"http://[::1]", true},
        {"http://api.example.test", false},
        {"http://10.0.0.1:8080", false},
        {"http://127.0.0.1.example.test", false},
        {"http://127.0.0.1@example.test", false},
        {"http://localhost.example.test", false},
        {"http://[::1].example.test", false},
        {"http://127.0.0.256", false},
        {"ftp://127.0.0.1", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport_allowed(c.base), c.allowed) << c.base;
    }
    // A refused address still gives an Api object. The refusal appears on the first call, under
    // the same "network" code as an unreachable server, with the reason in parentheses.
    auto api = make_api("http://api.example.test");
    auto r = api->health();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (CommandError{"network", "Serveur injoignable (the address must start "
                                                  "with https://, plain http is for this machine "
                                                  "only)"}));
    // The origin is the scheme and host in lower case plus the port, without path or query. Two
    // spellings of one server therefore compare equal, which decides whether a session survives
    // set_base_url.
    EXPECT_EQ(server_origin("HTTPS://Api.X:8443/p?q"), "https://api.x:8443");
}

TEST(ApiErrors, StatusTexts) {
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    // A code without a known reason phrase still gives a text, so an error message is never left
    // with a bare number.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ApiErrors, RepliesOutsideSuccess) {
    const struct {
        long status;
        const char* body;
        CommandError want;
    } cases[] = {
        {409,
         R"({"code":"email_taken","message":"Adresse prise.","extra":[1,{"a":null}]})",
         {"email_taken", "Adresse prise."}},
        {500, "oops", {"http", "Erreur serveur (500 Internal Server Error)"}},
        {502, R"({"code":"x"})", {"http", "Erreur serveur (502 Bad Gateway)"}},
        {400, R"({"code":"x","message":7})", {"http", "Erreur serveur (400 Bad Request)"}},
        {401,
         R"({"code":"a","message":"b","code":"c"})",
         {"http", "Erreur serveur (401 Unauthorized)"}},
        {404, "", {"http", "Erreur serveur (404 Not Found)"}},
    };
    // The server's own code and message are used only when the body is an object holding both as
    // strings, each given once. Unknown fields such as "extra" do no harm. A missing message, a
    // number in its place or a repeated "code" all fall back to "http" with the status text. Both
    // functions run on each reply because they must report the same error.
    for (const auto& c : cases) {
        const Reply reply{c.status, c.body, std::nullopt};
        EXPECT_EQ(expect_success(reply).error(), c.want) << c.body;
        EXPECT_EQ(read_json<Me>(reply).error(), c.want) << c.body;
    }
    // The third field says that reading the body broke off. The text here happens to be complete
    // JSON, yet its code "a" is not used and the reply counts as a plain "http" error.
    const Reply cut{503, R"({"code":"a","message":"b"})", "connection reset"};
    EXPECT_EQ(error_of(cut).code, "http");
}

TEST(ApiErrors, SuccessWithUnreadableBody) {
    // expect_success looks at the status alone, so calls that need no data succeed with an empty,
    // unreadable or interrupted body.
    EXPECT_TRUE(expect_success({204, "", std::nullopt}));
    EXPECT_TRUE(expect_success({200, "not json", std::nullopt}));
    EXPECT_TRUE(expect_success({200, "", "timed out"}));
    // read_json needs a record, so an empty body under status 200 is an error of its own kind,
    // "bad_response", and not "http".
    const auto empty = read_json<Me>({200, "", std::nullopt});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "bad_response");
    EXPECT_TRUE(empty.error().message.starts_with("Réponse invalide du serveur ("));
    // The body would decode as a valid Me, but the read error wins and its text goes into the
    // message.
    const auto cut = read_json<Me>({200, R"({"id":"u1","email":"a","display_name":"b"})", "cut"});
    EXPECT_EQ(cut.error(), (CommandError{"bad_response", "Réponse invalide du serveur (cut)"}));
}

// An empty string means that the text decoded, so a decoding error must carry a non-empty text to
// be told apart from success.
template <typename T>
std::string fault_of(const std::string& text) {
    auto r = decode_record<T>(text);
    return r ? std::string() : r.error();
}

TEST(Records, ReadingRules) {
    const std::string me = R"({"id":"u1","email":"a@x","display_name":"A"})";
    const struct {
        std::string text;
        std::string want; // empty: valid
    } auth_cases[] = {
        {R"({"access_token":"a","expires_in":3600,"refresh_token":"r","user":)" + me + "}", ""},
        {R"( {"user":)" + me +
             R"(,"refresh_token":"r","expires_in":0,"access_token":"a","x":[{}]} )",
         ""},
        {R"({"access_token":"a","expires_in":3600.0,"refresh_token":"r","user":)" + me + "}",
         "invalid type: floating point `3600.0`, expected u64"},
        {R"({"access_token":"a","expires_in":-1,"refresh_token":"r","user":)" + me + "}",
         "invalid value: integer `-1`, expected u64"},
        {R"({"access_token":"a","expires_in":"3600","refresh_token":"r","user":)" + me + "}",
         "invalid type: string \"3600\", expected u64"},
        {R"({"access_token":"a","expires_in":36e2,"refresh_token":"r","user":)" + me + "}",
         "invalid type: floating point `3600.0`, expected u64"},
        {R"({"access_token":"a","expires_in":1,"refresh_token":"r","user":{"id":"u","email":"e"}})",
         "missing field `display_name`"},
        {R"({"access_token":null,"expires_in":1,"refresh_token":"r","user":)" + me + "}",
         "invalid type: null, expected a string"},
        {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
        {R"({"access_token":"a","expires_in":1,"refresh_token":"r","user":)" + me + "} x",
         "trailing characters"},
        {"", "EOF while parsing a value"},
        {"[]", "missing field `access_token`"},
        {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded"},
    };
    // The valid cases show that field order, surrounding spaces and unknown fields do not matter
    // and that a lifetime of 0 is accepted. Numbers are judged by how they are written: 36e2
    // equals 3600 but is refused as floating point. The nesting limit holds even inside a field
    // that would be ignored, as the 200 brackets under "x" show. An array instead of an object is
    // reported as lacking the first field.
    for (const auto& c : auth_cases) {
        const std::string got = fault_of<AuthResponse>(c.text);
        if (c.want.empty()) {
            EXPECT_EQ(got, "") << c.text;
        } else {
            EXPECT_NE(got, "") << c.text;
            // For empty input only the presence of an error is checked, not its wording.
            if (c.want != "EOF while parsing a value") {
                EXPECT_EQ(got, c.want) << c.text;
            }
        }
    }
    EXPECT_EQ(fault_of<Me>(R"({"id":7,"email":"a","display_name":"b"})"),
              "invalid type: integer `7`, expected a string");
    EXPECT_EQ(fault_of<Me>("\"me\""), "invalid type: string \"me\", expected struct Me");
}

TEST(Records, IceServers) {
    // An absent "turn" and a null one both mean that there is no relay, whereas "stun" must be
    // present even if its list is empty.
    auto none = decode_record<IceServers>(R"({"stun": []})");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->turn);
    auto null_turn = decode_record<IceServers>(R"({"turn": null, "stun": ["stun:a:3478"]})");
    ASSERT_TRUE(null_turn);
    EXPECT_FALSE(null_turn->turn);
    EXPECT_EQ(null_turn->stun, std::vector<std::string>{"stun:a:3478"});
    EXPECT_EQ(fault_of<IceServers>(R"({"turn": null})"), "missing field `stun`");
    EXPECT_EQ(fault_of<IceServers>(R"({"stun": [1]})"),
              "invalid type: integer `1`, expected a string");
    // Within a relay record "urls" may be missing and reads as an empty list, but "ttl" is
    // required.
    auto no_urls = decode_record<IceServers>(
        R"({"stun":[],"turn":{"server":"s","username":"u","credential":"c","ttl":600}})");
    ASSERT_TRUE(no_urls && no_urls->turn);
    EXPECT_TRUE(no_urls->turn->urls.empty());
    EXPECT_EQ(no_urls->turn->ttl, 600u);
    EXPECT_EQ(fault_of<IceServers>(
                  R"({"stun":[],"turn":{"server":"s","username":"u","credential":"c","urls":[]}})"),
              "missing field `ttl`");
    EXPECT_EQ(fault_of<IceServers>(R"({"stun":[],"turn":"turn:x"})"),
              "invalid type: string \"turn:x\", expected struct TurnServer");
    EXPECT_EQ(decode_record<CreateSessionResponse>(R"({"code":"ABC-123"})")->code, "ABC-123");
    // The largest 64-bit value has to survive exactly. Reading it through a double would round it
    // up to 2^64, which no longer fits.
    EXPECT_EQ(decode_record<IceServers>(R"({"stun":[],"turn":{"server":"s","username":"u",)"
                                        R"("credential":"c","ttl":18446744073709551615}})")
                  ->turn->ttl,
              std::numeric_limits<std::uint64_t>::max());
}

TEST(Records, AccountView) {
    // This JSON names the field displayName, while the records read from the server use
    // display_name. The quote in the id is escaped and the accented letter is written as it is.
    EXPECT_EQ(account_view_json({"u\"1", "a@x", "Zoé"}),
              R"({"id":"u\"1","email":"a@x","displayName":"Zoé"})");
}

TEST(Tokens, Expiry) {
    const Clock::time_point t0{std::chrono::seconds(1000)};
    // Tokens expire 30 seconds early: 3600 gives t0 + 3570 and 31 gives t0 + 1. Lifetimes of 30 or
    // less stop at t0 instead of falling before it, and one too large for the clock becomes the
    // latest time point instead of overflowing.
    EXPECT_EQ(token_expiry(t0, 3600), t0 + std::chrono::seconds(3570));
    EXPECT_EQ(token_expiry(t0, 31), t0 + std::chrono::seconds(1));
    EXPECT_EQ(token_expiry(t0, 30), t0);
    EXPECT_EQ(token_expiry(t0, 0), t0);
    EXPECT_EQ(token_expiry(t0, std::numeric_limits<std::uint64_t>::max()),
              Clock::time_point::max());
}

TEST(Tokens, SignedOutCallsSendNothing) {
    auto api = make_api(kNowhere);
    const CommandError unauthorized{"unauthorized", "Connectez-vous d'abord."};
    // With this base any request sent would fail as "network", so "unauthorized" shows that each
    // call stopped before sending.
    EXPECT_EQ(refresh_me(*api).error(), unauthorized);
    EXPECT_EQ(api->ice_servers().error(), unauthorized);
    EXPECT_EQ(change_password(*api, "a", "b").error(), unauthorized);
    EXPECT_EQ(delete_account(
                  *api, [] { return false; }, "pw")
                  .error(),
              unauthorized);
    // The callback tells whether a session is running. It is asked before the sign-in check, so a
    // signed-out caller in a session gets "busy" and not "unauthorized".
    EXPECT_EQ(delete_account(
                  *api, [] { return true; }, "pw")
                  .error(),
              (CommandError{"busy", "Quittez la session avant de supprimer le compte."}));
}

TEST(Tokens, UnreachableServer) {
    // A server that does not answer, an empty base and a malformed one all reach the caller under
    // the same code and message prefix.
    for (const char* base : {kNowhere, "", "not a url"}) {
        auto api = make_api(base);
        auto r = login(*api, "a@x", "pw");
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().code, "network") << base;
        EXPECT_TRUE(r.error().message.starts_with("Serveur injoignable (")) << r.error().message;
        // The message must not repeat the address of the request.
        if (std::string_view(base) == kNowhere) {
            EXPECT_EQ(r.error().message.find("127.0.0.1:1/v1"), std::string::npos);
        }
    }
}

TEST(Tokens, SaveAndClearFollowTheStore) {
    auto store = std::make_shared<MemoryCredentialStore>();
    auto api = make_api(kNowhere, store);
    // Saving splits the response: the refresh token goes to the store, while the access token and
    // the account are kept in memory. Clearing has to empty all three.
    api->save_refresh_token(auth("acc", "ref"));
    EXPECT_EQ(store->read(), "ref");
    EXPECT_EQ(api->account()->display_name, "Ann");
    EXPECT_EQ(*api->access_token(), "acc");
    api->clear_refresh_token();
    EXPECT_FALSE(store->read());
    EXPECT_FALSE(api->tokens());
    EXPECT_FALSE(api->account());

    // Without a keyring the session still works for this run and nothing is reported.
    store->set_failing(true);
    api->save_refresh_token(auth("acc2", "ref2"));
    EXPECT_EQ(*api->access_token(), "acc2");
    api->clear_refresh_token();
    EXPECT_FALSE(api->tokens());
}

TEST(Tokens, ExpiredTokenWithServerDownKeepsSession) {
    Clock::time_point now{std::chrono::hours(1)};
    auto store = std::make_shared<MemoryCredentialStore>();
    ApiOptions options;
    options.store = store;
    // The clock reads the local variable by reference, so moving "now" moves the time the Api
    // sees. The variable is declared before the Api and therefore outlives it.
    options.now = [&] { return now; };
    auto api = std::move(*Api::create(kNowhere, options));
    // A lifetime of 60 seconds less the margin of 30 leaves the token usable for 30 seconds: it is
    // still returned at 29 and no longer at 30.
    api->save_refresh_token(auth("acc", "ref", 60));
    now += std::chrono::seconds(29);
    EXPECT_EQ(*api->access_token(), "acc");
    now += std::chrono::seconds(1); // expiry reached: the comparison is strict
    // Once expired, the token has to be renewed at the server, which cannot be reached. That says
    // nothing about whether the refresh token is valid, so the tokens in memory and in the store
    // both stay for a later attempt.
    auto r = api->access_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(api->tokens()->access_token, "acc");
    EXPECT_EQ(store->read(), "ref");
}

TEST(Tokens, RestoreWithoutServer) {
    auto store = std::make_shared<MemoryCredentialStore>();
    auto api = make_api(kNowhere, store);
    EXPECT_EQ(*api->restore_session(), std::nullopt); // nothing stored, nothing sent

    store->write("stored");
    // A stored token makes the restore contact the server. The failure must leave the store as it
    // was, or starting the program offline would sign the user out.
    auto offline = api->restore_session();
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().code, "network");
    EXPECT_EQ(store->read(), "stored");

    // An account in memory is enough for an answer, even though no tokens were saved in this test.
    api->set_account({"u9", "z@x", "Zed"});
    EXPECT_EQ((*api->restore_session())->id, "u9"); // in memory already: nothing sent
}

// Tokens belong to the server that issued them. Nothing listens on ports 1 and 2 of this
// machine, so a token posted there would come back as "network" rather than as no session.
TEST(Tokens, AnotherServerNeverGetsTheTokens) {
    auto store = std::make_shared<MemoryCredentialStore>();
    auto api = make_api("http://127.0.0.1:1", store);
    api->save_refresh_token(auth("acc", "ref"));
    api->set_base_url("HTTP://127.0.0.1:1/"); // the same origin: the session goes on
    EXPECT_EQ(*api->access_token(), "acc");

    // Moving to another origin drops the tokens and the account from memory but leaves the store
    // alone, which is what lets the first server's session be restored further down.
    api->set_base_url("http://127.0.0.1:2");
    EXPECT_FALSE(api->tokens());
    EXPECT_FALSE(api->account());
    EXPECT_EQ(api->access_token().error().code, "unauthorized");
    EXPECT_EQ(*api->restore_session(),
              std::nullopt); // nothing stored for this server, nothing sent

    // A new run pointed at the other server does not send the first one's token either.
    auto other = make_api("http://127.0.0.1:2", store);
    EXPECT_EQ(*other->restore_session(), std::nullopt);

    // Back on the first server its token is still there to restore.
    api->set_base_url("http://127.0.0.1:1");
    EXPECT_EQ(store->read(), "ref");
    // Here "network" is the wanted result: it shows that the stored token was taken up again and a
    // request attempted, where the other server gave no session at all.
    EXPECT_EQ(api->restore_session().error().code, "network");
}

TEST(Commands, LogoutSignedOutStillClearsTheStore) {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->write("left-over");
    auto api = make_api(kNowhere, store);
    // Nothing is in memory at this point, so logout must clear the store without depending on a
    // signed-in state.
    logout(*api);
    EXPECT_FALSE(store->read());
    api->save_refresh_token(auth("acc", "ref"));
    logout(*api); // server unreachable: signed out locally all the same
    EXPECT_FALSE(api->tokens());
    EXPECT_FALSE(store->read());
}

} // namespace
