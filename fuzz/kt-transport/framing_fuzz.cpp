// The byte stream of a TURN server over TCP or TLS: cut into messages as the reader does, each
// message then handed to a TURN client.
#include "fuzz_transport.hpp"
#include "kt_transport/stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> rest(data, size);
    kt_transport::fuzzing::Client client(true);
    for (;;) {
        auto frame = kt_transport::next_stream_frame(rest);
        if (frame.kind != kt_transport::StreamFrame::Kind::Message) {
            break;
        }
        if (frame.size < 4 || frame.size > rest.size()) {
            std::abort();
        }
        client.feed(rest.first(frame.size));
        rest = rest.subspan(frame.size);
    }
    return 0;
}
