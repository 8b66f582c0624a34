// Any bytes: the reader either refuses them or gives a value that writes out and reads back
// equal in both layouts; walking the tokens with skips never runs past the end.

#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = kt_json::parse(text);
    if (v) {
        for (const std::string& out : {kt_json::to_compact(*v), kt_json::to_pretty(*v)}) {
            auto back = kt_json::parse(out);
            if (!back || !(*back == *v)) {
                std::abort();
            }
        }
    }
    kt_json::Reader r(text);
    for (int steps = 0; r.peek() != kt_json::Token::end && r.peek() != kt_json::Token::error;
         ++steps) {
        if (steps % 3 == 0 && r.peek() != kt_json::Token::key &&
            r.peek() != kt_json::Token::end_array && r.peek() != kt_json::Token::end_object) {
            if (!r.skip_value()) {
                break;
            }
        } else {
            r.advance();
        }
        if (steps > 1 << 22) {
            std::abort(); // the token stream must end
        }
    }
    return 0;
}
