/*
 * Presents the ALSA sequencer and JACK as one MIDI backend, either of which may be absent. Listed
 * ports get an address prefix naming their system, and opening a port uses that prefix to find the
 * system and strips it again. Virtual ports are instead made on both systems and wrapped, so that
 * the caller holds a single output or input.
 */
#include "kt_core/log.hpp"
#include "kt_midi/alsa_seq.hpp"
#include "kt_midi/jack.hpp"
#include "kt_midi/system.hpp"

#include <fmt/format.h>
#include <optional>

namespace kt_midi {
namespace {

constexpr const char* kTarget = "kt_midi";
// Put before addresses in merge and taken off in route. Neither may be the start of the other, or
// route could pick the wrong system.
constexpr std::string_view kSeqPrefix = "seq:";
constexpr std::string_view kJackPrefix = "jack:";

// Sends into every part; succeeds when one part took the message.
class FanOut final : public MidiOutPort {
public:
    FanOut(std::string name, std::vector<std::unique_ptr<MidiOutPort>> parts)
        : name_(std::move(name)), parts_(std::move(parts)) {}
    const std::string& name() const override { return name_; }
    std::expected<void, std::string> send(std::span<const uint8_t> message) override {
        // Starts as a failure so that an empty set of parts reports one. The first success clears
        // it and later failures no longer count; if every part fails, the last error is returned.
        std::expected<void, std::string> result = std::unexpected("no port");
        for (const auto& p : parts_) {
            auto r = p->send(message);
            if (r) {
                result = {};
            } else if (!result) {
                result = std::move(r);
            }
        }
        return result;
    }
    // One thread hands every part the same message at one moment: the parts' leads are used
    // only when they agree, else each part plays what it is given at its time.
    uint64_t lead_ns() const override { return common_lead().value_or(0); }
    std::expected<void, std::string> send_at(uint64_t time_ns,
                                             std::span<const uint8_t> message) override {
        // With differing leads lead_ns() reports 0, so the caller hands the message over at its
        // own time and a plain send is right. Leads of 0 and 5 ms end up here; two of 5 ms go on
        // to send_at.
        if (!common_lead()) {
            return send(message);
        }
        std::expected<void, std::string> result = std::unexpected("no port");
        for (const auto& p : parts_) {
            auto r = p->send_at(time_ns, message);
            if (r) {
                result = {};
            } else if (!result) {
                result = std::move(r);
            }
        }
        return result;
    }
    void reset() override {
        for (const auto& p : parts_) {
            p->reset();
        }
    }

private:
    // The lead that all parts share, or nothing when they differ or there are none. It is asked of
    // the parts on each call, so lead_ns and send_at both follow their current values.
    std::optional<uint64_t> common_lead() const {
        if (parts_.empty()) {
            return std::nullopt;
        }
        const uint64_t lead = parts_.front()->lead_ns();
        for (const auto& p : parts_) {
            if (p->lead_ns() != lead) {
                return std::nullopt;
            }
        }
        return lead;
    }

    std::string name_;
    std::vector<std::unique_ptr<MidiOutPort>> parts_;
};

// One input on every part; closing it closes each.
class MergedIn final : public MidiIn {
public:
    MergedIn(std::string name, std::vector<std::unique_ptr<MidiIn>> parts)
        : name_(std::move(name)), parts_(std::move(parts)) {}
    const std::string& name() const override { return name_; }

private:
    std::string name_;
    // Held only for their lifetime: the parts deliver straight to the sink they were opened with.
    std::vector<std::unique_ptr<MidiIn>> parts_;
};

// Either pointer may be null, for a system that could not be opened, so each use checks first.
// With both null the lists are empty and every open returns an error.
class Combined final : public MidiBackend {
public:
    Combined(std::unique_ptr<MidiBackend> seq, std::unique_ptr<MidiBackend> jack)
        : seq_(std::move(seq)), jack_(std::move(jack)) {}

    std::vector<MidiPort> list_inputs() override {
        return merge(seq_ ? seq_->list_inputs() : std::vector<MidiPort>{},
                     jack_ ? jack_->list_inputs() : std::vector<MidiPort>{});
    }
    std::vector<MidiPort> list_outputs() override {
        return merge(seq_ ? seq_->list_outputs() : std::vector<MidiPort>{},
                     jack_ ? jack_->list_outputs() : std::vector<MidiPort>{});
    }

    std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_output(const MidiPort& port) override {
        // The part gets the port with its own unprefixed address, as it listed it; the prefixed
        // one is kept for the error text.
        auto [part, inner] = route(port);
        if (part == nullptr) {
            return std::unexpected(fmt::format("no MIDI system for {}", port.address));
        }
        return part->open_output(inner);
    }

    std::expected<std::unique_ptr<MidiIn>, std::string> open_input(const MidiPort& port,
                                                                   MidiSink sink) override {
        auto [part, inner] = route(port);
        if (part == nullptr) {
            return std::unexpected(fmt::format("no MIDI system for {}", port.address));
        }
        // A listed port belongs to one system, so the sink can be moved; open_virtual_input may
        // need it twice.
        return part->open_input(inner, std::move(sink));
    }

