// The socket task's loop against a scripted connection: what it writes, in which order, and when
// it ends.

#include "kt_core/log.hpp"
#include "socket_task.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace kt_desktop::signal;
using namespace std::chrono_literals;

namespace {

// Stands in for the network with two channels: the test feeds events in through events_tx and
// reads what the task wrote from writes. Closing puts "<close>" into the same queue as the texts,
// so a test can check its place among them.
class FakeConnection : public Connection {
public:
    FakeConnection() {
        auto [etx, erx] = kt_core::Channel<ConnEvent>::unbounded();
        events_tx = etx;
        events_rx_ = erx;
        auto [wtx, wrx] = kt_core::Channel<std::string>::unbounded();
        writes_tx_ = wtx;
        writes = wrx;
    }
    kt_core::Receiver<ConnEvent> events() override { return events_rx_; }
    // Counts the task's requests for another frame. Nothing is fetched, since events reach the
    // channel whenever the test sends them.
    void read_next() override { ++reads; }
    std::error_code write_text(const std::string& text) override {
        // A failed write is not recorded, so the test sees only texts that were accepted.
        if (fail_writes) {
            return std::make_error_code(std::errc::broken_pipe);
        }
        (void)writes_tx_.send(text);
        return {};
    }
    void close() override {
        closed = true;
        (void)writes_tx_.send("<close>");
    }

    void push_text(std::string text) {
        (void)events_tx.send(ConnEvent{ConnEvent::Kind::text, std::move(text)});
    }

