// The client against the local devserver: the nine commands, token refresh and retry, and the
// failure paths with faults injected by the server's test hooks.

#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_test_support/child.hpp"
#include "support/devserver.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace kt_desktop::api;
using Requests = std::vector<std::string>;

// Every test gets a new Api over an empty memory store, while the server process is shared by the
// suite. The store is held separately from the Api, so a test can build a second Api over it to
// play a restarted client.
class ApiDevServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << "devserver did not start: " << server.output();
        // Without this, requests logged by an earlier test would show up in this test's
        // comparisons.
        server.clear();
        store = std::make_shared<MemoryCredentialStore>();
        api = make(std::chrono::milliseconds(15000));
    }

    // The added slash checks that create copes with a base URL ending in one: SessionsIceAndHealth
    // expects signal URLs without a doubled slash.
    std::unique_ptr<Api> make(std::chrono::milliseconds timeout) {
        ApiOptions options;
        options.store = store;
        options.timeout = timeout;
        options.version = "9.8.7-test";
        // The client's clock is the real one plus skew, so a test can age tokens without waiting.
        // The lambda captures the fixture, so no Api made here may outlive it.
        options.now = [this] { return Clock::now() + skew.load(); };
        return std::move(*Api::create(server.base_url() + "/", options));
    }

    // A new account signed in on `api`.
    Me sign_up(std::string name = "Ann") {
        const std::string email = name + std::to_string(++counter) + "@example.test";
        auto me = register_account(*api, email, password, name);
        // EXPECT rather than ASSERT, because ASSERT macros return void and cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(me) << (me ? "" : me.error().message);
        // Drops the registration itself from the log, so tests list only the requests they make
        // afterwards.
        server.clear();
        return me ? *me : Me{};
    }

    static inline int counter = 0;
    // One server for the suite: starting node per test costs more than the tests themselves.
    static kt_test::DevServer& shared_server() {
        // ServerGone stops the shared process, so the next test finds it not running and starts a
        // new one.
        if (!shared || !shared->running()) {
            shared = std::make_unique<kt_test::DevServer>();
        }
        return *shared;
    }
    // Ends the server together with the suite instead of leaving it to static destruction.
    static void TearDownTestSuite() { shared.reset(); }

    static inline std::unique_ptr<kt_test::DevServer> shared;
    kt_test::DevServer& server = shared_server();
    std::shared_ptr<MemoryCredentialStore> store;
    std::unique_ptr<Api> api;
    // Atomic because the clock lambda reads it from several threads in the concurrent refresh
    // test.
    std::atomic<std::chrono::seconds> skew{std::chrono::seconds(0)};
    const std::string password = "correct horse battery";
};

// Takes one account through its whole life. The steps build on each other: later logins use the
// address and password set by earlier ones.
TEST_F(ApiDevServer, AccountCommands) {
    const Me me = sign_up("Zoé");
    EXPECT_EQ(me.display_name, "Zoé");
    EXPECT_TRUE(std::regex_match(me.email, std::regex("Zoé[0-9]+@example.test")));
    EXPECT_EQ(store->read(), api->tokens()->refresh_token);
    EXPECT_EQ(*refresh_me(*api), me);

    // The padding includes a no-break space, a tab and a newline, so trimming only ASCII spaces
    // would fail the comparison below.
    auto changed = change_email(*api, password, "  \u00a0new-" + me.email + "\t\n");
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed->email, "new-" + me.email);
    EXPECT_EQ(api->account()->email, "new-" + me.email);
    EXPECT_EQ(change_email(*api, "wrong password", "x@y.test").error().code, "invalid_password");

    ASSERT_TRUE(change_password(*api, password, "second password"));
    // The old password is refused, which shows that the change took effect on the server.
    EXPECT_EQ(change_password(*api, password, "third password").error().code, "invalid_password");

    // Copied before logout clears the tokens; the refresh token is tried again below.
    const auto held = *api->tokens();
    logout(*api);
    EXPECT_FALSE(api->tokens());
    EXPECT_FALSE(api->account());
    EXPECT_FALSE(store->read());
    // The refused attempts are listed too, once each: a wrong password causes neither a refresh
    // nor a second send.
    EXPECT_EQ(server.requests(),
              (Requests{"GET /me", "POST /account/email", "POST /account/email",
                        "POST /account/password", "POST /account/password", "POST /auth/logout"}));
    // Logout also ended the session on the server, so a kept copy of the refresh token no longer
    // works.
    EXPECT_EQ(api->refresh(held.refresh_token).error().code, "invalid_token");

    EXPECT_EQ(login(*api, " new-" + me.email, "second password").error().code,
              "invalid_credentials"); // login sends the address untrimmed
    auto again = login(*api, "new-" + me.email, "second password");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->id, me.id);

    // Deleting refuses while a session runs, keeps the user on a wrong password.
    EXPECT_EQ(delete_account(
                  *api, [] { return true; }, "second password")
                  .error()
                  .code,
              "busy");
    // With no session running the call gets past the busy check, and it is the password that is
    // refused.
    EXPECT_EQ(delete_account(
                  *api, [] { return false; }, "nope")
                  .error()
                  .code,
              "invalid_password");
    EXPECT_TRUE(api->tokens());
    ASSERT_TRUE(delete_account(
        *api, [] { return false; }, "second password"));
    EXPECT_FALSE(api->tokens());
    EXPECT_FALSE(store->read());
    // A deleted account gives the same code as the mistyped address above.
    EXPECT_EQ(login(*api, "new-" + me.email, "second password").error().code,
              "invalid_credentials");
}