    std::expected<std::unique_ptr<MidiOutPort>, std::string> open_virtual_port() override {
        auto parts =
            on_every_part<MidiOutPort>([](MidiBackend& b) { return b.open_virtual_port(); });
        if (!parts) {
            return std::unexpected(std::move(parts.error()));
        }
        // Wrapped even when only one system made a port. The wrapper then has that part's lead, so
        // timed sending works as it would on the part itself.
        return std::make_unique<FanOut>(std::string(kVirtualPortName), std::move(*parts));
    }

    // A program may listen on either system: the ports are made on each that is there.
    std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_virtual_output(std::string_view name) override {
        auto parts = on_every_part<MidiOutPort>(
            [name](MidiBackend& b) { return b.open_virtual_output(name); });
        if (!parts) {
            return std::unexpected(std::move(parts.error()));
        }
        return std::make_unique<FanOut>(std::string(name), std::move(*parts));
    }
    std::expected<std::unique_ptr<MidiIn>, std::string> open_virtual_input(std::string_view name,
                                                                           MidiSink sink) override {
        // The sink is passed on without a move because this runs once per system: a move for the
        // sequencer would leave JACK an empty one. Both inputs thus feed copies of the same sink.
        auto parts = on_every_part<MidiIn>(
            [name, &sink](MidiBackend& b) { return b.open_virtual_input(name, sink); });
        if (!parts) {
            return std::unexpected(std::move(parts.error()));
        }
        return std::make_unique<MergedIn>(std::string(name), std::move(*parts));
    }

private:
    // What `open` gave on each part that is there; an error only when none gave anything.
    template <typename Port, typename Open>
    std::expected<std::vector<std::unique_ptr<Port>>, std::string> on_every_part(Open open) {
        std::vector<std::unique_ptr<Port>> parts;
        std::string why;
        // The sequencer comes before JACK, which also sets the order in which a FanOut sends.
        for (MidiBackend* part : {seq_.get(), jack_.get()}) {
            if (part == nullptr) {
                continue;
            }
            auto port = open(*part);
            if (port) {
                parts.push_back(std::move(*port));
            } else {
                // Reasons are joined for the case that all fail, as in "a; b". They are dropped if
                // another part succeeds.
                why += (why.empty() ? "" : "; ") + port.error();
            }
        }
        if (parts.empty()) {
            // No reason was collected when both systems are absent, so a general one stands in.
            return std::unexpected(why.empty() ? std::string("no MIDI system") : why);
        }
        return parts;
    }

    // Sequencer ports come first. Each system numbers its own list, so the indexes are assigned
    // anew over the whole: two sequencer ports and one JACK port become 0, 1 and 2.
    static std::vector<MidiPort> merge(std::vector<MidiPort> seq, std::vector<MidiPort> jack) {
        std::vector<MidiPort> out;
        for (auto& p : seq) {
            p.address = std::string(kSeqPrefix) + p.address;
            out.push_back(std::move(p));
        }
        for (auto& p : jack) {
            p.address = std::string(kJackPrefix) + p.address;
            out.push_back(std::move(p));
        }
        for (size_t i = 0; i < out.size(); ++i) {
            out[i].index = static_cast<uint32_t>(i);
        }
        return out;
    }

    // Finds the system from the address: "seq:20:0" gives the sequencer and a copy of the port
    // addressed "20:0". Only the address is changed, so the copy keeps its index from the merged
    // list. An unknown prefix, or one whose system is absent, gives null, which callers must
    // check.
    std::pair<MidiBackend*, MidiPort> route(const MidiPort& port) const {
        MidiPort inner = port;
        for (auto [prefix, part] :
             {std::pair{kSeqPrefix, seq_.get()}, std::pair{kJackPrefix, jack_.get()}}) {
            if (part != nullptr && port.address.starts_with(prefix)) {
                inner.address = port.address.substr(prefix.size());
                return {part, inner};
            }
        }
        return {nullptr, inner};
    }

    std::unique_ptr<MidiBackend> seq_;
    std::unique_ptr<MidiBackend> jack_;
};

} // namespace

std::unique_ptr<MidiBackend> combine_backends(std::unique_ptr<MidiBackend> sequencer,
                                              std::unique_ptr<MidiBackend> jack) {
    return std::make_unique<Combined>(std::move(sequencer), std::move(jack));
}

// Never fails as a whole: a system that does not open is logged at debug level and passed on as
// null. The result is a usable backend even with neither, one that lists no ports. jack_limit
// applies to JACK alone.
std::unique_ptr<MidiBackend> open_system_midi(std::chrono::milliseconds jack_limit) {
    auto seq = open_alsa_seq_backend();
    if (!seq) {
        KT_LOG_DEBUG(kTarget, "ALSA sequencer unavailable: {}", seq.error());
    }
    auto jack = open_jack_backend(jack_limit);
    if (!jack) {
        KT_LOG_DEBUG(kTarget, "JACK unavailable: {}", jack.error());
    }
    return combine_backends(seq ? std::move(*seq) : nullptr, jack ? std::move(*jack) : nullptr);
}

} // namespace kt_midi
