// Offers and answers: the pending changes a new offer carries, the answer we make to an offer,
// and what an answer to our offer settles. Every line is bundled on one transport.

#include "rtc_impl.hpp"
#include "rtp/negotiation.hpp"
#include "sdp/codecs.hpp"

// g++ 12 at -O2 and above reports copies of std::optional<uint8_t> and std::variant alternatives
// as maybe-uninitialized (a known false positive of their storage); every value here is set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace kt_webrtc {

namespace {

using sdp::answer_codecs;
using sdp::codecs_for;
using sdp::kUriTwcc;
using sdp::supported_extensions;

constexpr std::string_view kRtpProto = "UDP/TLS/RTP/SAVPF";
constexpr std::string_view kSctpProto = "UDP/DTLS/SCTP";
constexpr std::string_view kSctpFormat = "webrtc-datachannel";

bool sends(Direction d) {
    return d == Direction::SendRecv || d == Direction::SendOnly;
}

// The current form ("UDP/DTLS/SCTP webrtc-datachannel") or the older one ("DTLS/SCTP 5000" with
// a=sctpmap) that some stacks still offer.
bool is_data_channel_section(const sdp::MediaSection& m) {
    bool legacy = std::any_of(m.other.begin(), m.other.end(), [](const std::string& a) {
        return a.starts_with("sctpmap:") && a.find("webrtc-datachannel") != std::string::npos;
    });
    // Searching proto for "DTLS/SCTP" matches both forms, so the format name or the sctpmap line
    // has to show that the section is for data channels.
    return m.kind == MediaKind::Application && m.proto.find("DTLS/SCTP") != std::string::npos &&
           (legacy ||
            std::find(m.formats.begin(), m.formats.end(), kSctpFormat) != m.formats.end());
}

// The answerer takes the DTLS client role unless the offerer already claimed it.
sdp::Setup answer_setup(const sdp::SessionDescription& offer) {
    // Sections with port 0 carry no transport, so their role does not count. One active section
    // settles the role for all, since they share one DTLS connection.
    for (const auto& m : offer.media) {
        if (m.port != 0 && m.setup == sdp::Setup::Active) {
            return sdp::Setup::Passive;
        }
    }
    return sdp::Setup::Active;
}

} // namespace

std::expected<SdpOffer, sdp::SdpError> SdpOffer::parse(std::string_view text) {
    auto d = sdp::SessionDescription::parse(text);
    if (!d) {
        return std::unexpected(d.error());
    }
    return SdpOffer{std::move(*d)};
}

std::expected<SdpAnswer, sdp::SdpError> SdpAnswer::parse(std::string_view text) {
    auto d = sdp::SessionDescription::parse(text);
    if (!d) {
        return std::unexpected(d.error());
    }
    return SdpAnswer{std::move(*d)};
}

// Zero means "no SSRC" in a Line, and section_for and added test for it, so a draw whose low 32
// bits are zero is thrown away.
uint32_t Rtc::Impl::new_ssrc() {
    uint32_t v = 0;
    while (v == 0) {
        v = static_cast<uint32_t>(random.next_u64());
    }
    return v;
}

Line* Rtc::Impl::find(const Mid& mid) {
    for (auto& l : lines) {
        if (l.mid == mid) {
            return &l;
        }
    }
    return nullptr;
}

std::vector<Candidate> Rtc::Impl::signalled_candidates() const {
    std::vector<Candidate> out;
    for (const auto& c : ice.local_candidates()) {
        // Peer-reflexive candidates are discovered during the connectivity checks themselves and
        // are not signalled in SDP.
        if (c.kind != CandidateKind::PeerReflexive) {
            out.push_back(c);
        }
    }
    return out;
}

// Each section gets the same credentials, candidates and fingerprint, because the bundle has one
// transport. The candidate list is marked complete, so local candidates must be added before the
// offer or answer is built; a later one is not in that description.
void Rtc::Impl::fill_transport(sdp::MediaSection& m, sdp::Setup setup) const {
    m.ice_ufrag = ice.local_credentials().ufrag;
    m.ice_pwd = ice.local_credentials().pwd;
    m.candidates = signalled_candidates();
    m.end_of_candidates = true;
    m.fingerprint = config.dtls_fingerprint;
    m.setup = setup;
}