// Covers a request without a body, one with a JSON body, and a session creation that sends none.
TEST_F(ApiDevServer, RequestHeaders) {
    sign_up();
    ASSERT_TRUE(refresh_me(*api));
    ASSERT_TRUE(change_password(*api, password, "another password"));
    ASSERT_TRUE(api->create_session());
    const auto log = server.request_log();
    ASSERT_TRUE(log.as_array());
    // An ASSERT, since the loop below indexes three entries.
    ASSERT_EQ(log.as_array()->size(), 3u);
    const struct {
        const char* path;
        // The log holds null where a request had no content type, so nullptr here means that none
        // may be sent.
        kt_json::Value content_type;
    } want[] = {
        {"/me", nullptr}, {"/account/password", "application/json"}, {"/sessions", nullptr}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& r = (*log.as_array())[i];
        EXPECT_EQ(*r.find("path"), kt_json::Value(want[i].path));
        EXPECT_EQ(*r.find("authorized"), kt_json::Value(true));
        EXPECT_EQ(*r.find("user_agent"), kt_json::Value("Kestrune/9.8.7-test"));
        EXPECT_EQ(*r.find("content_type"), want[i].content_type) << want[i].path;
    }
}

TEST_F(ApiDevServer, ForgotAndResetPassword) {
    const Me me = sign_up();
    ASSERT_TRUE(forgot_password(*api, "  " + me.email + " "));
    const std::string token = server.reset_token();
    ASSERT_FALSE(token.empty()) << "the trimmed address reached the server";
    // The wrong token is tried first, so the later success also shows that a refused attempt
    // leaves the real token usable.
    EXPECT_EQ(reset_password(*api, "wrong-token", "new password 1").error().code,
              "invalid_reset_token");
    EXPECT_TRUE(api->tokens()) << "a failed reset changes nothing";
    ASSERT_TRUE(reset_password(*api, token, "new password 1"));
    EXPECT_FALSE(api->tokens()) << "a reset signs the local user out";
    EXPECT_FALSE(store->read());
    EXPECT_TRUE(login(*api, me.email, "new password 1"));
}

TEST_F(ApiDevServer, SessionsIceAndHealth) {
    sign_up();
    auto session = api->create_session();
    ASSERT_TRUE(session) << session.error().message;
    // regex_match must cover the whole string, so a code such as ABC-123 passes and ABC-1234 does
    // not.
    EXPECT_TRUE(std::regex_match(session->code, std::regex("[A-Z]{3}-[0-9]{3}")));
    auto ice = api->ice_servers();
    ASSERT_TRUE(ice);
    // The devserver answers STUN itself on loopback; TURN only when it is given a secret.
    ASSERT_EQ(ice->stun.size(), 1u);
    EXPECT_TRUE(ice->stun[0].starts_with("127.0.0.1:")) << ice->stun[0];
    EXPECT_FALSE(ice->turn);
    EXPECT_EQ(api->health(), true);
    server.fault(R"({"path":"/health","status":503,"body":"down"})");
    // An answer with a bad status is the value false, not an error. A server that cannot be
    // reached gives an error instead, as the certificate test shows.
    EXPECT_EQ(api->health(), false);
    const auto token = api->tokens()->access_token;
    EXPECT_EQ(api->signal_url("/v1/signal?token=" + token),
              "ws" + server.base_url().substr(4) + "/v1/signal?token=" + token);
}

