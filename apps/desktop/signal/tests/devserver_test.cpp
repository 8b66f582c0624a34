// Against the devserver's signalling relay, over ws and over wss with a test CA: a host and two
// guests go through join, offer, answer, reject and leave; pings get their pongs; a server that
// goes away ends every socket task.

#include "kt_desktop/signal/connection.hpp"
#include "kt_json/reader.hpp"
#include "support/devserver.hpp"
#include "support/test_pki.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kt_desktop::signal;
using namespace std::chrono_literals;

namespace {

// libcurl may hand over a reply in several pieces, so each is appended. Returning anything but
// size * n would make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One JSON request to the devserver's account API; the test CA is trusted for https.
kt_json::Value post(const std::string& url, const std::string& body, const std::string& token) {
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string auth = "Authorization: Bearer " + token;
    // Registration passes an empty token, and then no Authorization header is sent at all.
    if (!token.empty()) {
        headers = curl_slist_append(headers, auth.c_str());
    }
    const std::string ca = kt_signal_test::test_pki().dir + "/ca.pem";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps only the pointer to the body, so `body` must live until curl_easy_perform
    // returns. An empty string still makes a POST with a zero-length body, as creating a session
    // does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    const CURLcode rc = curl_easy_perform(curl);
    // The handle refers to the header list without owning it, so the list is freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Only transport errors land here. An HTTP status such as 401 still counts as CURLE_OK, and
    // its body is parsed like any other.
    if (rc != CURLE_OK) {
        ADD_FAILURE() << url << ": " << curl_easy_strerror(rc);
        return {};
    }
    auto v = kt_json::parse(reply);
    return v ? *v : kt_json::Value{};
}

// A null lookup and a member that is not a string both give an empty string, so a test checks for
// emptiness instead of handling a parse error.
std::string text_of(const kt_json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

// The token authorises both the HTTP requests and the signalling URL; the user id is what the host
// should later see in a guest's JoinRequest.
struct Account {
    std::string token;
    std::string user_id;
};

// Skips the pongs that answer the task's own pings.
ServerMsg next(const kt_core::Receiver<ServerMsg>& rx) {
    // Each pong skipped starts a fresh 5 s wait, so the limit is per message and not for the whole
    // call.
    for (;;) {
        auto msg = rx.recv_timeout(5s);
        if (!msg) {
            ADD_FAILURE() << "no message: " << kt_core::display(msg.error());
            return server::SessionEnded{};
        }
        if (!std::holds_alternative<server::Pong>(*msg)) {
            return *msg;
        }
    }
}

// Drains whatever is still queued and is true only when the channel is disconnected; 5 s of
// silence on a live channel gives false. Every message restarts the wait, so the ping period
// should stay well above 5 s, as the 20 s default of open() does.
bool ends(const kt_core::Receiver<ServerMsg>& rx) {
    for (;;) {
        auto msg = rx.recv_timeout(5s);
        if (!msg) {
            return msg.error() == kt_core::RecvError::Disconnected;
        }
    }
}

// The parameter chooses the transport: false is ws, true is wss. SetUp runs for each test, so no
// test shares a server or its accounts with another.
class SignalDevServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const auto& pki = kt_signal_test::test_pki();
        ASSERT_TRUE(pki.ok());
        secure_ = GetParam();
        server_ = std::make_unique<kt_test::DevServer>(
            secure_
                ? std::vector<std::string>{"--tls-cert", pki.good_cert, "--tls-key", pki.good_key}
                : std::vector<std::string>{});
        ASSERT_TRUE(server_->started()) << server_->output();
        http_ = server_->base_url();
        // The certificate's name is checked against "localhost"; its addresses are tried in the
        // resolver's order.
        std::string base = http_;
        base.replace(base.find("127.0.0.1"), 9, "localhost");
        signal_base_ = secure_ ? "wss://" + base.substr(8) : "ws://" + base.substr(7);
    }

    // The name is pasted into the JSON unescaped, so it must hold no quote or backslash. It also
    // becomes the display name, which the host gets in JoinRequest.
    Account account(const std::string& name) {
        const auto reply = post(
            http_ + "/v1/auth/register",
            R"({"email":")" + name +
                R"(@example.test","password":"correct horse","display_name":")" + name + R"("})",
            "");
        Account a{text_of(reply, "access_token"), {}};
        const auto* user = reply.find("user");
        if (user != nullptr) {
            a.user_id = text_of(*user, "id");
        }
        return a;
    }

    // A failed connection is recorded and an empty pair returned; the calling test carries on,
    // since ADD_FAILURE does not stop it.
    SignalPair open(const Account& a, kt_core::Duration ping_period = 20s) {
        ConnectorOptions options;
        options.test_ca_pem = kt_signal_test::test_pki().ca_pem;
        options.ping_period = ping_period;
        auto pair = Connector(options).connect(signal_base_ + "/v1/signal?token=" + a.token);
        if (!pair) {
            ADD_FAILURE() << pair.error();
            return {};
        }
        return *pair;
    }

    bool secure_ = false;
    std::unique_ptr<kt_test::DevServer> server_;
    std::string http_;
    std::string signal_base_;
};

