#pragma once
// The two shared sections as records of one process. On Linux a section is a POSIX shared-memory
// object whose name carries the user id, created with mode 0600; an object of that name owned by
// another user, or open to other users, is refused rather than trusted.

#include "kt_link_shm/layout.hpp"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kt_link_shm {

// Every field shared with another process is read and written atomically: the other side may be
// writing it at the same moment, and the publication rules rest on the order of these stores.
template <class T>
T load_shared(const T& field) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
void store_shared(T& field, T value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// The POSIX object name of a section for the current user, e.g. "/KestruneLink.v1.1000".
std::string section_object_name(std::string_view section_name);

namespace detail {
// An mmap'ed view; unmapped when dropped.
class View {
public:
    View() = default;
    View(void* address, size_t size) noexcept : address_(address), size_(size) {}
    View(View&& other) noexcept;
    View& operator=(View&& other) noexcept;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View();

    std::byte* bytes() const noexcept { return static_cast<std::byte*>(address_); }

private:
    void* address_ = nullptr;
    size_t size_ = 0;
};

struct OpenErrors {
    const char* shm_open;
    const char* fstat;
    const char* ftruncate;
    const char* mmap;
};

std::expected<View, std::string> open_view(std::string_view section_name, size_t size,
                                           const OpenErrors& errors);
} // namespace detail

// The Vido section.
class LinkRing {
public:
    // Opens the section, creating it when absent. Error texts: "shm_open failed: …",
    // "mmap failed: …" (and fstat/ftruncate alike), or the refusal of a foreign section.
    static std::expected<LinkRing, std::string> open(std::string_view section_name);

    LinkHeader& header() const noexcept { return *reinterpret_cast<LinkHeader*>(view_.bytes()); }

    // The 8-byte cell of frame k (k on the frames_written scale), reduced into the frame area.
    uint64_t& frame_cell(uint64_t k) const noexcept {
        return *reinterpret_cast<uint64_t*>(view_.bytes() + link_frame_offset(k));
    }

private:
    explicit LinkRing(detail::View view) noexcept : view_(std::move(view)) {}
    detail::View view_;
};

// The MIDI section.
class MidiRing {
public:
    // Error texts: "shm_open: …", "mmap: …" (and fstat/ftruncate alike), or the refusal of a
    // foreign section.
    static std::expected<MidiRing, std::string> open(std::string_view section_name);

    MidiRingHeader& header() const noexcept {
        return *reinterpret_cast<MidiRingHeader*>(view_.bytes());
    }
    MidiSlot& slot(uint64_t publication) const noexcept {
        return *reinterpret_cast<MidiSlot*>(view_.bytes() + midi_slot_offset(publication));
    }

private:
    explicit MidiRing(detail::View view) noexcept : view_(std::move(view)) {}
    detail::View view_;
};

// A frame travels as one 64-bit cell so that a reader never sees half of it.
inline uint64_t pack_frame(float left, float right) noexcept {
    return uint64_t{std::bit_cast<uint32_t>(left)} | uint64_t{std::bit_cast<uint32_t>(right)} << 32;
}
inline float frame_left(uint64_t cell) noexcept {
    return std::bit_cast<float>(static_cast<uint32_t>(cell));
}
inline float frame_right(uint64_t cell) noexcept {
    return std::bit_cast<float>(static_cast<uint32_t>(cell >> 32));
}

} // namespace kt_link_shm