TEST_F(ApiDevServer, ExpiredAccessTokenIsRefreshedOnce) {
    sign_up();
    const auto before = *api->tokens();
    // token_expiry takes 30 seconds off the lifetime, so a jump of 900 seconds expires any token
    // granted for up to 930.
    skew = std::chrono::seconds(900); // past the token's expiry on our clock
    ASSERT_TRUE(refresh_me(*api));
    // The refresh comes first: the client sees the expiry by its own clock and does not spend a
    // request on a 401.
    EXPECT_EQ(server.requests(), (Requests{"POST /auth/refresh", "GET /me"}));
    const auto after = *api->tokens();
    EXPECT_NE(after.access_token, before.access_token);
    EXPECT_NE(after.refresh_token, before.refresh_token);
    EXPECT_EQ(store->read(), after.refresh_token);
    // The skew is still in place, but the new expiry was computed from the same shifted clock and
    // so lies ahead of it. Only GET /me is added, making three requests.
    ASSERT_TRUE(refresh_me(*api));
    EXPECT_EQ(server.requests().size(), 3u) << "the new token is used without a refresh";
}

TEST_F(ApiDevServer, UnauthorizedThenRetry) {
    sign_up();
    // The client's clock still takes the token as valid, so the first GET /me goes out, meets a
    // 401 and forces the refresh.
    server.expire_access_tokens(); // the server refuses the held token
    ASSERT_TRUE(refresh_me(*api));
    EXPECT_EQ(server.requests(), (Requests{"GET /me", "POST /auth/refresh", "GET /me"}));

    server.clear();
    // A count of 2 covers the first send and the retry. The call then ends with the second reply's
    // own code and message, and there is no third send.
    server.fault(
        R"({"path":"/me","status":401,"count":2,"body":"{\"code\":\"gone\",\"message\":\"Parti.\"}"})");
    EXPECT_EQ(refresh_me(*api).error(), (CommandError{"gone", "Parti."}));
    EXPECT_EQ(server.requests(), (Requests{"GET /me", "POST /auth/refresh", "GET /me"}));

    server.clear();
    // This 401 has no body to take a code from, so the error falls back to `http` and the status
    // line.
    server.fault(R"({"path":"/ice","status":401,"count":2})");
    EXPECT_EQ(api->ice_servers().error(),
              (CommandError{"http", "Erreur serveur (401 Unauthorized)"}));

    // A forced refresh that fails ends the call with the refresh's error; one send only.
    server.clear();
    // The real expiry causes the 401 on /me, and the fault then hits the refresh that follows.
    server.expire_access_tokens();
    server.fault(R"({"path":"/auth/refresh","status":500,"body":"boom"})");
    EXPECT_EQ(refresh_me(*api).error(),
              (CommandError{"http", "Erreur serveur (500 Internal Server Error)"}));
    EXPECT_EQ(server.requests(), (Requests{"GET /me", "POST /auth/refresh"}));
    EXPECT_TRUE(api->tokens()) << "a failed refresh does not sign out";
}

