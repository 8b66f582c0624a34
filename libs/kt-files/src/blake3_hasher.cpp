/*
 * Feeds bytes piece by piece to the BLAKE3 library and gives the 32-byte digest, raw or as 64
 * lower-case hex digits; the library's own state stays behind a pointer.
 */
#include "kt_files/blake3.hpp"

#include <blake3.h>

namespace kt_files {

struct Blake3::State {
    blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) {
    blake3_hasher_init(&state_->hasher);
}

// Defaulted where State is complete, as unique_ptr needs to delete it. A moved-from hasher has no
// state left: assign to it or destroy it, nothing else.
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&& other) noexcept = default;
Blake3& Blake3::operator=(Blake3&& other) noexcept = default;

void Blake3::update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

void Blake3::update(const void* data, std::size_t size) {
    blake3_hasher_update(&state_->hasher, data, size);
}

// The library leaves the running state as it was, so more updates may follow.
std::array<std::uint8_t, 32> Blake3::finalize() const {
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
    return out;
}

std::string Blake3::hex() const {
    const auto digest = finalize();
    return to_hex(digest);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first: 0xA7 gives "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

} // namespace kt_files
