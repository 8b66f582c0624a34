// Any text from the signalling server: the decoder either refuses it with a message or gives a
// ServerMsg, and never reads past the text.

#include "kt_desktop/signal/messages.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = kt_desktop::signal::decode(text);
    if (!msg && msg.error().message.empty()) {
        std::abort();
    }
    return 0;
}