sdp::MediaSection Rtc::Impl::section_for(const Line& l, sdp::Setup setup) const {
    sdp::MediaSection m;
    m.kind = l.kind;
    m.media = std::string(sdp::to_string(l.kind));
    m.proto = std::string(kRtpProto);
    m.mid = l.mid;
    m.direction = l.direction;
    for (const auto& c : l.codecs) {
        m.formats.push_back(std::to_string(c.pt));
    }
    m.codecs = l.codecs;
    m.extensions = l.extensions;
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    fill_transport(m, setup);
    if (sends(l.direction)) {
        m.msid_stream = l.stream_id;
        m.msid_track = l.track_id;
        std::string msid = fmt::format("{} {}", l.stream_id, l.track_id);
        // A sending video line gets an FID group that ties the retransmission stream to its media
        // stream, and four ssrc attributes: cname and msid for both. An audio line has rtx_ssrc 0,
        // so it gets no group and two attributes.
        if (l.rtx_ssrc) {
            m.ssrc_groups.push_back({"FID", {l.ssrc, l.rtx_ssrc}});
        }
        for (uint32_t ssrc : {l.ssrc, l.rtx_ssrc}) {
            if (ssrc) {
                m.ssrcs.push_back({ssrc, "cname", cname});
                m.ssrcs.push_back({ssrc, "msid", msid});
            }
        }
    }
    return m;
}

sdp::MediaSection Rtc::Impl::application_section(const Mid& mid, sdp::Setup setup,
                                                 bool legacy) const {
    sdp::MediaSection m;
    m.kind = MediaKind::Application;
    m.media = "application";
    m.mid = mid;
    if (legacy) {
        m.proto = "DTLS/SCTP";
        m.formats = {std::to_string(kSctpPort)};
        m.other.push_back(fmt::format("sctpmap:{} webrtc-datachannel 65535", kSctpPort));
    } else {
        m.proto = std::string(kSctpProto);
        m.formats = {std::string(kSctpFormat)};
        m.sctp_port = kSctpPort;
    }
    // This announces what we take in: pump sets the association's max_receive from the same config
    // value. If the two drift apart, the peer is told a limit that the association does not use.
    m.max_message_size = static_cast<uint32_t>(config.sctp_max_message);
    fill_transport(m, setup);
    return m;
}

// A refused section still holds its place in the answer, because SDP matches m-lines by position
// and count; accept_answer makes the same demand on the peer. Port 0 is the refusal itself, and no
// fingerprint, DTLS role or candidates are given.
sdp::MediaSection Rtc::Impl::rejected_section(const sdp::MediaSection& offered) const {
    sdp::MediaSection m;
    m.kind = offered.kind;
    m.media = offered.media;
    m.port = 0;
    m.proto = offered.proto;
    m.formats = offered.formats;
    m.mid = offered.mid;
    m.direction = Direction::Inactive;
    m.ice_ufrag = ice.local_credentials().ufrag;
    m.ice_pwd = ice.local_credentials().pwd;
    return m;
}

// Reads the transport from the first section that has a port and whose mid is in used, then stops,
// since the others are bundled on it. If no section qualifies, remote_fingerprint stays as it was;
// when that is empty, ensure_dtls ends the connection with an error.
void Rtc::Impl::take_remote_transport(const sdp::SessionDescription& d,
                                      const std::vector<std::string>& used) {
    for (const auto& m : d.media) {
        if (m.port == 0 || std::find(used.begin(), used.end(), m.mid) == used.end()) {
            continue;
        }
        ice.set_remote_credentials({m.ice_ufrag, m.ice_pwd});
        remote_fingerprint = m.fingerprint;
        for (const auto& c : m.candidates) {
            ice.add_remote_candidate(c);
        }
        return;
    }
}

// Hands a negotiated line to the media session. The event queued here is the one the application
// gets, because poll_media drops the session's own MediaAdded. Call this only when codecs,
// extensions and direction are final, as all of them are read here.
void Rtc::Impl::added(const Line& l) {
    events.push_back(event::MediaAdded{l.mid, l.kind, l.direction});
    auto section = section_for(l, sdp::Setup::Active);
    rtp::BufferSettings buffers{config.reorder_audio_packets, config.reorder_video_packets,
                                config.send_buffer_audio_packets, config.send_buffer_video_packets};
    auto line = rtp::line_config(section, l.direction, buffers);
    if (!line) {
        return;
    }
    line->ssrc = l.ssrc ? std::optional(l.ssrc) : std::nullopt;
    line->rtx_ssrc = l.rtx_ssrc ? std::optional(l.rtx_ssrc) : std::nullopt;
    // Only under an id both sides agreed on: a peer that maps the id to another extension
    // cannot parse packets that carry ours.
    media.set_mid_extension(rtp::mid_extension_id(section));
    // One id for the whole bundle; a line that has no numbers (the real-time lane) leaves it.
    if (auto id = rtp::transport_cc_extension_id(section)) {
        media.set_transport_cc_extension(id);
    }
    media.add_line(std::move(*line));
}

