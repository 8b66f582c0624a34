#pragma once
// Our side of the media interop tests, on a loopback UDP socket and the real clock: it sends an
// H.264 clip made by ffmpeg (looped, 30 frames a second) and Opus made by the audio engine's
// encoder (a tone, 10 ms frames unless asked otherwise) on the lines it is given, and decodes
// whatever media arrives with the video engine's and the audio engine's decoders.

#include "annex_b_clip.hpp"
#include "child.hpp"
#include "kt_webrtc/rtc.hpp"
#include "tools.hpp"
#include "udp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <kt_audio/opus_codec.hpp>
#include <kt_video/decoder.hpp>
#include <string>

namespace {

using namespace kt_webrtc;
using namespace std::chrono_literals;

// One second of 320x240 test pattern, constrained baseline as browsers negotiate it, with an IDR
// and its parameter sets at the start so that the clip can loop and restart on a keyframe
// request.
[[maybe_unused]] std::vector<std::vector<uint8_t>> h264_clip(const std::filesystem::path& dir) {
    auto file = dir / "clip.h264";
    auto made =
        run_tool({"ffmpeg",       "-v",          "error",      "-y",
                  "-f",           "lavfi",       "-i",         "testsrc2=size=320x240:rate=30",
                  "-frames:v",    "30",          "-pix_fmt",   "yuv420p",
                  "-c:v",         "libx264",     "-profile:v", "baseline",
                  "-level",       "3.1",         "-preset",    "ultrafast",
                  "-tune",        "zerolatency", "-g",         "30",
                  "-bf",          "0",           "-threads",   "1",
                  "-x264-params", "aud=1",       "-f",         "h264",
                  file.string()});
    if (!made.ok) {
        ADD_FAILURE() << made.output;
        return {};
    }
    return access_units(read_file(file), false);
}

// Reads the offer a peer prints, answers it as `rtc` and writes the answer back; the offer's text
// is kept for failure messages. An error text, empty on success.
[[maybe_unused]] std::string answer_peers_offer(Rtc& rtc, ChildProcess& child,
                                                std::optional<SdpOffer>& offer,
                                                std::string& offer_text) {
    auto text = read_block(child, std::chrono::seconds(40));
    if (!text) {
        return "no offer";
    }
    offer_text = *text;
    if (text->starts_with("error")) {
        return *text;
    }
    auto parsed = SdpOffer::parse(*text);
    if (!parsed) {
        return parsed.error().detail + "\n" + *text;
    }
    auto answer = rtc.sdp().accept_offer(*parsed);
    if (!answer) {
        return answer.error().detail + "\n" + *text;
    }
    write_block(child, answer->to_sdp_string());
    offer = std::move(*parsed);
    return "";
}

std::optional<uint8_t> first_payload(const Rtc& rtc, const Mid& mid, rtp::Codec codec) {
    for (const auto& p : rtc.media(mid).payloads()) {
        if (p.codec == codec) {
            return p.pt;
        }
    }
    return std::nullopt;
}

// The transport's stack settings that matter for media.
RtcConfig media_config() {
    RtcConfig c;
    c.stats_interval = 1s;
    c.reorder_audio_packets = 3;
    c.reorder_video_packets = 120;
    c.send_buffer_audio_packets = 200;
    c.send_buffer_video_packets = 4000;
    c.sctp_max_buffered = 4 * 1024 * 1024;
    return c;
}

struct MediaPeer {
    MediaPeer(Rtc& r, Udp& u) : rtc(r), udp(u) {}
    Rtc& rtc;
    Udp& udp;
    std::vector<std::string> problems;
    bool dtls = false;
    uint64_t keyframe_requests = 0;

    // Sending: starts once DTLS has keyed SRTP.
    struct Out {
        Mid mid;
        uint8_t pt = 0;
    };
    std::optional<Out> video_out, audio_out;
    std::vector<std::vector<uint8_t>> clip;
    size_t next_unit = 0;
    uint64_t video_time = 0;
    uint64_t units_sent = 0;
    uint64_t units_to_send = UINT64_MAX;
    uint64_t opus_sent = 0;
    std::optional<kt_audio::OpusEncoder> encoder;
    double phase = 0;
    Instant next_video{}, next_audio{};
    // When set, every video unit is padded with filler data up to this many bytes, so that the
    // rate written can follow a target however small the clip's own units are.
    size_t video_unit_bytes = 0;
    // The latest transport-wide estimate the stack reported, and how many it reported.
    std::optional<double> estimate;
    uint64_t estimates = 0;

    // Receiving.
    std::optional<kt_video::VideoDecoder> video_decoder;
    std::optional<kt_audio::OpusStreamDecoder> audio_decoder;
    uint64_t units_received = 0, unit_errors = 0, keyframe_units = 0;
    uint64_t opus_received = 0, opus_decoded = 0;
    std::vector<kt_audio::DecodedChunk> chunks;
    // Sees every H.264 access unit that arrives, before it is decoded.
    std::function<void(std::span<const uint8_t>)> on_unit;

    // Sends on `mid` with its first payload type of `codec`; false when the line has none.
    bool send_video(const Mid& mid, std::vector<std::vector<uint8_t>> units) {
        auto pt = first_payload(rtc, mid, rtp::Codec::H264);
        if (!pt || units.empty()) {
            return false;
        }
        video_out = Out{mid, *pt};
        clip = std::move(units);
        return true;
    }
    bool send_audio(const Mid& mid, uint64_t frame_size = 480) {
        auto pt = first_payload(rtc, mid, rtp::Codec::Opus);
        auto e = kt_audio::OpusEncoder::create(64000);
        if (!pt || !e) {
            return false;
        }
        audio_out = Out{mid, *pt};
        encoder.emplace(std::move(*e));
        encoder->set_frame_size(frame_size);
        return true;
    }

