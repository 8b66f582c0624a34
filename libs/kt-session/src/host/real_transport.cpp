// The transport factory on kt-transport: each guest connection is a `Transport::offer`.

#include "kt_session/host/services.hpp"

namespace kt_session::host {

namespace {

class TransportLink final : public PeerLink {
public:
    explicit TransportLink(kt_transport::TransportHandle handle)
        : handle_(std::make_shared<kt_transport::TransportHandle>(std::move(handle))),
          video_(std::make_shared<TransportVideoSink>(handle_)) {}

    void send(kt_transport::Lane lane, std::vector<std::uint8_t> bytes) override {
        handle_->send(lane, std::move(bytes));
    }
    // The handle drops a command to an ended thread without saying so: the answer is taken as
    // delivered, and a connection that never comes up is handled by its link events.
    bool accept_answer(std::string sdp) override {
        handle_->accept_answer(std::move(sdp));
        return true;
    }
    void set_bitrate(std::uint64_t bps) override { handle_->set_bitrate(bps); }
    void send_audio(kt_transport::SharedBytes bytes, std::uint64_t media_time,
                    Instant captured) override {
        handle_->send_audio(std::move(bytes), media_time, captured);
    }
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return handle_->events(); }
    std::shared_ptr<VideoSink> video_sink() override { return video_; }

private:
    // Shared with the encode threads' fan-out, which may still hold it after the guest went.
    std::shared_ptr<kt_transport::TransportHandle> handle_;
    std::shared_ptr<VideoSink> video_;
};

} // namespace

TransportFactory real_transport_factory() {
    return
        [](const kt_transport::TransportConfig& config) -> std::expected<NewPeerLink, std::string> {
            auto created = kt_transport::Transport::offer(config);
            if (!created) {
                return std::unexpected(created.error().display());
            }
            return NewPeerLink{std::make_shared<TransportLink>(std::move(created->handle)),
                               std::move(created->sdp)};
        };
}

} // namespace kt_session::host