// Only records the line; it stays unoffered until create_offer lists it. The mid comes from a
// counter that create_offer also uses for the data channel section, so the two cannot clash. SSRCs
// are drawn only for a line that sends, with a second one for video retransmission.
Mid Rtc::Sdp::add_media(MediaKind kind, Direction direction, std::string stream_id,
                        std::string track_id) {
    auto& d = *d_;
    Line l;
    l.mid = std::to_string(d.next_mid++);
    l.kind = kind;
    l.direction = direction;
    l.stream_id = std::move(stream_id);
    l.track_id = std::move(track_id);
    l.codecs = codecs_for(kind, d.config.codecs, d.config.bandwidth_estimation);
    l.extensions = supported_extensions(d.config.bandwidth_estimation);
    if (sends(direction)) {
        l.ssrc = d.new_ssrc();
        if (kind == MediaKind::Video) {
            l.rtx_ssrc = d.new_ssrc();
        }
    }
    d.lines.push_back(std::move(l));
    return d.lines.back().mid;
}

bool Rtc::Sdp::remove_extension(const Mid& mid, std::string_view uri) {
    auto* l = d_->find(mid);
    // Once offered, the extension list is part of what the peer was told, so it is frozen. False
    // is also the result when the uri was not in the list.
    if (!l || l->offered) {
        return false;
    }
    auto before = l->extensions.size();
    std::erase_if(l->extensions, [&](const sdp::Extension& e) { return e.uri == uri; });
    if (uri == kUriTwcc) {
        // Without the sequence numbers there is nothing to send transport-wide feedback about.
        for (auto& c : l->codecs) {
            std::erase(c.feedback, "transport-cc");
        }
    }
    return l->extensions.size() != before;
}

ChannelId Rtc::Sdp::add_channel(ChannelConfig config) {
    auto& d = *d_;
    // The index in channels is the ChannelId, so entries must keep their place. The copy is stored
    // first because config is moved from below. Before the association exists, storing is enough:
    // pump passes it the whole list on creation. Afterwards pump has to run to hand any new
    // packets to DTLS.
    d.channels.push_back(config);
    if (d.sctp) {
        d.sctp->add_channel(std::move(config));
        d.pump();
    }
    return static_cast<ChannelId>(d.channels.size() - 1);
}

std::expected<OfferResult, RtcError> Rtc::Sdp::create_offer() {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    // An offer needs something new: a line not yet offered, or the first channel. Further channels
    // need none, as they share one SCTP association.
    bool changes =
        std::any_of(d.lines.begin(), d.lines.end(), [](const Line& l) { return !l.offered; }) ||
        (!d.channels.empty() && !d.app_offered);
    if (!changes) {
        return std::unexpected(RtcError{RtcError::Kind::Negotiation, "nothing to negotiate"});
    }
    // The ICE controlling role belongs to the side that made the first offer. Once we have
    // answered the peer's offer we are the controlled side, and a later offer of ours must not
    // change that.
    if (!d.answered_offer) {
        d.ice.set_controlling(true);
    }
    if (!d.channels.empty() && !d.app_mid) {
        d.app_mid = std::to_string(d.next_mid++);
    }
    sdp::SessionDescription desc;
    desc.session_id = d.session_id;
    std::vector<std::string> bundle;
    // Lines offered before are listed again, since an offer describes the whole session. The
    // order, media lines first and data channels last, is the one accept_answer relies on to fill
    // in missing mids.
    for (auto& l : d.lines) {
        desc.media.push_back(d.section_for(l, sdp::Setup::ActPass));
        bundle.push_back(l.mid);
        l.offered = true;
    }
    if (d.app_mid) {
        desc.media.push_back(d.application_section(*d.app_mid, sdp::Setup::ActPass));
        bundle.push_back(*d.app_mid);
        d.app_offered = true;
    }
    desc.bundle_groups.push_back(std::move(bundle));
    desc.other.push_back("msid-semantic: WMS *");
    uint64_t id = d.next_offer_id++;
    d.pending_offer = id;
    return OfferResult{SdpOffer{std::move(desc)}, PendingOffer(id)};
}

