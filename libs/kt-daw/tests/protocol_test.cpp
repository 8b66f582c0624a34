#include "kt_daw/adapter.hpp"
#include "kt_daw/protocol.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace kt_daw {
namespace {

TEST(Protocol, RefusesMalformedMessages) {
    const char* refused[] = {
        R"({"type":"Hello","daw":"live"})",             // type is case-sensitive
        R"({"daw":"live"})",                            // no type
        R"({"type":"hello","type":"hello","daw":"x"})", // repeated type
        R"({"type":"ping"})",                           // unknown kind
        R"({"type":"hello"})",                          // daw is required
        R"({"type":"hello","daw":"live","version":null})",
        R"({"type":"state","sig":[3]})",
        R"({"type":"state","sig":[3,4,5]})",
        R"({"type":"state","sig":[3,256]})",
        R"({"type":"state","selected":-1})",
        R"({"type":"state","selected":4294967296})",
        R"({"type":"state","tracks":[{"name":"a"}]})", // a track needs its index
        R"({"type":"state","tracks":[{"index":2.0}]})",
        R"({"type":"state","tracks":[{"index":1},{"index":1,"color":-1}]})",
        R"({"type":"state","tempo":"120"})",
        R"({"type":"state","tempo":120,"tempo":121})",
        R"({"type":"state"} x)",
        R"([{"type":"state"}])",
        "not json",
        "",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(deserialize_incoming(text)) << text;
        EXPECT_FALSE(DawAdapter::handle_line(text)) << text;
    }
}

TEST(Protocol, HelloNamesAndCapabilities) {
    struct Case {
        const char* text;
        DawKind kind;
        DawCaps caps;
    };
    const DawCaps none{};
    DawCaps transport_only{};
    transport_only.transport = true;
    const DawCaps all{true, true, true, true, true, true, true};
    const Case cases[] = {
        {R"({"type":"hello","daw":"bitwig"})", DawKind::Bitwig, none},
        {R"({"type":"hello","daw":"ABLETON"})", DawKind::AbletonLive, none},
        {R"({"type":"hello","daw":"Ableton Live"})", DawKind::Other, none},
        {R"({"type":"hello","daw":"fl"})", DawKind::FlStudio, none},
        {R"({"type":"hello","daw":"FL_Studio"})", DawKind::FlStudio, none},
        {R"({"type":"hello","daw":" live"})", DawKind::Other, none},
        {R"({"type":"hello","daw":""})", DawKind::Other, none},
        {R"({"type":"hello","daw":"live","caps":["transport","mixer"]})", DawKind::AbletonLive,
         none},
        {R"({"type":"hello","daw":"live","caps":{"transport":1}})", DawKind::AbletonLive, none},
        {R"({"type":"hello","daw":"live","caps":null})", DawKind::AbletonLive, none},
        {R"({"type":"hello","daw":"live","caps":{"transport":true,"mixer":false,"x":[]}})",
         DawKind::AbletonLive, transport_only},
        {R"({"caps":{"transport":true,"tempo":true,"tracks":true,"mixer":true,)"
         R"("device_params":true,"insert_file":true,"open_plugin_editor":true},)"
         R"("type":"hello","daw":"bitwig"})",
         DawKind::Bitwig, all},
    };
    for (const Case& c : cases) {
        auto ev = DawAdapter::handle_line(c.text);
        ASSERT_TRUE(ev) << c.text;
        const auto& hello = std::get<event::Hello>(*ev);
        EXPECT_EQ(hello.kind, c.kind) << c.text;
        EXPECT_EQ(hello.caps, c.caps) << c.text;
        EXPECT_EQ(hello.version, "") << c.text;
    }
}

TEST(Protocol, StateDefaultsAndNormalisation) {
    auto bare = DawAdapter::handle_line(R"({"type":"state"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<event::State>(*bare).state, DawState{});

    const std::string long_name(70, 'n');
    const std::string text = R"({"type":"state","playing":true,"tempo":1500,"beats":-2,)"
                             R"("sig":[0,0],"selected":null,"Tempo":5,"extra":{"a":[1]},)"
                             R"("tracks":[{"index":3,"name":")" +
                             long_name +
                             R"(","volume":1.2,"pan":-3,"color":4294967295,"armed":true},)"
                             R"({"index":0,"name":"é€😀","volume":1}]})";
    auto ev = DawAdapter::handle_line(text);
    ASSERT_TRUE(ev);
    const DawState& s = std::get<event::State>(*ev).state;
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.tempo, 999.0);
    EXPECT_EQ(s.beats, -2.0);
    EXPECT_EQ(s.sig_numerator, 0);
    EXPECT_EQ(s.sig_denominator, 0);
    EXPECT_FALSE(s.selected);
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_EQ(s.tracks[0].index, 3u);
    EXPECT_EQ(s.tracks[0].name, std::string(64, 'n'));
    EXPECT_EQ(s.tracks[0].volume, 1.0f);
    EXPECT_EQ(s.tracks[0].pan, -1.0f);
    EXPECT_EQ(s.tracks[0].color, 4294967295u);
    EXPECT_TRUE(s.tracks[0].armed);
    EXPECT_EQ(s.tracks[1].name, "é€😀");
    EXPECT_EQ(s.tracks[1].volume, 1.0f);

    struct TempoCase {
        const char* text;
        double tempo;
        std::uint8_t num, den;
        std::optional<std::uint32_t> selected;
    };
    const TempoCase tempos[] = {
        {R"({"type":"state","tempo":-5})", 0, 4, 4, std::nullopt},
        {R"({"type":"state","tempo":1e308,"sig":[7,8]})", 999, 7, 8, std::nullopt},
        {R"({"type":"state","tempo":120.5,"sig":null,"selected":4294967295})", 120.5, 4, 4,
         4294967295u},
    };
    for (const TempoCase& c : tempos) {
        auto e = DawAdapter::handle_line(c.text);
        ASSERT_TRUE(e) << c.text;
        const DawState& st = std::get<event::State>(*e).state;
        EXPECT_EQ(st.tempo, c.tempo) << c.text;
        EXPECT_EQ(st.sig_numerator, c.num) << c.text;
        EXPECT_EQ(st.sig_denominator, c.den) << c.text;
        EXPECT_EQ(st.selected, c.selected) << c.text;
    }
}

