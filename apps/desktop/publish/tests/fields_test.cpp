/*
 * Pins the exact JSON text of single fields, stats, lists and command results. Many of them exist
 * in two forms, one written straight to a Writer and one built as a kt_json value and then
 * printed. The writer keeps the order in which members are written, while the value form prints
 * them sorted by name. Two small helpers wrap the members in an object, so that both forms can be
 * compared as text.
 */
#include "kt_desktop/publish/events.hpp"
#include "kt_desktop/publish/fields.hpp"
#include "kt_desktop/publish/lists.hpp"
#include "kt_desktop/publish/records.hpp"
#include "kt_desktop/publish/stats.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace kt_desktop::publish {
namespace {

using kt_json::Value;
using session::Notice;

// The callback writes members only; the braces come from here, because the field writers need an
// open object.
template <class F>
std::string compact_object(F&& members) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    members(w);
    w.end_object();
    return out;
}

// Gives the same callback shape for the value form, which fills an object and is printed only at
// the end.
template <class F>
std::string value_object(F&& members) {
    kt_json::Object o;
    members(o);
    return kt_json::to_compact(Value(std::move(o)));
}

TEST(Fields, NoticesOnBothPaths) {
    Notice lost = Notice::keyed("backend.notice.signalLost", "Lost.");
    Notice params = Notice::keyed("backend.notice.banned", "Ana was banned.");
    // The name is given twice and the later value wins. The parameters print sorted, so error
    // comes before name.
    params.param("name", "X").param("error", "e").param("name", "Ana");
    Notice plain = Notice::plain("line\n\"quoted\" \x01");
    struct Case {
        std::optional<Notice> notice;
        const char* json;
    };
    const Case cases[] = {
        {lost, R"({"n":{"key":"backend.notice.signalLost","text":"Lost."}})"},
        {params,
         R"({"n":{"key":"backend.notice.banned","params":{"error":"e","name":"Ana"},"text":"Ana was banned."}})"},
        {plain, R"({"n":"line\n\"quoted\" \u0001"})"},
        {std::nullopt, R"({"n":null})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact_object([&](auto& w) { write_field_opt_notice(w, "n", c.notice); }),
                  c.json);
        EXPECT_EQ(value_object([&](auto& o) { put_field_opt_notice(o, "n", c.notice); }), c.json);
    }
}

TEST(Fields, FloatsAndOptionalsPerPath) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::optional<float> v;
        const char* compact;
        const char* value;
    };
    // The writer prints the shortest digits that identify the float, 12.3, while the value form
    // widens it to a double first and shows 12.300000190734863. 0.5 is exact in binary, so both
    // agree. JSON has no NaN or infinity, so they read as null, just like an unset value.
    const Case cases[] = {
        {12.3f, R"({"f":12.3})", R"({"f":12.300000190734863})"},
        {0.5f, R"({"f":0.5})", R"({"f":0.5})"},
        {60.0f, R"({"f":60.0})", R"({"f":60.0})"},
        {nan, R"({"f":null})", R"({"f":null})"},
        {inf, R"({"f":null})", R"({"f":null})"},
        {std::nullopt, R"({"f":null})", R"({"f":null})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact_object([&](auto& w) { write_field_opt_f32(w, "f", c.v); }), c.compact);
        EXPECT_EQ(value_object([&](auto& o) { put_field_opt_f32(o, "f", c.v); }), c.value);
    }
}

TEST(Fields, AudioLevelPayload) {
    EXPECT_EQ(audio_level_payload(0.5f, 0.25f, 0.1f, 0.05f),
              R"({"peak":[0.5,0.25],"rms":[0.1,0.05]})");
    // The first two arguments form peak and the last two rms. A level that is not finite becomes
    // null in its place, so the array keeps two entries.
    EXPECT_EQ(audio_level_payload(std::numeric_limits<float>::infinity(), 0.5f, 0, 0),
              R"({"peak":[null,0.5],"rms":[0.0,0.0]})");
}