TEST_F(ApiDevServer, ServerFaults) {
    sign_up();
    // An empty message in want means that only the code is compared. The 502 body lacks `message`,
    // so it does not decode as an ApiError and the generic text is used; the 503 body decodes in
    // spite of its extra `retry` key.
    const struct {
        const char* fault;
        CommandError want;
    } cases[] = {
        {R"({"path":"/me","status":500,"body":"Internal error"})",
         {"http", "Erreur serveur (500 Internal Server Error)"}},
        {R"({"path":"/me","status":502,"body":"{\"code\":\"x\"}"})",
         {"http", "Erreur serveur (502 Bad Gateway)"}},
        {R"({"path":"/me","status":503,"body":"{\"code\":\"maintenance\",\"message\":\"Plus tard.\",\"retry\":5}"})",
         {"maintenance", "Plus tard."}},
        {R"({"path":"/me","status":200,"body":"<html>not json</html>"})", {"bad_response", ""}},
        {R"({"path":"/me","status":200,"body":""})", {"bad_response", ""}},
        {R"({"path":"/me","status":200,"body":"{\"id\":1,\"email\":\"e\",\"display_name\":\"d\"}"})",
         {"bad_response",
          "Réponse invalide du serveur (invalid type: integer `1`, expected a string)"}},
        {R"({"path":"/me","status":200,"body":"{\"id\":\"a\",\"id\":\"b\",\"email\":\"e\",\"display_name\":\"d\"}"})",
         {"bad_response", "Réponse invalide du serveur (duplicate field `id`)"}},
        {R"({"path":"/me","status":200,"body":"[\"a\",\"e\",\"d\",4]"})", {"bad_response", ""}},
        // Twice: libcurl sends once more on a fresh connection when a reused one dies.
        {R"({"path":"/me","close":true,"count":2})", {"network", ""}},
    };
    for (const auto& c : cases) {
        server.fault(c.fault);
        auto r = refresh_me(*api);
        // Must stop the test, because error() may not be called on a result that holds a value.
        ASSERT_FALSE(r) << c.fault;
        EXPECT_EQ(r.error().code, c.want.code) << c.fault;
        if (!c.want.message.empty()) {
            EXPECT_EQ(r.error().message, c.want.message) << c.fault;
        }
        // Only the start of the text is fixed; the part in parentheses describes the transport
        // failure and must not contain the server's URL.
        if (c.want.code == "network") {
            EXPECT_TRUE(r.error().message.starts_with("Serveur injoignable ("))
                << r.error().message;
            EXPECT_EQ(r.error().message.find(server.base_url()), std::string::npos);
        }
    }
    // A huge body is cut off, not swallowed.
    server.fault(R"({"path":"/me","status":200,"body":"{\"id\":\"","pad":3000000})");
    // The padding of 3,000,000 is well past kMaxReplyBytes, which is 1,048,576, so the JSON ends
    // inside a string and cannot be decoded.
    EXPECT_EQ(refresh_me(*api).error().code, "bad_response");
    // The calls that only look at the status take any 2xx body.
    server.fault(R"({"path":"/account/password","status":200,"body":"not json"})");
    // The injected reply decides the outcome, so the made-up passwords do not matter.
    EXPECT_TRUE(change_password(*api, "a", "b"));
    EXPECT_EQ(api->account()->display_name, "Ann") << "failures left the account in place";
}

TEST_F(ApiDevServer, TimeOuts) {
    sign_up();
    auto quick = make(std::chrono::milliseconds(700));
    // Signs the second client in with the tokens of the first, without a request. A lifetime of
    // 900 leaves 870 seconds before a refresh, so none gets in the way of the faults below.
    quick->save_refresh_token(
        {api->tokens()->access_token, 900, api->tokens()->refresh_token, *api->account()});
    server.fault(R"({"path":"/me","hang":true})");
    auto silent = refresh_me(*quick);
    EXPECT_EQ(silent.error().code, "network");
    server.fault(R"({"path":"/me","partial":true})");
    auto cut = refresh_me(*quick);
    EXPECT_EQ(cut.error().code, "bad_response") << "the head came in time, the body did not";
    // 200 ms is under the 700 ms limit of this client.
    server.fault(R"({"path":"/me","delay_ms":200})");
    EXPECT_TRUE(refresh_me(*quick)) << "a slow reply within the time-out is fine";
    // Logout signs out locally only once the server call has ended, here by the time-out.
    server.fault(R"({"path":"/auth/logout","hang":true})");
    const auto started = std::chrono::steady_clock::now();
    logout(*quick);
    // The bound is 100 ms below the time-out, so a timer that fires slightly early still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    EXPECT_FALSE(quick->tokens());
    EXPECT_FALSE(store->read());
}

