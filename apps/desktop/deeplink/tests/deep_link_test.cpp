/*
 * These tests run link text through parsing, through direct handling, through the notification
 * payload and through the argument list of a second start. The handling tests pass in a shell that
 * carries out nothing and only appends a line per call, so one vector comparison checks which
 * actions ran, with what values and in which order. An accepted link leaves three entries: the
 * stored value, the event with its JSON payload, and the window coming forward. A refused link
 * leaves none.
 */
#include "kt_desktop/deeplink/deep_link.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace kt_desktop::deeplink;

// Records what handling did, in order.
struct RecordingShell final : DeepLinkShell {
    std::vector<std::string> log;
    void store_pending_join(std::string code) override { log.push_back("join " + code); }
    void store_pending_reset(std::string token) override { log.push_back("reset " + token); }
    void emit_all(std::string_view event, std::string payload) override {
        log.push_back(std::string(event) + " " + payload);
    }
    void bring_main_forward() override { log.push_back("forward"); }
};

// An empty optional means the text is not a link. That differs from a link with an empty value:
// "---" normalises to an empty code and is still a join link, while "join/" with nothing after the
// slash is refused.
TEST(DeepLink, Grammar) {
    // 128 characters is the longest token accepted; the row that appends one more "a" makes 129
    // and must be refused.
    const std::string t128(128, 'a');
    const struct {
        std::string text;
        std::optional<DeepLink> link;
    } cases[] = {
        // Join: the code is normalised; what follows it is ignored.
        {"kestrune://join/abc123", JoinLink{"ABC-123"}},
        {"kestrune://join/abc123/", JoinLink{"ABC-123"}},
        {"  kestrune://join/ABC-123\n", JoinLink{"ABC-123"}},
        {"kestrune://join/ABC-123/extra/more?x=1", JoinLink{"ABC-123"}},
        {"kestrune://join/ab12", JoinLink{"AB12"}},
        {"kestrune://join/---", JoinLink{""}},
        {"kestrune://join", std::nullopt},
        {"kestrune://join/", std::nullopt},
        {"kestrune://join//ABC123", std::nullopt},
        {"kestrune://joinABC123", std::nullopt},
        {"KESTRUNE://join/ABC123", std::nullopt},
        {"https://join/ABC123", std::nullopt},
        {"kestrune://join/" + std::string(129, 'A'), std::nullopt},
        // Reset: the first "token=" pair decides; no percent-decoding.
        {"kestrune://reset?token=abc_DEF-9", ResetLink{"abc_DEF-9"}},
        {"kestrune://reset/?token=abc", ResetLink{"abc"}},
        {"kestrune://reset/x/y?lang=fr&token=abc", ResetLink{"abc"}},
        {"kestrune://reset?token=" + t128, ResetLink{t128}},
        {"kestrune://reset?token=" + t128 + "a", std::nullopt},
        {"kestrune://reset?token=ab%41", std::nullopt},
        {"kestrune://reset?token=ab\xc3\xa9", std::nullopt},
        {"kestrune://reset?token=a b", std::nullopt},
        {"kestrune://reset?token=&token=abc", std::nullopt},
        {"kestrune://reset?tok=abc", std::nullopt},
        {"kestrune://reset", std::nullopt},
        {"kestrune://resetx?token=abc", std::nullopt},
        {"kestrune://?token=abc", std::nullopt},
        {"kestrune://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_deep_link(c.text), c.link) << c.text;
    }
}

TEST(DeepLink, AcceptedLinkIsKeptAnnouncedAndBringsTheWindowForward) {
    RecordingShell shell;
    handle_deep_link(shell, "kestrune://join/abc123");
    handle_deep_link(shell, "kestrune://reset?token=t0k");
    // This link has no code, so it must add nothing: the two links before it account for all six
    // entries below.
    handle_deep_link(shell, "kestrune://join/");
    // Comparing the whole vector fixes the order too: the value is stored before the event goes
    // out, and the window comes last. The payload is a JSON string, so its quotes are part of the
    // text.
    EXPECT_EQ(shell.log,
              (std::vector<std::string>{"join ABC-123", "deep-link-join \"ABC-123\"", "forward",
                                        "reset t0k", "deep-link-reset \"t0k\"", "forward"}));
}

TEST(DeepLink, NotificationPayload) {
    RecordingShell shell;
    // Each link of the array is handled in full before the next, so the window comes forward
    // twice.
    on_deep_link_event(shell, R"(["kestrune://join/aaa111","kestrune://join/bbb222"])");
    // A bare string is valid JSON but not an array, so the link in it is not handled.
    on_deep_link_event(shell, R"("kestrune://join/ccc333")");
    // One element that is not a string refuses the whole array; the valid link before it leaves no
    // entry either.
    on_deep_link_event(shell, R"(["kestrune://join/ddd444", 3])");
    on_deep_link_event(shell, "not json");
    EXPECT_EQ(shell.log,
              (std::vector<std::string>{"join AAA-111", "deep-link-join \"AAA-111\"", "forward",
                                        "join BBB-222", "deep-link-join \"BBB-222\"", "forward"}));
}

// Handling a second start ends by bringing the window forward, link or not. The first row
// therefore logs seven entries: three for the notification, three for the argument and the final
// one.
TEST(DeepLink, SecondStart) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> log;
    } cases[] = {
        // A lone link arrives twice: as the URL notification and as an argument.
        {{"/usr/bin/kestrune", "kestrune://join/abc123"},
         {"join ABC-123", "deep-link-join \"ABC-123\"", "forward", "join ABC-123",
          "deep-link-join \"ABC-123\"", "forward", "forward"}},
        // Without a link only the window comes forward.
        {{"/usr/bin/kestrune"}, {"forward"}},
        {{"/usr/bin/kestrune", "--minimized"}, {"forward"}},
        // The program path itself is never read as a link.
        {{"kestrune://join/abc123"}, {"forward"}},
        // Two arguments: no notification, each handled once.
        {{"/usr/bin/kestrune", "--minimized", "kestrune://reset?token=x"},
         {"reset x", "deep-link-reset \"x\"", "forward", "forward"}},
    };
    for (const auto& c : cases) {
        RecordingShell shell;
        receive_second_start(shell, c.arguments);
        EXPECT_EQ(shell.log, c.log) << c.arguments.size();
    }
}

} // namespace
