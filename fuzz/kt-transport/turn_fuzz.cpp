// Everything a TURN or STUN server sends reaches these parsers: a Binding answer, TURN
// responses, Data indications and ChannelData.
#include "fuzz_transport.hpp"
#include "kt_transport/stun.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    kt_transport::TransactionId id{};
    if (size >= 20) {
        std::copy(bytes.begin() + 8, bytes.begin() + 20, id.begin());
    }
    (void)kt_transport::parse_stun_response(bytes, id);
    (void)kt_transport::decode_address_attribute(bytes, true, id);
    kt_transport::fuzzing::Client client(size % 2 == 1);
    client.feed(bytes);
    return 0;
}
