// Any bytes as what a bridge client sends: no crash, and the messages split out do not depend on
// how the bytes were cut into reads. Every message also goes through the message decoder.

#include "adapter/framing.hpp"
#include "kt_daw/protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace kt_daw;
using namespace kt_daw::adapter;

namespace {

struct Outcome {
    std::vector<std::string> messages;
    bool lost = false;
};

// Feeds `bytes` in reads of the given sizes (cycled), splitting after each read.
Outcome run(std::string_view bytes, std::string_view read_sizes) {
    BridgeFraming framing;
    Outcome out;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (at < bytes.size() && !out.lost) {
        std::size_t n = bytes.size() - at;
        if (!read_sizes.empty()) {
            n = 1 + static_cast<unsigned char>(read_sizes[turn++ % read_sizes.size()]);
        }
        const std::string_view chunk = bytes.substr(at, n);
        at += chunk.size();
        framing.append(chunk);
        auto split = framing.split();
        out.lost = split.lost.has_value();
        // Only a split that reports the loss may leave more than the buffer holds.
        if (!out.lost && framing.buffered() > kMaxBuffered) {
            std::abort();
        }
        // Messages completed before a loss are still delivered.
        for (std::string& m : split.messages) {
            if (framing.framing() == Framing::LengthPrefixed && m.size() > 3 * kMaxFrame) {
                std::abort(); // lossy_utf8 at most triples a byte
            }
            out.messages.push_back(std::move(m));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte says how many of the following bytes are read sizes for the cut run.
    const std::size_t sizes = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::string_view read_sizes(reinterpret_cast<const char*>(data + 1), sizes);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + sizes), size - 1 - sizes);

    const Outcome whole = run(bytes, {});
    const Outcome cut = run(bytes, read_sizes.empty() ? std::string_view("\0", 1) : read_sizes);
    // Inputs this small never reach the buffer cap, so both runs lose the connection or neither
    // does; and the messages before a too-large frame are handed over however the bytes were
    // cut, so both runs see the same messages.
    if (whole.lost != cut.lost || whole.messages != cut.messages) {
        std::abort();
    }
    for (const std::string& m : whole.messages) {
        const auto decoded = deserialize_incoming(m);
        if (!decoded && decoded.error().display().empty()) {
            std::abort(); // a rejected message always says why
        }
        if (decoded) {
            if (const auto* hello = std::get_if<HelloMessage>(&*decoded)) {
                (void)daw_kind_from_name(hello->daw);
            }
        }
    }
    return 0;
}
