/*
 * Tests the two ways a session state becomes JSON: build_session_view makes a Value tree, while
 * write_session_view writes text straight through a Writer. Golden files pin both results, and the
 * compact text is parsed back and compared with the tree, allowing for the different printing of
 * 32-bit floats. Further tests pin the member sets and number texts, and the last one passes two
 * built views to view_diff.
 */
#include "fixtures.hpp"
#include "golden_util.hpp"
#include "kt_desktop/publish/patch.hpp"
#include "kt_desktop/publish/view.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::publish {
namespace {

using kt_json::Value;
using session::GuestSessionState;
using session::HostSessionState;
using session::SessionState;

std::string compact_view(const SessionState& state) {
    std::string out;
    kt_json::Writer w(out);
    write_session_view(w, state);
    return out;
}

// The value must be an object, as the pointer isn't checked. Keys come in the object's own
// iteration order, which the tests on first and last members rely on.
std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> keys;
    for (const auto& [k, unused] : *v.as_object()) {
        keys.push_back(k);
    }
    return keys;
}

// Both paths carry the same members with the same kinds; a float may differ only by the
// widening of a 32-bit value.
void expect_same_modulo_f32(const Value& compact, const Value& value, const std::string& where) {
    // 0.1 parsed from the compact text and 0.10000000149011612 from the tree are different doubles
    // but narrow to the same float. An integer against a floating value doesn't enter here and
    // fails the kind check below.
    if (compact.kind() == kt_json::Kind::floating && value.kind() == kt_json::Kind::floating) {
        EXPECT_EQ(kt_json::narrow_to_f32(*compact.as_double()),
                  kt_json::narrow_to_f32(*value.as_double()))
            << where;
        return;
    }
    // A failed ASSERT leaves only this call, and the caller goes on with its next member. It also
    // keeps the code below from dereferencing a null as_array() or as_object().
    ASSERT_EQ(compact.kind(), value.kind()) << where;
    if (const auto* a = compact.as_array()) {
        ASSERT_EQ(a->size(), value.as_array()->size()) << where;
        for (std::size_t i = 0; i < a->size(); ++i) {
            expect_same_modulo_f32((*a)[i], (*value.as_array())[i],
                                   where + "/" + std::to_string(i));
        }
        return;
    }
    if (const auto* o = compact.as_object()) {
        // Equal key lists guarantee that the find below has a member to return.
        ASSERT_EQ(keys_of(compact), keys_of(value)) << where;
        for (const auto& [k, v] : *o) {
            expect_same_modulo_f32(v, *value.find(k), where + "/" + k);
        }
        return;
    }
    EXPECT_EQ(compact, value) << where;
}

TEST(SessionView, GoldenViewsOnBothPaths) {
    struct Case {
        const char* name;
        SessionState state;
    };
    const Case cases[] = {
        {"idle", session::Idle{}},
        {"host.full", fixtures::full_host_state()},
        {"host.empty", HostSessionState{}},
        {"guest.full", fixtures::full_guest_state()},
        {"guest.empty", GuestSessionState{}},
    };
    for (const Case& c : cases) {
        const Value view = build_session_view(c.state);
        golden::expect_matches(std::string(c.name) + ".value.json", kt_json::to_pretty(view));
        const std::string compact = compact_view(c.state);
        golden::expect_matches(std::string(c.name) + ".compact.json", compact);
        auto parsed = kt_json::parse(compact);
        ASSERT_TRUE(parsed.has_value()) << c.name;
        expect_same_modulo_f32(*parsed, view, c.name);
    }
}

// Unset fields stay in the view as null and empty lists as [], so the member set doesn't depend on
// which are filled. view_diff needs this: null to a value can be patched, a member that disappears
// can't. The counts must change along with the view's members.
TEST(SessionView, MemberSetsAndOrder) {
    EXPECT_EQ(kt_json::to_compact(build_session_view(session::Idle{})), R"({"kind":"idle"})");

    const Value host = build_session_view(HostSessionState{});
    const auto host_keys = keys_of(host);
    EXPECT_EQ(host_keys.size(), 24u);
    EXPECT_EQ(host_keys.front(), "adapter");
    EXPECT_EQ(host_keys.back(), "video");
    for (const char* k : {"code", "error", "holder", "video", "audio", "midi", "adapter"}) {
        EXPECT_TRUE(host.find(k)->is_null()) << k;
    }
    for (const char* k : {"guests", "joinRequests", "controlRequests", "notices", "files"}) {
        EXPECT_EQ(*host.find(k), Value(kt_json::Array{})) << k;
    }

    const Value guest = build_session_view(GuestSessionState{});
    const auto guest_keys = keys_of(guest);
    EXPECT_EQ(guest_keys.size(), 43u);
    EXPECT_EQ(guest_keys.front(), "audioLimit");
    EXPECT_EQ(guest_keys.back(), "zoomedWindow");
    for (const char* k : {"hostName", "me", "holder", "holderName", "audioReceived", "audioLimit",
                          "audioRate", "stats", "endedReason", "notice", "daw", "midiInput",
                          "zoomedWindow", "dropTarget", "live"}) {
        EXPECT_TRUE(guest.find(k)->is_null()) << k;
    }
}

TEST(SessionView, NumbersKeepTheirKindAndWidth) {
    GuestSessionState g;
    struct Case {
        float zoom;
        const char* text;
    };
    // 1.0 must keep its fraction to stay a floating number, and 1.1f shows the digits of the
    // 32-bit value once widened to double.
    for (const Case c : {Case{1.0f, "1.0"}, Case{1.1f, "1.100000023841858"}}) {
        g.view_zoom = c.zoom;
        EXPECT_EQ(kt_json::to_compact(*build_session_view(g).find("viewZoom")), c.text);
    }
    // This is the largest unsigned 64-bit value. A signed integer can't hold it and a double would
    // round it up to 18446744073709551616, so the exact text shows that neither was used on the
    // way.
    g.zoomed_window = 18446744073709551615ull;
    EXPECT_EQ(kt_json::to_compact(*build_session_view(g).find("zoomedWindow")),
              "18446744073709551615");
    // The compact path writes the 32-bit text.
    g.stats = fixtures::full_stats();
    const std::string compact = compact_view(g);
    // The comma closes the number; without it, the search would also match 0.10000000149011612.
    EXPECT_NE(compact.find(R"("lossPct":0.1,)"), std::string::npos);
    EXPECT_NE(kt_json::to_compact(build_session_view(g)).find(R"("lossPct":0.10000000149011612)"),
              std::string::npos);
}

TEST(SessionView, StatisticsChangesStayBelowStats) {
    HostSessionState a = fixtures::full_host_state();
    HostSessionState b = a;
    // Only one figure of the first guest changes, so the patch must lead through "@" and "0" down
    // to rttMs alone. The fixture's first guest needs stats for this line to work.
    b.guests[0].stats->rtt_ms = 99.0f;
    // Building the same state twice gives equal views, so the patch below can come only from the
    // changed figure.
    EXPECT_EQ(build_session_view(a), build_session_view(a));
    const auto patch = view_diff(build_session_view(a), build_session_view(b));
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(kt_json::to_compact(*patch), R"({"guests":{"@":{"0":{"stats":{"rttMs":99.0}}}}})");
}

} // namespace
} // namespace kt_desktop::publish