    kt_core::Sender<ConnEvent> events_tx;
    kt_core::Receiver<std::string> writes;
    // The test's thread and the task's thread both use these three, hence the atomics.
    std::atomic<bool> fail_writes{false};
    std::atomic<bool> closed{false};
    std::atomic<int> reads{0};

private:
    kt_core::Receiver<ConnEvent> events_rx_;
    kt_core::Sender<std::string> writes_tx_;
};

// Keeps log lines for a test to inspect. The task logs from its own thread, so the lines are
// guarded by a mutex.
class CapturingSink : public kt_core::log::Sink {
public:
    bool enabled(kt_core::log::Level, std::string_view) const override { return true; }
    void write(const kt_core::log::Record& r) override {
        std::lock_guard lock(m);
        lines.push_back(std::string(r.target) + " " + std::string(r.message));
    }
    // Returns a copy; the stored lines stay where they are.
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// Runs the task on a thread of its own; `ended` tells when it returned.
struct Task {
    explicit Task(kt_core::Duration ping_period = 20s,
                  kt_core::Duration pong_margin = kPongMargin) {
        auto [otx, orx] = kt_core::Channel<ClientMsg>::unbounded();
        auto [itx, irx] = kt_core::Channel<ServerMsg>::unbounded();
        sender = otx;
        receiver = irx;
        // The thread starts in the constructor's body, when the members it reaches through this
        // are already initialised. The lambda owns its channel ends and is mutable so that it can
        // drop them when the loop returns.
        thread = std::thread([this, orx = orx, itx = itx, ping_period, pong_margin]() mutable {
            run(conn, orx, itx, ping_period, pong_margin);
            ended = true;
            // The channel ends go with the task, as they do in the program.
            orx = {};
            itx = {};
        });
    }
    // Dropping the sender is what lets a task that is still running end; without it join would
    // wait for ever. The join must come before the members go, because the thread uses conn and
    // ended.
    ~Task() {
        sender = {};
        conn.events_tx = {};
        thread.join();
    }
    std::string next_write() {
        auto w = conn.writes.recv_timeout(5s);
        return w ? *w : "<none>";
    }
    // Polls the flag and returns as soon as it is set, so a generous limit costs time only when
    // the task does not end.
    bool ends_within(kt_core::Duration limit) {
        const auto deadline = kt_core::Clock::now() + limit;
        while (!ended && kt_core::Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return ended;
    }

    FakeConnection conn;
    kt_core::Sender<ClientMsg> sender;
    kt_core::Receiver<ServerMsg> receiver;
    std::atomic<bool> ended{false};
    std::thread thread;
};

TEST(SignalTask, PingsAtOnceThenEveryPeriodBesideQueuedMessages) {
    // The period runs from the task's start, so the clock is read before the task exists: read
    // after, a busy machine can delay this thread past the task's start and shrink the gap.
    const auto start = kt_core::Clock::now();
    Task task(100ms);
    ASSERT_TRUE(task.sender.send(client::Host{"ABC-123"}));
    // The first ping and the queued message may be written in either order, so the two are sorted
    // before the comparison; "host" sorts before "ping".
    std::vector<std::string> first{task.next_write(), task.next_write()};
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{R"({"type":"host","code":"ABC-123"})",
                                               R"({"type":"ping"})"}));
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    // The second ping is due 100 ms after the start and the third after 200 ms; each check allows
    // 10 ms less.
    EXPECT_GE(kt_core::Clock::now() - start, 90ms);
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    EXPECT_GE(kt_core::Clock::now() - start, 190ms);
}

TEST(SignalTask, LeaveIsWrittenThenTheCloseFrameAndNothingAfter) {
    Task task;
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    ASSERT_TRUE(task.sender.send(client::Leave{}));
    (void)task.sender.send(client::Join{"ABC-123"});
    EXPECT_EQ(task.next_write(), R"({"type":"leave"})");
    EXPECT_EQ(task.next_write(), "<close>");
    EXPECT_TRUE(task.ends_within(5s));
    EXPECT_FALSE(task.conn.writes.try_recv());
    // The task's thread drops its receiving end before its sending end, so once this reports
    // Disconnected the send below must fail.
    EXPECT_EQ(task.receiver.recv().error(), kt_core::RecvError::Disconnected);
    EXPECT_FALSE(task.sender.send(client::Ping{}));
}

TEST(SignalTask, DroppingEverySenderClosesTheConnection) {
    Task task;
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    // The constructor's own copy is gone, so this was the last sender and the task sees its queue
    // disconnected.
    task.sender = {};
    EXPECT_EQ(task.next_write(), "<close>");
    EXPECT_TRUE(task.ends_within(5s));
    EXPECT_EQ(task.receiver.recv().error(), kt_core::RecvError::Disconnected);
}

TEST(SignalTask, BadTextIsLoggedAndSkippedBinaryIgnoredCloseEndsAfterWhatCameBefore) {
    auto sink = std::make_shared<CapturingSink>();
    // The sink is set before the task starts and put back after the inner block has joined it, so
    // the task's lines all go to this sink.
    auto previous = kt_core::log::set_sink(sink);
    {
        Task task;
        task.conn.push_text("not json");
        (void)task.conn.events_tx.send(ConnEvent{ConnEvent::Kind::binary, {}});
        task.conn.push_text(R"({"type":"hosting","code":"ABC-123"})");
        task.conn.push_text(R"({"type":"pong"})");
        (void)task.conn.events_tx.send(ConnEvent{ConnEvent::Kind::closed, {}});
        EXPECT_EQ(task.receiver.recv(), ServerMsg(server::Hosting{"ABC-123"}));
        EXPECT_EQ(task.receiver.recv(), ServerMsg(server::Pong{}));
        EXPECT_EQ(task.receiver.recv().error(), kt_core::RecvError::Disconnected);
        EXPECT_TRUE(task.ends_within(5s));
        EXPECT_FALSE(task.conn.closed); // the server closed; no frame of ours is owed
        // One request follows each of the four frames: the bad text, the binary one, hosting and
        // pong. The close asks for nothing more.
        EXPECT_EQ(task.conn.reads, 4);
    }
    kt_core::log::set_sink(previous);
    const auto lines = sink->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kestrune_lib::signal signal: bad message (8 bytes): expected value");
}

TEST(SignalTask, ADroppedReceiverEndsTheTaskAtTheNextDecodedMessage) {
    Task task(20ms);
    task.receiver = {};
    // This has no "type" and fails to decode, so there is nothing to hand over and the dropped
    // receiver goes unnoticed. Only the pong further down is decoded and makes the task end.
    task.conn.push_text("{}");
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    EXPECT_FALSE(task.ended);
    task.conn.push_text(R"({"type":"pong"})");
    EXPECT_TRUE(task.ends_within(5s));
}

TEST(SignalTask, AFailedPingWriteEndsTheTask) {
    Task task(30ms);
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    // Set after the first ping has gone through, so the next one, due 30 ms after the start, is
    // the write that fails.
    task.conn.fail_writes = true;
    EXPECT_TRUE(task.ends_within(5s));
    EXPECT_FALSE(task.sender.send(client::Ping{}));
}

TEST(SignalTask, AConnectionFailureEndsTheTask) {
    Task task;
    EXPECT_EQ(task.next_write(), R"({"type":"ping"})");
    (void)task.conn.events_tx.send(ConnEvent{ConnEvent::Kind::failed, {}});
    EXPECT_TRUE(task.ends_within(5s));
    // As with a close from the server, no close frame is written on a connection that has failed.
    EXPECT_FALSE(task.conn.closed);
}

// A half-open connection (the server gone without a close) delivers nothing: the task closes it
// once a ping period and the margin pass without any frame, and not before while frames come.
TEST(SignalTask, SilenceBeyondThePingPeriodAndMarginEndsTheTask) {
    auto sink = std::make_shared<CapturingSink>();
    auto previous = kt_core::log::set_sink(sink);
    {
        Task task(50ms, 100ms);
        // Answers keep it open well past the 150 ms limit.
        const auto start = kt_core::Clock::now();
        // A pong about every 20 ms restarts the wait well inside the limit, and 400 ms is more
        // than twice that limit.
        while (kt_core::Clock::now() - start < 400ms) {
            task.conn.push_text(R"({"type":"pong"})");
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(task.ended);
        const auto quiet = kt_core::Clock::now();
        EXPECT_TRUE(task.ends_within(5s));
        // Silence counts from the last frame, which came some 20 ms before quiet was read, so
        // about 130 ms of the 150 remain; the check asks for 100 to leave room.
        EXPECT_GE(kt_core::Clock::now() - quiet, 100ms);
        EXPECT_TRUE(task.conn.closed);
    }
    kt_core::log::set_sink(previous);
    const auto lines = sink->take();
    ASSERT_FALSE(lines.empty());
    // The rest of the line depends on how long the silence lasted, so only its start is compared.
    EXPECT_TRUE(lines.back().starts_with("kestrune_lib::signal signal: nothing received for "))
        << lines.back();
}

} // namespace
