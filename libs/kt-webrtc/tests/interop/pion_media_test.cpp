// H.264 and Opus between Go's pion and our Rtc over loopback UDP, both ways. pion answers the
// host's offer and writes what arrives through its own depacketizers: ffprobe decodes its H.264
// file and the audio engine's decoder its Opus packets. Then pion offers H.264 and Opus of its
// own; we decode them while dropping some of its video packets on the way in, so that only our
// NACKs and pion's responder can bring every access unit here whole and in order.

#include "child.hpp"
#include "host_lines.hpp"
#include "media_peer.hpp"
#include "pion_peer.hpp"
#include "temp_dir.hpp"
#include "tools.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

bool have_pion_and_ffprobe() {
    return have_pion() && run_tool({"ffprobe", "-version"}).ok;
}

// Runs our side until `done` holds, the time is up, something goes wrong or the peer ends its
// output (which it does only after "closed"); `receive` takes one waiting datagram.
template <typename Done, typename OnLine, typename Receive>
void run_with_pion_until(MediaPeer& peer, ChildProcess& child, Done done, OnLine on_line,
                         Receive receive) {
    // A run takes a few seconds; the margin is for a machine busy with other tests.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && peer.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        auto wait = peer.step();
        pollfd fds[2] = {{peer.udp.fd, POLLIN, 0}, {child.stdout_fd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) && !take_lines(child, on_line)) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            receive();
        }
    }
}

// Closes pion's input: it closes the connection, its files, and says "closed". The close
// reaches us as the end of DTLS, the one error an orderly close gives.
template <typename OnLine, typename Receive>
void close_in_order(MediaPeer& peer, ChildProcess& child, const bool& closed, OnLine on_line,
                    Receive receive) {
    child.close_stdin();
    do {
        run_with_pion_until(
            peer, child, [&] { return closed; }, on_line, receive);
    } while (!closed && std::erase(peer.problems, "the peer closed the DTLS connection") > 0);
    EXPECT_TRUE(closed);
    std::erase(peer.problems, "the peer closed the DTLS connection");
    EXPECT_TRUE(peer.problems.empty()) << peer.problems.front();
}

// A unit's NAL units without its delimiter and, where `sei` is false, its SEI: pion's file reader
// leaves out SEI and its packetizer delimiters.
std::vector<std::vector<uint8_t>> nal_units(std::span<const uint8_t> unit, bool sei) {
    std::vector<std::vector<uint8_t>> nals;
    for (auto nal : rtp::split_annex_b(unit)) {
        auto type = nal[0] & 0x1f;
        if (type != 9 && (sei || type != 6)) {
            nals.emplace_back(nal.begin(), nal.end());
        }
    }
    return nals;
}

// The unit in Annex B again.
std::vector<uint8_t> annex_b(const std::vector<std::vector<uint8_t>>& nals) {
    std::vector<uint8_t> unit;
    for (const auto& nal : nals) {
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), nal.begin(), nal.end());
    }
    return unit;
}

} // namespace