    // Runs the timers, writes the media that is due and sends what the stack has; returns how
    // long to wait for input.
    std::chrono::milliseconds step() {
        auto now = std::chrono::steady_clock::now();
        rtc.handle_timeout(now);
        if (dtls) {
            write_due(now);
        }
        Instant next = std::min(now + 100ms,
                                send_output(rtc, udp, problems, [&](Event& ev) { on_event(ev); }));
        if (dtls && video_out) {
            next = std::min(next, next_video);
        }
        if (dtls && audio_out) {
            next = std::min(next, next_audio);
        }
        return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - now), 0ms,
                          100ms);
    }

    void write_due(Instant now) {
        if (video_out && units_sent < units_to_send && now >= next_video) {
            if (next_video == Instant{}) {
                next_video = now;
            }
            auto unit = padded(clip[next_unit]);
            next_unit = (next_unit + 1) % clip.size();
            auto r = rtc.media(video_out->mid).write(video_out->pt, now, video_time, unit);
            if (!r) {
                problems.push_back("video write: " + r.error().display());
            }
            video_time += 3000;
            ++units_sent;
            next_video += std::chrono::microseconds(33333);
        }
        while (audio_out && now >= next_audio) {
            if (next_audio == Instant{}) {
                next_audio = now;
            }
            std::array<float, 960> tone{}; // 10 ms of a 440 Hz tone, both channels
            for (size_t i = 0; i < tone.size(); i += 2) {
                tone[i] = tone[i + 1] = 0.25f * static_cast<float>(std::sin(phase));
                phase += 2 * M_PI * 440 / 48000;
            }
            encoder->encode(tone, [&](uint64_t position, std::span<const uint8_t> packet) {
                auto r = rtc.media(audio_out->mid).write(audio_out->pt, now, position, packet);
                if (!r) {
                    problems.push_back("audio write: " + r.error().display());
                }
                ++opus_sent;
            });
            next_audio += 10ms;
        }
    }

    // A filler-data NAL unit (type 12) after the picture: decoders skip it, the path carries it.
    std::vector<uint8_t> padded(const std::vector<uint8_t>& unit) const {
        constexpr size_t kFillerOverhead = 6; // start code, NAL header, trailing bits
        if (video_unit_bytes < unit.size() + kFillerOverhead) {
            return unit;
        }
        std::vector<uint8_t> out;
        out.reserve(video_unit_bytes);
        out.insert(out.end(), unit.begin(), unit.end());
        out.insert(out.end(), {0, 0, 0, 1, 0x0c});
        out.resize(video_unit_bytes - 1, 0xff);
        out.push_back(0x80);
        return out;
    }

    void on_event(Event& ev) {
        if (auto* b = std::get_if<event::BandwidthEstimate>(&ev)) {
            estimate = b->bps;
            ++estimates;
        } else if (std::holds_alternative<event::DtlsConnected>(ev)) {
            dtls = true;
        } else if (std::holds_alternative<event::KeyframeRequest>(ev)) {
            // The clip starts with an IDR and its parameter sets.
            ++keyframe_requests;
            next_unit = 0;
        } else if (auto* m = std::get_if<event::MediaData>(&ev)) {
            on_media(*m);
        }
    }

    void on_media(const event::MediaData& m) {
        auto payloads = rtc.media(m.mid).payloads();
        auto p = std::ranges::find(payloads, m.pt, &rtp::PayloadConfig::pt);
        if (p == payloads.end()) {
            problems.push_back("media on an unknown payload type");
            return;
        }
        if (p->codec == rtp::Codec::Opus) {
            on_opus(m);
            return;
        }
        if (p->codec != rtp::Codec::H264) {
            problems.push_back("video in a codec we did not ask for");
            return;
        }
        ++units_received;
        if (on_unit) {
            on_unit(*m.data);
        }
        bool idr = false;
        for (auto nal : rtp::split_annex_b(*m.data)) {
            idr |= (nal[0] & 0x1f) == 5;
        }
        keyframe_units += idr;
        if (!video_decoder) {
            if (!idr) {
                return; // a decoder starts at a keyframe
            }
            auto d = kt_video::open_decoder(kt_video::VideoCodec::H264,
                                            kt_video::DecoderAccel::Software);
            if (!d) {
                problems.push_back("no H.264 decoder");
                return;
            }
            video_decoder.emplace(std::move(*d));
        }
        if (!video_decoder->decode(*m.data, m.time)) {
            ++unit_errors;
        }
    }

    void on_opus(const event::MediaData& m) {
        ++opus_received;
        if (!audio_decoder) {
            auto d = kt_audio::OpusStreamDecoder::create();
            if (!d) {
                problems.push_back("no Opus decoder");
                return;
            }
            audio_decoder.emplace(std::move(*d));
        }
        chunks.clear();
        audio_decoder->decode(m.time, *m.data, chunks);
        // A packet that decodes gives exactly one chunk that is not concealment.
        opus_decoded += std::ranges::count(chunks, false, &kt_audio::DecodedChunk::concealed);
    }

    void receive() { receive_input(rtc, udp); }
};

} // namespace
