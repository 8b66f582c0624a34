/*
 * Joins a MIDI input and a MIDI output to a feed relay that is started with the caller's bridge
 * port. One starter looks for existing feed ports in the backend's lists, the other opens virtual
 * ports under the feed name. Both open the output first and hand it to the relay, and open the
 * input last, because its callback needs a relay to push into. The returned MidiFeedRelay owns
 * both the relay and the input.
 */
#include "kt_daw/midi_feed.hpp"

namespace kt_daw {

MidiFeedOutput::~MidiFeedOutput() {
    port_->reset();
}

void MidiFeedOutput::send(std::span<const std::uint8_t> frame) {
    // A frame the port refuses is lost; the relay goes on with the next one.
    (void)port_->send(frame);
}

std::optional<MidiFeedRelay> start_midi_feed_relay(kt_midi::MidiBackend& backend,
                                                   std::uint16_t bridge_port) {
    const std::vector<kt_midi::MidiPort> inputs = backend.list_inputs();
    const kt_midi::MidiPort* in_port = kt_midi::find_feed_port(inputs);
    if (in_port == nullptr) {
        return std::nullopt;
    }
    const std::vector<kt_midi::MidiPort> outputs = backend.list_outputs();
    const kt_midi::MidiPort* out_port = kt_midi::find_feed_port(outputs);
    if (out_port == nullptr) {
        return std::nullopt;
    }
    auto out = backend.open_output(*out_port);
    if (!out) {
        return std::nullopt;
    }
    auto relay = start_feed_relay(std::make_unique<MidiFeedOutput>(std::move(*out)), bridge_port);
    if (!relay) {
        return std::nullopt;
    }
    MidiFeedRelay feed;
    feed.input_name_ = in_port->name;
    feed.relay_ = std::make_unique<FeedRelay>(std::move(*relay));
    // The callback keeps this raw pointer, so the relay lives on the heap: moving `feed` out to
    // the caller moves the unique_ptr and leaves the FeedRelay at the same address.
    const FeedRelay* sink_target = feed.relay_.get();
    auto in =
        backend.open_input(*in_port, [sink_target](std::uint64_t, std::span<const std::uint8_t> m) {
            sink_target->push_input(m);
        });
    if (!in) {
        return std::nullopt; // the relay stops and resets the output as `feed` goes
    }
    feed.input_ = std::move(*in);
    return feed;
}

std::expected<MidiFeedRelay, std::string> start_own_feed_relay(kt_midi::MidiBackend& backend,
                                                               std::uint16_t bridge_port) {
    auto out = backend.open_virtual_output(kt_midi::kFeedPortName);
    if (!out) {
        return std::unexpected(std::move(out.error()));
    }
    auto relay = start_feed_relay(std::make_unique<MidiFeedOutput>(std::move(*out)), bridge_port);
    if (!relay) {
        return std::unexpected("the feed relay's thread cannot start");
    }
    MidiFeedRelay feed;
    feed.relay_ = std::make_unique<FeedRelay>(std::move(*relay));
    const FeedRelay* sink_target = feed.relay_.get();
    auto in = backend.open_virtual_input(
        kt_midi::kFeedPortName, [sink_target](std::uint64_t, std::span<const std::uint8_t> m) {
            sink_target->push_input(m);
        });
    if (!in) {
        return std::unexpected(std::move(in.error())); // the relay and its output go with `feed`
    }
    // The name is read through the handle before the next line moves that handle out of `in`.
    feed.input_name_ = (*in)->name();
    feed.input_ = std::move(*in);
    return feed;
}

} // namespace kt_daw