TEST(PionInterop, PionReceivesOurH264AndOpus) {
    if (!have_pion_and_ffprobe()) {
        GTEST_SKIP() << "Go, golang-github-pion-webrtc.v3-dev or ffmpeg not installed";
    }
    TempDir dir("kt-pion-media");
    auto binary = build_pion_peer(dir);
    ASSERT_TRUE(binary) << binary.error();
    auto clip = h264_clip(dir.path);
    ASSERT_EQ(clip.size(), 30u);
    // pion's file writer starts at a packet that opens with the parameter sets, so the units go
    // without their delimiters.
    for (auto& unit : clip) {
        unit = annex_b(nal_units(unit, true));
    }
    Udp udp;
    Rtc host(media_config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    auto started = start_child({*binary, "receive", dir.path.string()});
    ASSERT_TRUE(started) << started.error();
    auto& pion = *started;
    write_block(pion, offer->offer.to_sdp_string());
    auto text = read_block(pion, 40s);
    ASSERT_TRUE(text);
    ASSERT_FALSE(text->starts_with("error")) << *text;
    ASSERT_EQ(apply_answer(host, std::move(offer->pending), *text), "");

    MediaPeer peer(host, udp);
    ASSERT_TRUE(peer.send_video(lines.video, clip)) << *text;
    ASSERT_TRUE(peer.send_audio(lines.audio, 960)) << *text;
    std::map<std::string, uint64_t> packets; // by mid, as pion counts them
    bool closed = false;
    auto on_line = [&](const std::string& line) {
        std::istringstream in(line);
        std::string what, mid, kind;
        in >> what >> mid >> kind;
        if (what == "packets") {
            in >> packets[mid];
        } else if (line == "closed") {
            closed = true;
        } else {
            peer.problems.push_back(line);
        }
    };
    auto receive = [&] { peer.receive(); };
    // Two seconds of each, then what is in flight arrives before pion closes its files.
    run_with_pion_until(
        peer, pion, [&] { return peer.units_sent >= 60 && peer.opus_sent >= 100; }, on_line,
        receive);
    peer.units_to_send = peer.units_sent;
    peer.audio_out.reset();
    uint64_t opus_sent = peer.opus_sent;
    run_with_pion_until(
        peer, pion,
        [&] {
            return packets[lines.audio] >= opus_sent && packets[lines.video] >= peer.units_sent;
        },
        on_line, receive);
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front() << "\n" << *text;
    close_in_order(peer, pion, closed, on_line, receive);

    // pion's depacketized H.264, decoded by ffmpeg: every unit we sent, as we sent it.
    auto probe = run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                           (dir.path / (lines.video + ".h264")).string()});
    ASSERT_TRUE(probe.ok) << probe.output;
    EXPECT_EQ(probe.output, "320,240," + std::to_string(peer.units_sent) + "\n");

    // pion's Opus packets, decoded by the audio engine's decoder.
    auto records = read_file(dir.path / (lines.audio + ".opus"));
    auto decoder = kt_audio::OpusStreamDecoder::create();
    ASSERT_TRUE(decoder);
    uint64_t received = 0, decoded = 0;
    std::optional<uint32_t> first;
    std::vector<kt_audio::DecodedChunk> chunks;
    for (size_t at = 0; at + 6 <= records.size();) {
        uint32_t ts = uint32_t(records[at]) << 24 | uint32_t(records[at + 1]) << 16 |
                      uint32_t(records[at + 2]) << 8 | records[at + 3];
        size_t length = size_t(records[at + 4]) << 8 | records[at + 5];
        ASSERT_LE(at + 6 + length, records.size());
        first = first.value_or(ts);
        chunks.clear();
        decoder->decode(uint32_t(ts - *first), {records.data() + at + 6, length}, chunks);
        decoded += std::ranges::count(chunks, false, &kt_audio::DecodedChunk::concealed);
        ++received;
        at += 6 + length;
    }
    EXPECT_EQ(received, opus_sent);
    EXPECT_EQ(decoded, received);
}

