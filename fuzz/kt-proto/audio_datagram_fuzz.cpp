// Audio payloads from a peer: classification never fails, and a tagged datagram that decodes
// encodes back to a datagram of the same class.
#include "fuzz_check.hpp"
#include "kt_proto/audio.hpp"

#include <cstddef>
#include <cstdint>

// Sorts the input into one of four payload kinds and checks that kind's own property. Tagged kinds
// go through their encoder and back, while bare Opus only has its length compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kt_proto::ByteView input(data, size);
    const kt_proto::AudioPayload payload = kt_proto::classify_audio_payload(input);
    if (const auto* block = std::get_if<kt_proto::AudioBlock>(&payload)) {
        const kt_proto::Bytes again = kt_proto::encode_datagram_r(*block);
        KT_FUZZ_CHECK(again.size() <= size);
        KT_FUZZ_CHECK(kt_proto::decode_datagram_r(again) == *block);
    } else if (const auto* s = std::get_if<kt_proto::SourceFrame>(&payload)) {
        // Only the class is compared here, by its position in the variant, so reordering the
        // alternatives of AudioPayload would break this check.
        KT_FUZZ_CHECK(
            kt_proto::classify_audio_payload(kt_proto::encode_datagram_s(s->frame)).index() == 1);
    } else if (const auto* t = std::get_if<kt_proto::MainFrame>(&payload)) {
        KT_FUZZ_CHECK(kt_proto::decode_datagram_t(kt_proto::encode_datagram_t(t->frame)) ==
                      t->frame);
    } else {
        KT_FUZZ_CHECK(std::get<kt_proto::BareOpus>(payload).packet.size() == size);
    }
    // The block decoder also runs on the raw input, whatever class was found above.
    if (auto block = kt_proto::decode_audio_block(input)) {
        KT_FUZZ_CHECK(block->data.size() <= size);
    }
    return 0;
}