TEST_F(ApiDevServer, ServerGone) {
    sign_up();
    server.stop();
    // The access token has not expired, so the failing request is GET /me itself, and its path
    // must not appear in the message.
    auto r = refresh_me(*api);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().message.find("/v1/me"), std::string::npos) << r.error().message;
}

TEST_F(ApiDevServer, RestoreSession) {
    sign_up();
    const std::string stored = *store->read();

    // A fresh process: nothing in memory, the refresh token in the store.
    auto restart = [&] { return make(std::chrono::milliseconds(15000)); };

    // The new Api has no account in memory, so restore_session has to go to the store.
    auto fresh = restart();
    server.fault(R"({"path":"/auth/refresh","status":500,"body":"oops"})");
    // The outer result holds a value and the inner one is empty: no session was restored, yet this
    // is not reported as an error.
    EXPECT_EQ(*fresh->restore_session(), std::nullopt);
    EXPECT_EQ(store->read(), stored) << "a server error keeps the stored session";

    // The status is 200, outside the 400 to 499 range that counts as a refusal, so the failed
    // decoding does not clear the store.
    server.fault(R"({"path":"/auth/refresh","status":200,"body":"{}"})");
    EXPECT_EQ(*fresh->restore_session(), std::nullopt);
    EXPECT_EQ(store->read(), stored) << "an unreadable reply keeps the stored session";

    // A count of 2 also covers the second send that libcurl makes when a reused connection dies.
    server.fault(R"({"path":"/auth/refresh","close":true,"count":2})");
    EXPECT_EQ(fresh->restore_session().error().code, "network");
    EXPECT_EQ(store->read(), stored);

    // The stored token still works, since the three injected faults never used it up.
    auto restored = fresh->restore_session();
    ASSERT_TRUE(restored && *restored);
    EXPECT_EQ((*restored)->display_name, "Ann");
    EXPECT_NE(store->read(), stored) << "the rotated token replaced the stored one";

    // A token the server refuses is deleted.
    store->write("not-a-token");
    // A new client is needed: `fresh` now holds an account and would return it without reading the
    // store.
    auto refused = restart();
    EXPECT_EQ(*refused->restore_session(), std::nullopt);
    EXPECT_FALSE(store->read());
}

TEST_F(ApiDevServer, ConcurrentRefreshesBothSucceedWithinGrace) {
    sign_up();
    // Every thread finds the token expired. access_token holds no lock while it refreshes, so
    // several threads may send the same old refresh token, and all succeed only if the server
    // still accepts one that was just replaced.
    skew = std::chrono::seconds(900);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { ok += refresh_me(*api).has_value() ? 1 : 0; });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 4);
}

TEST_F(ApiDevServer, NoSecretInTheServerLog) {
    sign_up();
    // Taken before logout, which clears the tokens that are searched for below.
    const auto held = *api->tokens();
    ASSERT_TRUE(refresh_me(*api));
    logout(*api);
    // The server's output arrives on its own time; waiting for the last request's line makes sure
    // the earlier ones are in the text too.
    ASSERT_TRUE(server.wait_output("POST /v1/auth/logout"));
    const std::string log = server.output();
    for (const auto& secret : {held.access_token, held.refresh_token, password}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}

} // namespace

namespace {

// The client verifies the server's certificate: a self-signed one is a transport failure.
TEST(ApiTls, UntrustedCertificateIsNetworkError) {
    kt_test::TempDir dir;
    const std::string cert = dir.path() + "/cert.pem";
    const std::string key = dir.path() + "/key.pem";
    const auto made = kt_test_support::run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"},
        std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->output : made.error());
    // A server of its own, since the shared one speaks plain HTTP.
    kt_test::DevServer server({"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(server.started()) << server.output();
    ASSERT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));
    ApiOptions options;
    options.store = std::make_shared<MemoryCredentialStore>();
    auto api = std::move(*Api::create(server.base_url(), options));
    auto r = api->health();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    // Tells a failed verification apart from other network errors, such as a refused connection.
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
    // Here substr(5) cuts `https`, so the secure scheme carries over to wss.
    EXPECT_EQ(api->signal_url("/v1/signal"), "wss" + server.base_url().substr(5) + "/v1/signal");
}

} // namespace