// Each side's messages are taken strictly in order, so an unexpected one in between fails the next
// comparison.
TEST_P(SignalDevServer, HostAndTwoGuestsGoThroughTheWholeConversation) {
    const Account host = account("host");
    const Account g1 = account("guest1");
    const Account g2 = account("guest2");
    const std::string code = text_of(post(http_ + "/v1/sessions", "", host.token), "code");
    ASSERT_FALSE(code.empty());

    auto h = open(host);
    ASSERT_TRUE(h.sender.send(client::Host{code}));
    // Separate connections have no order between them. Waiting for Hosting makes sure the server
    // has handled the host's message before a guest joins.
    EXPECT_EQ(next(h.receiver), ServerMsg(server::Hosting{code}));

    // A guest joins: it waits, and the host hears of it under the guest's account.
    const auto join = [&](const Account& guest, const std::string& name) {
        auto pair = open(guest);
        EXPECT_TRUE(pair.sender.send(client::Join{code}));
        EXPECT_EQ(next(pair.receiver), ServerMsg(server::Waiting{"host"}));
        const auto req = next(h.receiver);
        const auto* request = std::get_if<server::JoinRequest>(&req);
        // The server picks the id, so the expected message is built from the one received, and the
        // comparison really checks name and account. If another kind of message came, id stays 0
        // and the comparison fails without a null access.
        const GuestId id = request != nullptr ? request->guest : 0;
        EXPECT_EQ(req, ServerMsg(server::JoinRequest{id, name, guest.user_id}));
        // The pair must leave the lambda alive: losing the guest's last sender would close its
        // connection.
        return std::pair{std::move(pair), id};
    };
    auto [a, id1] = join(g1, "guest1");
    auto [b, id2] = join(g2, "guest2");
    EXPECT_NE(id1, id2);

    // Line breaks and a non-ASCII letter have to survive the JSON encoding and the relay
    // unchanged.
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=Kestrune é\r\n";
    // The host addresses a guest by id, but the guest gets the offer without one. On the way back
    // the guest sends only its text and the server adds id1.
    ASSERT_TRUE(h.sender.send(client::Offer{id1, offer}));
    EXPECT_EQ(next(a.receiver), ServerMsg(server::Offer{offer}));
    ASSERT_TRUE(a.sender.send(client::Answer{"v=0\r\nanswer\r\n"}));
    EXPECT_EQ(next(h.receiver), ServerMsg(server::Answer{id1, "v=0\r\nanswer\r\n"}));

    ASSERT_TRUE(h.sender.send(client::Reject{id2, "Session complète"}));
    EXPECT_EQ(next(b.receiver), ServerMsg(server::Rejected{"Session complète"}));

    // "leave" ends the guest's task; the server then tells the host.
    ASSERT_TRUE(a.sender.send(client::Leave{}));
    EXPECT_TRUE(ends(a.receiver));
    // Checked after ends() has seen the channel close, so the send cannot race with a task that is
    // still finishing.
    EXPECT_FALSE(a.sender.send(client::Ping{}));
    // This is the host's next message after the answer, so rejecting the second guest must not
    // have put one before it.
    EXPECT_EQ(next(h.receiver), ServerMsg(server::GuestGone{id1}));

    // Dropping the last sender closes as "leave" does.
    b.sender = {};
    EXPECT_TRUE(ends(b.receiver));
    ASSERT_TRUE(h.sender.send(client::Leave{}));
    // Any notice about the second guest still in the queue is passed over by ends().
    EXPECT_TRUE(ends(h.receiver));
}

TEST_P(SignalDevServer, PingsGoOutAtOnceAndEveryPeriod) {
    const Account host = account("pinger");
    // Taken before connecting, so the time the opening needs can only lengthen the measured span.
    const auto start = kt_core::Clock::now();
    auto h = open(host, 150ms);
    // Reads the channel directly because next() would skip the pongs. Pings leave at about 0, 150
    // and 300 ms, so the third pong cannot come before 300 ms; the check below leaves 10 ms of
    // margin.
    for (int pong = 0; pong < 3; ++pong) {
        auto msg = h.receiver.recv_timeout(5s);
        ASSERT_TRUE(msg);
        EXPECT_EQ(*msg, ServerMsg(server::Pong{}));
    }
    // The first ping at once, then two periods: never sooner, however busy the machine.
    EXPECT_GE(kt_core::Clock::now() - start, 290ms);
}

