// Any reply body: every record reader and the error reader either refuse it with a text or give
// a record, and a refusal is always the "bad_response" or "http" error, never a crash.

#include "kt_desktop/api/api.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kt_desktop::api;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const Reply ok{200, body, std::nullopt};
    const Reply failed{500, body, std::nullopt};
    auto check = [](const auto& r) {
        if (!r && r.error().code != "bad_response") {
            std::abort();
        }
    };
    check(read_json<AuthResponse>(ok));
    check(read_json<Me>(ok));
    check(read_json<IceServers>(ok));
    check(read_json<CreateSessionResponse>(ok));
    const CommandError e = error_of(failed);
    if (e.code.empty() && !decode_record<ApiError>(body)) {
        std::abort();
    }
    return 0;
}