TEST(Protocol, NamesCutBetweenScalarValuesNotBytes) {
    // 65 two-byte characters: the cut falls after the 64th character, at byte 128.
    std::string name;
    for (int i = 0; i < 65; ++i) {
        name += "é";
    }
    auto ev = DawAdapter::handle_line(R"({"type":"state","tracks":[{"index":0,"name":")" + name +
                                      R"("}]})");
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<event::State>(*ev).state.tracks[0].name, name.substr(0, 128));
}

TEST(Protocol, EncodesCommands) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        DawCommand command;
        const char* json;
    };
    const Case cases[] = {
        {cmd::Play{}, R"({"cmd":"play"})"},
        {cmd::Stop{}, R"({"cmd":"stop"})"},
        {cmd::TogglePlay{}, R"({"cmd":"toggle_play"})"},
        {cmd::Record{}, R"({"cmd":"record"})"},
        {cmd::SetTempo{120}, R"({"cmd":"set_tempo","value":120.0})"},
        {cmd::SetTempo{10}, R"({"cmd":"set_tempo","value":20.0})"},
        {cmd::SetTempo{5000}, R"({"cmd":"set_tempo","value":999.0})"},
        {cmd::SetTempo{nan}, R"({"cmd":"set_tempo","value":null})"},
        {cmd::SetPosition{-3}, R"({"cmd":"set_position","value":0.0})"},
        {cmd::SetPosition{nan}, R"({"cmd":"set_position","value":0.0})"},
        {cmd::SetPosition{inf}, R"({"cmd":"set_position","value":null})"},
        {cmd::SetPosition{16.25}, R"({"cmd":"set_position","value":16.25})"},
        {cmd::ToggleLoop{}, R"({"cmd":"toggle_loop"})"},
        {cmd::SelectTrack{7}, R"({"cmd":"select_track","track":7})"},
        {cmd::SetVolume{2, 0.8f}, R"({"cmd":"set_volume","track":2,"value":0.800000011920929})"},
        {cmd::SetVolume{2, 1.5f}, R"({"cmd":"set_volume","track":2,"value":1.0})"},
        {cmd::SetVolume{2, -1.0f}, R"({"cmd":"set_volume","track":2,"value":0.0})"},
        {cmd::SetPan{0, -2.0f}, R"({"cmd":"set_pan","track":0,"value":-1.0})"},
        {cmd::SetPan{0, static_cast<float>(nan)}, R"({"cmd":"set_pan","track":0,"value":null})"},
        {cmd::SetMute{1, true}, R"({"cmd":"set_mute","track":1,"value":true})"},
        {cmd::SetSolo{1, false}, R"({"cmd":"set_solo","track":1,"value":false})"},
        {cmd::SetArm{4294967295u, true}, R"({"cmd":"set_arm","track":4294967295,"value":true})"},
        {cmd::Undo{}, R"({"cmd":"undo"})"},
        {cmd::Redo{}, R"({"cmd":"redo"})"},
        {cmd::Save{}, R"({"cmd":"save"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json(c.command), c.json);
    }
}

TEST(Protocol, InsertFilePathIsEscapedAndValidUtf8) {
    EXPECT_EQ(insert_file_json(R"(C:\a "b".wav)"),
              R"({"cmd":"insert_file","path":"C:\\a \"b\".wav"})");
    EXPECT_EQ(insert_file_json("/tmp/\xff\x01.wav"),
              "{\"cmd\":\"insert_file\",\"path\":\"/tmp/\xEF\xBF\xBD\\u0001.wav\"}");
}

} // namespace
} // namespace kt_daw