TEST_P(SignalDevServer, AVanishingServerEndsTheTask) {
    const Account host = account("vanishing");
    auto h = open(host);
    // `h` still holds its sender, so the end has to come from the lost connection and not from a
    // dropped sender.
    server_->stop();
    EXPECT_TRUE(ends(h.receiver));
}

// The program keeps the task's thread to wait for it when it quits: it ends with the last sender.
TEST_P(SignalDevServer, TheTaskThreadIsHandedOverAndEndsWithTheLastSender) {
    const Account host = account("kept");
    // The callback holds a reference to this vector, so it is declared before the options and
    // outlives them.
    std::vector<kt_core::JoinHandle> kept;
    ConnectorOptions options;
    options.test_ca_pem = kt_signal_test::test_pki().ca_pem;
    options.keep_thread = [&kept](kt_core::JoinHandle thread) {
        kept.push_back(std::move(thread));
    };
    auto pair = Connector(options).connect(signal_base_ + "/v1/signal?token=" + host.token);
    ASSERT_TRUE(pair) << pair.error();
    // The handle must have been handed over by the time connect() returns, and exactly once.
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].name(), "signal");
    pair->sender = {};
    EXPECT_TRUE(ends(pair->receiver));
    // A closed channel does not yet mean the thread has finished, hence a separate wait for it.
    EXPECT_TRUE(kept[0].join_for(30s));
}

TEST_P(SignalDevServer, ARefusedTokenFailsWithTheStatusAndNeverShowsTheToken) {
    const std::string token = "not-a-token-5ecret";
    ConnectorOptions options;
    // Needed for wss: without the test CA the TLS handshake would fail first and the 401 would
    // never be read.
    options.test_ca_pem = kt_signal_test::test_pki().ca_pem;
    auto pair = Connector(options).connect(signal_base_ + "/v1/signal?token=" + token);
    ASSERT_FALSE(pair);
    // Comparing the whole text also proves that the token is not in it.
    EXPECT_EQ(pair.error(), "Signalisation injoignable : HTTP error: 401 Unauthorized");
}

INSTANTIATE_TEST_SUITE_P(Transport, SignalDevServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// A listener that completes the TCP handshake but never answers: the opening can only end by
// its limit, and its text names the limit given (the deadline and the text come from the same
// option), so no clock reading is needed to tell it from the 15 s default.
TEST(SignalConnect, OpeningHasATimeLimit) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog without accept(); 4 leaves room for the
    // two made here.
    ASSERT_EQ(listen(fd, 4), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    ConnectorOptions options;
    options.open_limit = 300ms;
    // With ws the wait is for the HTTP answer, with wss already for the TLS handshake. Both must
    // end by the same limit and with the same text.
    for (const std::string scheme : {"ws", "wss"}) {
        auto pair =
            Connector(options).connect(scheme + "://127.0.0.1:" + port + "/v1/signal?token=t0k");
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error(),
                  "Signalisation injoignable : timed out: the opening took longer than 300ms");
    }
    close(fd);
}

TEST(SignalConnect, UrlAndSchemeFailures) {
    struct Case {
        std::string url;
        std::string error;
    };
    // All but the last fail on the address itself; 99999, for example, is above the highest port,
    // 65535. The last one reaches the resolver: .invalid is reserved and never resolves, and the
    // text is the C library's. No expected error repeats the secret from its URL.
    const Case cases[] = {
        {"", "URL error: relative URL without a base"},
        {"/v1/signal?token=s3cret", "URL error: relative URL without a base"},
        {"ws:///v1/signal?token=s3cret", "URL error: empty host"},
        {"ws://127.0.0.1:99999/v1/signal?token=s3cret", "URL error: invalid port number"},
        {"https://127.0.0.1/v1/signal?token=s3cret", "URL error: unsupported scheme `https`"},
        {"ws://user:s3cret@127.0.0.1/v1/signal",
         "URL error: credentials in the address are not supported"},
        {"ws://no-such-host.invalid/v1/signal?token=s3cret",
         "failed to lookup address information: Name or service not known"},
    };
    for (const auto& c : cases) {
        auto pair = connect(c.url);
        ASSERT_FALSE(pair) << c.url;
        EXPECT_EQ(pair.error(), "Signalisation injoignable : " + c.error) << c.url;
    }
}

TEST(SignalConnect, AClosedPortIsRefused) {
    const int port = kt_test::free_port();
    auto pair = connect("ws://127.0.0.1:" + std::to_string(port) + "/v1/signal?token=s3cret");
    ASSERT_FALSE(pair);
    // A loopback port without a listener refuses at once with ECONNREFUSED, so the opening limit
    // plays no part.
    EXPECT_EQ(pair.error(), "Signalisation injoignable : IO error: Connection refused");
}

} // namespace
