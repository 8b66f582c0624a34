#pragma once
#include <cstdint>
#include <openssl/rand.h>
#include <optional>
#include <random>
#include <string>

namespace kt_webrtc {

// Secrets (ICE passwords) come from the OS generator unless a simulation fixes a seed.
class Random {
public:
    explicit Random(std::optional<uint64_t> seed) {
        if (seed) {
            seeded_.emplace(*seed);
        }
    }

    uint64_t next_u64() {
        if (seeded_) {
            return (*seeded_)();
        }
        uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            // No entropy is not something to paper over: a guessable ICE password is worse.
            std::abort();
        }
        return v;
    }

    // ice-char is ALPHA / DIGIT / "+" / "/" (RFC 8839); alphanumerics keep it simple to quote.
    std::string token(size_t length) {
        static constexpr char kChars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        out.reserve(length);
        while (out.size() < length) {
            out.push_back(kChars[next_u64() % 62]);
        }
        return out;
    }

private:
    std::optional<std::mt19937_64> seeded_;
};

} // namespace kt_webrtc