TEST(Stats, AbsentRecordsAreNullAndCountersKeepEveryDigit) {
    session::SessionStats s;
    s.rtt_ms = std::numeric_limits<float>::infinity();
    s.audio_output = "exclusive";
    s.audio_output_ms = std::numeric_limits<float>::quiet_NaN();
    s.midi = session::MidiTiming{};
    s.input = session::InputLatency{};
    // 2 to the power 60 is 1152921504606846976, beyond the 2 to the power 53 up to which a double
    // holds every integer; the text must show all its digits.
    s.input->repaired = 1ull << 60;
    const std::string compact = compact_object([&](auto& w) {
        write_stats_field(w, s);
        write_video_field(w, std::nullopt);
        write_audio_field(w, std::nullopt);
        write_midi_field(w, std::nullopt);
    });
    // Unset optional numbers read as null and plain ones as 0, so the interface can tell not
    // measured from zero. NaN and infinity read as null too.
    EXPECT_EQ(
        compact,
        R"({"stats":{"rttMs":null,"lossPct":0.0,"jitterMs":0.0,"fps":0.0,"videoKbps":0,"audioKbps":0,)"
        R"("audioBufferMs":0.0,"audioUnderruns":0,"decodeMs":0.0,"relayed":false,"audioOutputMs":null,)"
        R"("audioOutput":"exclusive","audioExclusiveRefused":false,"midi":{"timing":null,"targetMs":0.0,)"
        R"("latePct":0.0,"p99LateMs":0.0,"playMs":null,"toHostMs":null,"hostAudioMs":null,"toGuestMs":null,)"
        R"("bufferMs":null,"outputMs":null},"input":{"clickP50Ms":null,"clickP95Ms":null,)"
        R"("deliveryP50Ms":null,"deliveryP99Ms":null,"repaired":1152921504606846976,"skipped":0},)"
        R"("picture":null},"video":null,"audio":null,"midi":null})");
    EXPECT_TRUE(stats_to_value(std::nullopt).is_null());
    // This text matches the one inside the compact stats because the member names already stand in
    // alphabetical order.
    EXPECT_EQ(kt_json::to_compact(*stats_to_value(s).find("input")),
              R"({"clickP50Ms":null,"clickP95Ms":null,"deliveryP50Ms":null,"deliveryP99Ms":null,)"
              R"("repaired":1152921504606846976,"skipped":0})");
    EXPECT_EQ(kt_json::to_compact(midi_to_value(session::MidiInfo{true, "IAC", false, {}})),
              R"({"note":null,"plugin":true,"port":"IAC","virtualPort":false})");
}

TEST(Lists, EmptyListsAndOmittableDisplayMembers) {
    const std::string compact = compact_object([&](auto& w) {
        write_transfers_field(w, {});
        write_field_str_list(w, "skipped", {});
        write_drop_target_field(w, std::nullopt);
        write_daw_live_field(w, std::nullopt);
        // The last three members are unset and must be left out, unlike dropTarget and live, which
        // are written as null.
        write_system_displays_field(w, {{0, "A", 1, 2, true, {}, {}, {}}});
    });
    EXPECT_EQ(compact,
              R"({"transfers":[],"skipped":[],"dropTarget":null,"live":null,)"
              R"("displays":[{"index":0,"name":"A","width":1,"height":2,"primary":true}]})");
    // Here they are set, so all three appear: 0 and false count as values and are not dropped.
    EXPECT_EQ(
        kt_json::to_compact(display_to_value({{0, "A", 1, 2, true, -1920, 0, false}})),
        R"([{"hasDaw":false,"height":2,"index":0,"name":"A","primary":true,"width":1,"x":-1920,"y":0}])");
}

TEST(Records, CommandResults) {
    const std::string account = [] {
        std::string out;
        kt_json::Writer w(out);
        write_account_view(w, {"u1", "a@b.c", "Ana"});
        return out;
    }();
    EXPECT_EQ(account, R"({"id":"u1","email":"a@b.c","displayName":"Ana"})");

    std::string rows;
    kt_json::Writer w(rows);
    write_check_results(w, {});
    EXPECT_EQ(rows, "[]");
    rows.clear();
    // The second text gets a new writer, because the first one has already finished its document.
    kt_json::Writer w2(rows);
    write_check_results(w2, {CheckRow::make("link", "Plug-in", "ok",
                                            Notice::keyed("backend.check.link", "Found."))});
    // The notice appears twice: as plain text in detail, and with its key in detailText.
    EXPECT_EQ(rows, R"([{"id":"link","label":"Plug-in","status":"ok","detail":"Found.",)"
                    R"("detailText":{"key":"backend.check.link","text":"Found."}}])");

    std::string entry;
    kt_json::Writer w3(entry);
    write_integration_entry(w3, {"plugin", "Plug-in", true, "installed", "/p", "hint", true});
    EXPECT_EQ(entry, R"({"id":"plugin","name":"Plug-in","detected":true,"status":"installed",)"
                     R"("path":"/p","hint":"hint","system":true})");
}

} // namespace
} // namespace kt_desktop::publish
