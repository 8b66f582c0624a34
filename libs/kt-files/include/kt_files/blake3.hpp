#pragma once
// The standard unkeyed BLAKE3 hash with a 32-byte result, fed incrementally. Owned by one thread
// at a time; never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kt_files {

class Blake3 {
public:
    Blake3();
    ~Blake3();
    Blake3(Blake3&& other) noexcept;
    Blake3& operator=(Blake3&& other) noexcept;
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(const void* data, std::size_t size);
    // The hash of everything fed so far; feeding may go on afterwards.
    std::array<std::uint8_t, 32> finalize() const;
    std::string hex() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

} // namespace kt_files