// Answers section by section, in the order of the offer, then starts the transport. It serves only
// the first negotiation: with an offer pending or a session already negotiated it returns an error
// and changes nothing. Accepted lines are set aside and join lines after the remote transport is
// known.
std::expected<SdpAnswer, RtcError> Rtc::Sdp::accept_offer(const SdpOffer& offer) {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    if (d.pending_offer || d.negotiated) {
        return std::unexpected(
            RtcError{RtcError::Kind::Negotiation, "an offer is already negotiated or pending"});
    }
    const auto& od = offer.description;
    d.ice.set_controlling(false);
    d.answered_offer = true;
    auto setup = answer_setup(od);
    sdp::SessionDescription answer;
    answer.session_id = d.session_id;
    std::vector<std::string> bundle;
    std::vector<Line> accepted;
    for (const auto& m : od.media) {
        if (m.port == 0 || m.kind == MediaKind::Other ||
            (m.kind == MediaKind::Application && !is_data_channel_section(m))) {
            answer.media.push_back(d.rejected_section(m));
            continue;
        }
        if (m.kind == MediaKind::Application) {
            d.app_mid = m.mid;
            // With app_offered set, a channel added later does not count as a change in
            // create_offer. app_negotiated lets pump create the association once DTLS is
            // connected.
            d.app_offered = d.app_negotiated = true;
            d.remote_max_message = m.max_message_size;
            d.remote_sctp_port = m.sctp_port;
            answer.media.push_back(
                d.application_section(m.mid, setup, m.proto.find("UDP/") == std::string::npos));
            bundle.push_back(m.mid);
            continue;
        }
        Line l;
        l.mid = m.mid;
        l.kind = m.kind;
        l.direction = sdp::reverse(m.direction);
        l.stream_id = m.msid_stream.value_or("kt");
        l.track_id = m.msid_track.value_or(m.mid);
        l.codecs = answer_codecs(m, d.config.codecs, d.config.bandwidth_estimation);
        // Without a common codec the section is refused before any SSRC is drawn, and it stays out
        // of both the bundle and lines.
        if (l.codecs.empty()) {
            answer.media.push_back(d.rejected_section(m));
            continue;
        }
        for (const auto& e : m.extensions) {
            for (const auto& s : supported_extensions(d.config.bandwidth_estimation)) {
                if (s.uri == e.uri) {
                    // The offer's entry is stored rather than ours, so the answer keeps the id
                    // numbers the peer chose.
                    l.extensions.push_back(e);
                }
            }
        }
        if (sends(l.direction)) {
            l.ssrc = d.new_ssrc();
            if (l.kind == MediaKind::Video) {
                l.rtx_ssrc = d.new_ssrc();
            }
        }
        l.offered = l.negotiated = true;
        answer.media.push_back(d.section_for(l, setup));
        bundle.push_back(l.mid);
        accepted.push_back(std::move(l));
    }
    if (!od.bundle_groups.empty()) {
        answer.bundle_groups.push_back(bundle);
    }
    answer.other.push_back("msid-semantic: WMS *");
    // local_setup, the remote fingerprint and negotiated must all be set before ensure_dtls runs.
    // Without the role or the flag it does nothing; without the fingerprint it ends the
    // connection.
    d.local_setup = setup;
    d.take_remote_transport(od, bundle);
    d.negotiated = true;
    for (auto& l : accepted) {
        d.added(l);
        d.lines.push_back(std::move(l));
    }
    d.ensure_dtls();
    return SdpAnswer{std::move(answer)};
}

