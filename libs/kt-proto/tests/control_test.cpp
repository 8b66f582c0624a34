/*
 * Checks the control-message codec from three sides: the field layout of the variant, exact bytes
 * for chosen messages, and the behaviour of encoding and decoding on filled, damaged, truncated
 * and oversized input. A message goes out as its variant index in varint form, followed by its
 * fields in declared order, so a position in the variant list is part of the wire format. Layout
 * tests compare text tables and byte tests compare hex strings, while the round trips take their
 * values from Filler and need no table. Each test builds its own data, so they can run in any
 * order.
 */
#include "alloc_probe.hpp"
#include "kt_proto/control.hpp"
#include "kt_proto/text.hpp"
#include "wire_fill.hpp"

#include <gtest/gtest.h>

namespace kt_proto_test {
namespace {

// The wire layout of every variant, transcribed from the message table: the field list that
// drives the codec must match it name by name and width by width.
TEST(ControlMessage, VariantsAndFieldsInWireOrder) {
    // Row position matters as much as row content, because the row number is the index sent on the
    // wire: Bye is row 2 and starts with 02, Capabilities is row 55 and starts with 37 hex. A row
    // inserted in the middle would shift the index of every row after it and change bytes that the
    // tests below spell out.
    const std::pair<std::string, std::string> want[] = {
        {"Hello", "protocol u16, name String, version String"},
        {"Welcome", "guest u32, host_name String, control bool, files bool, midi bool, "
                    "download bool, daw option<DawInfo>"},
        {"Bye", "reason String"},
        {"Ping", "value u64"},
        {"Pong", "value u64"},
        {"Permissions", "control bool, files bool, midi bool, download bool"},
        {"RequestControl", ""},
        {"ReleaseControl", ""},
        {"ControlState", "holder option<u32>, host_override bool"},
        {"Button", "button enum5, down bool, x u16, y u16"},
        {"Wheel", "dx i16, dy i16"},
        {"Key", "key KeyEvent"},
        {"ReleaseAll", ""},
        {"StreamInfo", "w u32, h u32, fps u32, codec enum3, layout enum2, display u32, "
                       "region option<Rect16>"},
        {"DisplayList", "displays list<DisplayEntry>"},
        {"SelectDisplay", "display u32"},
        {"RequestKeyframes", ""},
        {"SetQuality", "preset enum3"},
        {"ZoomRegion", "region option<Rect16>"},
        {"CursorShape", "id u64, w u16, h u16, hot_x u16, hot_y u16, pixels bytes"},
        {"AudioFormat", "kind variant2, rate u32, channels u8"},
        {"WindowList", "windows list<WindowEntry>"},
        {"FocusWindow", "window u64"},
        {"DawCaps", "transport bool, tempo bool, tracks bool, mixer bool, device_params bool, "
                    "insert_file bool, open_plugin_editor bool"},
        {"DawState", "playing bool, recording bool, tempo f64, beats f64, sig_num u8, "
                     "sig_den u8, loop_enabled bool, tracks list<TrackEntry>, "
                     "selected option<u32>"},
        {"DawAction", "command variant16"},
        {"FileOffer", "offer FileOfferRecord"},
        {"FileAccept", "id u64, offset u64"},
        {"FileFailed", "id u64, reason String"},
        {"FileDone", "id u64, already_present bool"},
        {"FileCancel", "id u64"},
        {"DropFile", "id u64, x u16, y u16"},
        {"InsertFile", "id u64"},
        {"ReservedFileOffer", "offer FileOfferRecord"},
        {"ReservedFileId", "id u64"},
        {"ReceiverReport", "rtt_ms f32, loss_pct f32, jitter_ms f32, video_kbps u32, "
                           "audio_kbps u32, fps f32, relayed bool, audio_buffer_ms f32, "
                           "audio_underruns u32, decode_ms f32"},
        {"HostNotice", "level enum3, text String"},
        {"ControlPolicy", "auto_grant bool"},
        {"GuestNames", "names list<GuestName>"},
        {"GuestCursors", "shown bool"},
        {"GuestPointers", "pointers list<GuestPointer>"},
        {"ProbeFlag", "value bool"},
        {"DawView", "daw_only bool, daw_visible bool"},
        {"DisplayLayout", "displays list<DisplayLayoutEntry>"},
        {"WatchDisplays", "displays list<u32>, focus u32"},
        {"DisplayAvailability", "live list<u32>, unavailable list<u32>"},
        {"ButtonOn", "display u32, button enum5, down bool, x u16, y u16"},
        {"DropFileOn", "id u64, display u32, x u16, y u16"},
        {"RequestKeyframe", "display u32"},
        {"GuestPointersOn", "pointers list<GuestPointerOn>"},
        {"SoundRequest", "mode enum2"},
        {"SoundState", "asked enum2, granted enum2, refusal option<enum2>"},
        {"SoundCaps", "first bool, second bool"},
        {"MidiTiming", "mode enum2"},
        {"MidiTimingReport", "mode option<enum2>, delay_ms f32, events u64, late u64, "
                             "late_p99_ms f32, host_audio_ms f32"},
        {"Capabilities", "bits u32"},
        {"FramesLost", "display u32, frame u32"},
        {"ProbeValue", "value u32"},
        {"ViewSize", "display u32, w u32, h u32"},
        {"CursorHint", "display u32, value u32, extra u32"},
    };
    // The index sequence is taken from the variant itself, so an alternative added there without a
    // row in the table makes the sizes differ.
    const auto got = layouts<ControlMessage::Variant>(
        std::make_index_sequence<std::variant_size_v<ControlMessage::Variant>>{});
    // This has to stop the test: the loop indexes want by positions in got, and a longer got would
    // run past the end of the table.
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "index " << i;
    }
}

TEST(ControlMessage, NestedRecordsInWireOrder) {
    // The table above gives nested records by type name alone, as in region option<Rect16>, so
    // their fields are spelled out here. Names are compared as well as widths, because swapping
    // two fields of equal width, such as x and y, would leave the number and form of the bytes
    // unchanged.
    const std::pair<std::string, std::string> rows[] = {
        {layout_text<Rect16>(), "x u16, y u16, w u16, h u16"},
        {layout_text<DawInfo>(), "kind enum4, name String, link bool, flag bool"},
        {layout_text<DisplayEntry>(), "index u32, name String, w u32, h u32, primary bool"},
        {layout_text<DisplayLayoutEntry>(),
         "index u32, name String, w u32, h u32, x i32, y i32, primary bool, has_daw bool"},
        {layout_text<WindowEntry>(),
         "window u64, title String, process String, kind enum3, rect Rect16, display u32"},
        {layout_text<TrackEntry>(), "index u32, name String, color u32, volume f32, pan f32, "
                                    "mute bool, solo bool, armed bool"},
        {layout_text<FileOfferRecord>(),
         "id u64, name String, size u64, digest String, folder String"},
        {layout_text<GuestName>(), "guest u32, name String"},
        {layout_text<GuestPointer>(), "guest u32, x u16, y u16, active bool"},
        {layout_text<GuestPointerOn>(), "guest u32, display u32, x u16, y u16, active bool"},
        {layout_text<KeyEvent>(), "vk u16, scancode u16, extended bool, down bool"},
        {layout_text<MidiLanePacket>(), "t_us u64, bytes bytes"},
        {layout_text<audio_stream_kind::Opus>(), "bitrate u32"},
        {layout_text<daw_command::SetVolume>(), "track u32, value f32"},
        {layout_text<daw_command::SetMute>(), "track u32, value bool"},
        {layout_text<daw_command::SetTempo>(), "value f64"},
    };
    for (const auto& [got, want] : rows) {
        EXPECT_EQ(got, want);
    }
    // Three places have to agree on 16: this size, variant16 in the DawAction row above, and the
    // refusal of command 16 (bytes 19 10) below.
    EXPECT_EQ(std::variant_size_v<DawCommand>, 16u);
    // The text name of a command is separate from its wire index, so the byte tests would not
    // notice a changed name.
    EXPECT_EQ(bridge_command(daw_command::SetPosition{}), "set_position");
    EXPECT_EQ(bridge_command(daw_command::ToggleLoop{}), "toggle_loop");
    EXPECT_EQ(bridge_command(daw_command::Save{}), "save");
}

TEST(ControlMessage, ByteForms) {
    struct Row {
        ControlMessage message;
        const char* bytes;
    };
    // Literal bytes catch what a round trip can't: a change made alike in encoder and decoder.
    // FramesLost{1, 300} is index 38, display 01, then 300 as AC 02: its low seven bits 2C with
    // the continuation bit set, then 2 for the rest. Wheel{-1, 1} is zigzagged to 01 02. An option
    // puts tag 00 or 01 before its value, and in the Opus row the kind index and bitrate come
    // before rate and channels.
    const Row rows[] = {
        {cm::RequestControl{}, "06"},
        {cm::ReleaseAll{}, "0C"},
        {cm::RequestKeyframes{}, "10"},
        {cm::Hello{2, "a", "1"}, "00 02 01 61 01 31"},
        {cm::Bye{"left"}, "02 04 6C 65 66 74"},
        {cm::Capabilities{31}, "37 1F"},
        {cm::SoundCaps{true, true}, "34 01 01"},
        {cm::Wheel{-1, 1}, "0A 01 02"},
        {cm::ControlState{std::nullopt, false}, "08 00 00"},
        {cm::ControlState{5, false}, "08 01 05 00"},
        {cm::RequestKeyframe{3}, "30 03"},
        {cm::FramesLost{1, 300}, "38 01 AC 02"},
        {cm::SoundState{SoundMode::Lossless, SoundMode::Standard, LosslessRefusal::Vido},
         "33 01 00 01 01"},
        {cm::DawAction{daw_command::SetVolume{2, 1.0f}}, "19 08 02 00 00 80 3F"},
        {cm::AudioFormat{audio_stream_kind::Opus{510000}, 48000, 2}, "14 00 B0 90 1F 80 F7 02 02"},
    };
    for (const auto& row : rows) {
        // Each direction is held to the table on its own, so a failure tells whether the encoder
        // or the decoder departed from it.
        EXPECT_EQ(hex(encode_control_message(row.message)), row.bytes) << text(row.message);
        EXPECT_EQ(decode_control_message(unhex(row.bytes)), row.message) << row.bytes;
    }
}

TEST(ControlMessage, RefusedMessages) {
    struct Row {
        const char* what;
        const char* bytes;
        WireError want;
    };
    // Each non-empty row is well formed up to the field it names, so the error has to come from
    // there. Window kind 3 reads one entry with window 1, two empty strings and then kind 03; the
    // input ends at that byte, yet the kind is refused before the absent rect is reached. Index 60
    // is the first one after the last variant, 59. The overlong index carries 10 hex in its fifth
    // byte, which would set bit 32 of a 32-bit number.
    const Row rows[] = {
        {"index 60", "3C", WireError::BadValue},
        {"empty", "", WireError::UnexpectedEnd},
        {"overlong index", "80 80 80 80 10", WireError::BadVarint},
        {"permission flag 02", "05 01 02 00 00", WireError::BadBool},
        {"holder tag 02", "08 02 00", WireError::BadOption},
        {"sound mode 2", "32 02", WireError::BadValue},
        {"quality preset 3", "11 03", WireError::BadValue},
        {"mouse button 5", "09 05 00 00 00", WireError::BadValue},
        {"video codec 3", "0D 01 01 01 03 00 00 00", WireError::BadValue},
        {"stream layout 2", "0D 01 01 01 00 02 00 00", WireError::BadValue},
        {"audio stream kind 2", "14 02 00 00", WireError::BadValue},
        {"window kind 3", "15 01 01 00 00 03", WireError::BadValue},
        {"daw kind 4", "01 01 00 00 00 00 00 01 04 00 00 00", WireError::BadValue},
        {"daw command 16", "19 10", WireError::BadValue},
        {"notice level 3", "24 03 00", WireError::BadValue},
        {"lossless refusal 2", "33 01 00 01 02", WireError::BadValue},
        {"midi timing mode 2", "35 02", WireError::BadValue},
        {"name not utf-8", "00 02 01 FF 00", WireError::BadUtf8},
        {"hello cut short", "00 02 05 61", WireError::UnexpectedEnd},
        {"cursor pixels cut short", "13 01 01 01 00 00 05 00", WireError::UnexpectedEnd},
    };
    for (const auto& row : rows) {
        const auto got = decode_control_message(unhex(row.bytes));
        // Stops before error() is called on a result that holds a value, which would be undefined.
        ASSERT_FALSE(got) << row.what;
        EXPECT_EQ(got.error(), row.want) << row.what;
    }
}

TEST(ControlMessage, TrailingBytesAreIgnored) {
    // RequestControl has no fields, so decoding is complete after 06. In the next input the final
    // 02 could be the index of another Bye, but it stays unread: one call yields one message, and
    // a caller gets no sign that bytes were left over.
    EXPECT_EQ(decode_control_message(unhex("06 FF FF 00")), ControlMessage{cm::RequestControl{}});
    EXPECT_EQ(decode_control_message(unhex("02 04 6C 65 66 74 02")),
              ControlMessage{cm::Bye{"left"}});
}

TEST(ControlMessage, HugeListDeclarationReservesNothing) {
    // A DisplayList declaring a million entries with three bytes left.
    const Bytes input = unhex("0E C0 84 3D 01 02 03");
    // The probe is created after unhex has built the input, so that buffer is not part of what it
    // measures.
    AllocProbe probe;
    EXPECT_EQ(decode_control_message(input).error(), WireError::UnexpectedEnd);
    // Room for a million entries would be far above this bound, so staying below it shows that the
    // declared count alone does not decide how much is allocated.
    EXPECT_LT(probe.largest(), 256u);
}

// Fills variant I, encodes it, decodes it and compares the result. A failed ASSERT returns from
// this one instantiation, so the fold in round_trip_all still goes on to the remaining variants.
template <std::size_t I>
void expect_round_trip() {
    ControlMessage message;
    Filler filler{static_cast<unsigned>(I)};
    filler.fill(message.emplace<I>());
    const Bytes bytes = encode_control_message(message);
    const auto back = decode_control_message(bytes);
    ASSERT_TRUE(back) << I << ": " << back.error().display();
    // Ping and Pong both carry a single u64, so variants of the same shape are told apart by index
    // as well as by value.
    EXPECT_EQ(back->index(), I);
    EXPECT_EQ(*back, message) << text(message);
    // A message with fields must not encode like its default value.
    ControlMessage plain;
    plain.emplace<I>();
    // A variant without fields encodes to its index byte alone, since the indexes are all below
    // 128, and so necessarily equals its default. For the others the inequality shows that Filler
    // changed something; with default values throughout, a field dropped by both encoder and
    // decoder would go unnoticed.
    if (bytes.size() > 1) {
        EXPECT_NE(encode_control_message(plain), bytes) << I;
    }
}

template <std::size_t... I>
void round_trip_all(std::index_sequence<I...>) {
    (expect_round_trip<I>(), ...);
}

TEST(ControlMessage, EveryVariantRoundTripsWithNonDefaultFields) {
    // The range comes from the variant's size, so a newly added alternative is covered without an
    // edit here.
    round_trip_all(std::make_index_sequence<std::variant_size_v<ControlMessage::Variant>>{});
}

TEST(ControlMessage, EveryCutShortMessageIsRefused) {
    // Every prefix of a rich message is refused, never accepted as something else.
    ControlMessage message;
    Filler filler;
    // The number 24 is DawState's place in the variant order; if that order changed, a different
    // message would be cut up here.
    filler.fill(message.emplace<24>()); // DawState with tracks
    const Bytes bytes = encode_control_message(message);
    // Runs from the empty input to one byte short of the whole message, which would decode. Since
    // every field has to be present, even a cut that falls exactly between two fields must end in
    // UnexpectedEnd.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const auto got = decode_control_message(ByteView(bytes).first(n));
        ASSERT_FALSE(got) << n;
        EXPECT_EQ(got.error(), WireError::UnexpectedEnd) << n;
    }
}