TEST(PionInterop, WeDecodePionsH264AndOpusWithLostVideoRepairedByNack) {
    if (!have_pion_and_ffprobe()) {
        GTEST_SKIP() << "Go, golang-github-pion-webrtc.v3-dev or ffmpeg not installed";
    }
    TempDir dir("kt-pion-media");
    auto binary = build_pion_peer(dir);
    ASSERT_TRUE(binary) << binary.error();
    auto clip = h264_clip(dir.path); // also leaves clip.h264 for pion
    ASSERT_EQ(clip.size(), 30u);
    // One second of a tone from the audio engine's encoder, 20 ms packets, each with its length.
    auto encoder = kt_audio::OpusEncoder::create(64000);
    ASSERT_TRUE(encoder);
    encoder->set_frame_size(960);
    {
        std::ofstream out(dir.path / "tone.opus", std::ios::binary);
        double phase = 0;
        for (int frame = 0; frame < 50; ++frame) {
            std::array<float, 1920> tone{};
            for (size_t i = 0; i < tone.size(); i += 2) {
                tone[i] = tone[i + 1] = 0.25f * static_cast<float>(std::sin(phase));
                phase += 2 * M_PI * 440 / 48000;
            }
            encoder->encode(tone, [&](uint64_t, std::span<const uint8_t> packet) {
                out.put(static_cast<char>(packet.size() >> 8));
                out.put(static_cast<char>(packet.size() & 0xff));
                out.write(reinterpret_cast<const char*>(packet.data()),
                          static_cast<std::streamsize>(packet.size()));
            });
        }
    }
    auto started = start_child(
        {*binary, "send", (dir.path / "clip.h264").string(), (dir.path / "tone.opus").string()});
    ASSERT_TRUE(started) << started.error();
    auto& pion = *started;
    Udp udp;
    Rtc guest(media_config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(guest.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    std::optional<SdpOffer> offer;
    std::string offer_text;
    ASSERT_EQ(answer_peers_offer(guest, pion, offer, offer_text), "");
    auto video =
        std::ranges::find(offer->description.media, MediaKind::Video, &sdp::MediaSection::kind);
    ASSERT_NE(video, offer->description.media.end());
    auto video_pt = first_payload(guest, video->mid, rtp::Codec::H264);
    ASSERT_TRUE(video_pt) << offer_text;
    // A lost packet is waited for until its retransmission comes: on a busy machine pion's
    // answer to a NACK can take longer than a session's own wait, which would skip the unit.
    ASSERT_TRUE(guest.media(video->mid).set_loss_wait(30s));
    ASSERT_TRUE(guest.media(video->mid).set_reorder_packets(4000));

    MediaPeer peer(guest, udp);
    // Each unit that arrives must be the clip's next one, NAL for NAL.
    std::vector<std::vector<std::vector<uint8_t>>> expected;
    for (const auto& unit : clip) {
        expected.push_back(nal_units(unit, false));
    }
    std::optional<size_t> next_unit;
    uint64_t in_order = 0;
    peer.on_unit = [&](std::span<const uint8_t> unit) {
        auto nals = nal_units(unit, false);
        if (!next_unit) {
            auto at = std::ranges::find(expected, nals);
            next_unit = at == expected.end() ? 0 : size_t(at - expected.begin());
        }
        if (nals == expected[*next_unit]) {
            ++in_order;
        } else {
            peer.problems.push_back("access unit " + std::to_string(in_order) +
                                    " is not the clip's next one");
        }
        next_unit = (*next_unit + 1) % expected.size();
    };
    // Every 16th video packet is lost the first time it comes (SRTP leaves the RTP header in
    // the clear); its retransmission, with the same sequence number, passes. The stream's very
    // first packet is never lost: no receiver can know of a packet before the first it sees.
    std::set<uint16_t> dropped;
    bool video_seen = false;
    auto receive = [&] {
        std::array<uint8_t, 2048> buf{};
        auto [src, n] = udp.recv(buf);
        bool rtp = n >= 12 && (buf[0] >> 6) == 2 && (buf[1] & 0x7f) == *video_pt;
        uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
        if (rtp && video_seen && seq % 16 == 5 && dropped.insert(seq).second) {
            return;
        }
        video_seen = video_seen || rtp;
        if (n > 0) {
            (void)guest.handle_input({src, udp.local, std::span<const uint8_t>(buf.data(), n),
                                      std::chrono::steady_clock::now()});
        }
    };
    uint64_t nacked = 0;
    bool closed = false;
    auto on_line = [&](const std::string& line) {
        if (line.starts_with("nacked ")) {
            nacked = std::stoull(line.substr(7));
        } else if (line == "closed") {
            closed = true;
        } else if (line != "ok") {
            peer.problems.push_back(line);
        }
    };
    run_with_pion_until(
        peer, pion,
        [&] {
            return peer.video_decoder && peer.video_decoder->frames_decoded() >= 60 &&
                   peer.opus_decoded >= 50;
        },
        on_line, receive);
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front() << "\n" << offer_text;
    close_in_order(peer, pion, closed, on_line, receive);
    SCOPED_TRACE(::testing::Message()
                 << "video units " << peer.units_received << " (keyframes " << peer.keyframe_units
                 << ", errors " << peer.unit_errors << ", in order " << in_order
                 << "), packets dropped " << dropped.size() << ", pion NACKed " << nacked
                 << ", Opus packets " << peer.opus_received << " (decoded " << peer.opus_decoded
                 << ")\n"
                 << offer_text);
    ASSERT_TRUE(peer.video_decoder);
    EXPECT_GE(dropped.size(), 5u);
    EXPECT_GE(nacked, dropped.size() - 2); // the last drops may be asked for after the close
    EXPECT_EQ(in_order, peer.units_received);
    EXPECT_EQ(peer.unit_errors, 0u);
    EXPECT_GE(peer.video_decoder->frames_decoded(), 60u);
    EXPECT_GE(peer.opus_decoded, 50u);
    EXPECT_EQ(peer.opus_decoded, peer.opus_received);
}