// Works in two stages. The checks run first, on a copy of the description, and an error there
// leaves the pending offer and the lines untouched, so another answer can be tried. Then the lines
// are narrowed to what the answer keeps and the transport starts. A missing fingerprint shows up
// at that point as an error from poll_output, not in the return value.
std::expected<void, RtcError> Rtc::Sdp::accept_answer(PendingOffer pending,
                                                      const SdpAnswer& answer) {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    if (!d.pending_offer || *d.pending_offer != pending.id_) {
        return std::unexpected(
            RtcError{RtcError::Kind::Negotiation, "answer does not belong to the pending offer"});
    }
    // Every offered mid must come back, none invented. A rejected line without a mid takes the
    // mid offered at its position (the offer lists the media lines, then the data channels).
    std::vector<std::string> offered;
    for (const auto& l : d.lines) {
        offered.push_back(l.mid);
    }
    if (d.app_mid) {
        offered.push_back(*d.app_mid);
    }
    if (answer.description.media.size() != offered.size()) {
        return std::unexpected(
            RtcError{RtcError::Kind::Negotiation,
                     fmt::format("answer has {} m-lines, the offer {}",
                                 answer.description.media.size(), offered.size())});
    }
    sdp::SessionDescription ad = answer.description;
    std::set<std::string> answered;
    for (size_t i = 0; i < ad.media.size(); ++i) {
        auto& mid = ad.media[i].mid;
        if (mid.empty()) {
            mid = offered[i];
        }
        if (!answered.insert(mid).second) {
            return std::unexpected(RtcError{RtcError::Kind::Negotiation,
                                            fmt::format("answer names mid {} twice", mid)});
        }
    }
    for (const auto& m : ad.media) {
        // With equal counts and no duplicates, a known mid in each section means the answer covers
        // exactly the offered set. It also ensures that find gives a line in the loop further
        // down, where the pointer is used without a test.
        if (!d.find(m.mid) && (!d.app_mid || *d.app_mid != m.mid)) {
            return std::unexpected(RtcError{RtcError::Kind::Negotiation,
                                            fmt::format("answer names unknown mid {}", m.mid)});
        }
        if (m.port != 0 && m.setup == sdp::Setup::ActPass) {
            return std::unexpected(RtcError{RtcError::Kind::Negotiation,
                                            "answer leaves the DTLS role open (actpass)"});
        }
    }
    d.pending_offer.reset();
    std::optional<sdp::Setup> their_setup;
    for (const auto& m : ad.media) {
        if (m.port != 0 && m.setup) {
            their_setup = m.setup;
            break;
        }
    }
    // The two roles must be opposite. A peer that answers active, or gives no setup at all, leaves
    // us passive, the DTLS server.
    d.local_setup = their_setup == sdp::Setup::Passive ? sdp::Setup::Active : sdp::Setup::Passive;
    for (const auto& m : ad.media) {
        if (d.app_mid && m.mid == *d.app_mid) {
            d.app_negotiated = m.port != 0;
            d.remote_max_message = m.max_message_size;
            d.remote_sctp_port = m.sctp_port;
            continue;
        }
        auto* l = d.find(m.mid);
        if (m.port == 0) {
            // A rejected line carries nothing either way.
            l->direction = Direction::Inactive;
            continue;
        }
        // Codecs are matched by payload type and extensions by uri. What the answer leaves out is
        // dropped before added reads the line, so the media session is set up with the agreed set
        // only.
        std::erase_if(l->codecs, [&](const sdp::Codec& c) { return !m.codec(c.pt); });
        std::erase_if(l->extensions, [&](const sdp::Extension& e) { return !m.extension(e.uri); });
        auto mine = sdp::reverse(m.direction);
        if (l->direction != mine) {
            // The answer can only narrow what we offered.
            bool can_send = sends(l->direction) && sends(mine);
            bool can_recv =
                (l->direction == Direction::SendRecv || l->direction == Direction::RecvOnly) &&
                (mine == Direction::SendRecv || mine == Direction::RecvOnly);
            l->direction = can_send && can_recv ? Direction::SendRecv
                           : can_send           ? Direction::SendOnly
                           : can_recv           ? Direction::RecvOnly
                                                : Direction::Inactive;
        }
        l->negotiated = true;
        d.added(*l);
    }
    std::vector<std::string> used;
    for (const auto& m : ad.media) {
        used.push_back(m.mid);
    }
    d.take_remote_transport(ad, used);
    d.negotiated = true;
    d.ensure_dtls();
    return {};
}

std::optional<Candidate> Rtc::Sdp::add_local_candidate(Candidate candidate) {
    return d_->ice.add_local_candidate(std::move(candidate));
}

std::optional<sdp::Fingerprint> Rtc::Sdp::remote_fingerprint() const {
    return d_->remote_fingerprint;
}
// Empty until an offer or answer is accepted. Active makes us the DTLS client, whose handshake
// pump starts once ICE is up; Passive waits for the peer to begin.
std::optional<sdp::Setup> Rtc::Sdp::local_setup() const {
    return d_->local_setup;
}

} // namespace kt_webrtc