TEST(MidiLanePacket, RoundTripAndRefusal) {
    const MidiLanePacket packet{1'000'000, {0x90, 0x3C, 0x7F}};
    const Bytes bytes = encode_midi_lane_packet(packet);
    // No variant index comes first here: C0 84 3D is the time 1,000,000, 03 is the length, and the
    // three bytes follow. The refused input below declares four bytes and holds one.
    EXPECT_EQ(hex(bytes), "C0 84 3D 03 90 3C 7F");
    EXPECT_EQ(decode_midi_lane_packet(bytes), packet);
    EXPECT_EQ(decode_midi_lane_packet(unhex("C0 84 3D 04 90")).error(), WireError::UnexpectedEnd);
}

TEST(GuestNames, LaterPairReplacesEarlierName) {
    // Key 1 appears twice and its later pair wins, so pairs take effect in list order and two
    // entries remain.
    const auto map = map_from_pairs({{1, "Ana"}, {2, "Bo"}, {1, "Ana B."}});
    EXPECT_EQ(map, (std::map<std::uint32_t, std::string>{{1, "Ana B."}, {2, "Bo"}}));
}

} // namespace
} // namespace kt_proto_test

namespace kt_proto_test {
namespace {

TEST(ControlMessage, CopiesMovesAndComparesAcrossVariants) {
    const ControlMessage hello = cm::Hello{2, "Ana", "1.0"};
    const ControlMessage bye = cm::Bye{"left"};
    ControlMessage m = hello; // copy
    EXPECT_EQ(m, hello);
    EXPECT_NE(m, bye);
    // The Hello held in m, strings included, has to give way completely to the Bye, so both the
    // index and the value are checked afterwards.
    m = bye; // copy-assign onto another variant
    EXPECT_EQ(m.index(), 2u);
    EXPECT_EQ(m, bye);
    m = cm::Bye{"version"}; // same variant, other value
    // The index is the same on both sides, so the difference has to be found in the reason field.
    EXPECT_NE(m, bye);
    // From here on m is moved from and is not read again.
    ControlMessage moved = std::move(m);
    EXPECT_EQ(moved, ControlMessage{cm::Bye{"version"}});
    moved = ControlMessage{cm::DisplayList{{DisplayEntry{0, "A", 1, 2, true}}}}; // move-assign
    // The lookup gives null when another variant is held, so this guards the dereference on the
    // next line.
    ASSERT_NE(std::get_if<cm::DisplayList>(&moved), nullptr);
    EXPECT_EQ(std::get_if<cm::DisplayList>(&moved)->displays.size(), 1u);
    moved = hello;
    EXPECT_EQ(moved, hello);
    // The visitor is instantiated for each alternative and reads the name from the one held, so it
    // has to reach Hello and not the DisplayList that moved held before.
    EXPECT_EQ(std::visit([](const auto& a) { return a.kName; }, moved), "Hello");
    EXPECT_TRUE(std::holds_alternative<cm::Hello>(moved));
}

} // namespace
} // namespace kt_proto_test
