// The Windows build has no named sections yet (their OS layer comes with the other Windows
// layers). The tests of what sits above the mapping open theirs here instead: sections in this
// process's memory, zero-filled when first opened and shared by name between opens as the
// system's are. They are never freed: a test program opens a few dozen of at most 2 MiB.

#include "kt_link_shm/section.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kt_link_shm::detail {

View::View(View&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

View& View::operator=(View&& other) noexcept {
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

View::~View() = default;

std::expected<View, std::string> open_view(std::string_view section_name, size_t size,
                                           const OpenErrors&) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, size_t>, std::unique_ptr<std::byte[]>> sections;
    std::lock_guard lock(mutex);
    auto& bytes = sections[{std::string(section_name), size}];
    if (!bytes) {
        bytes = std::make_unique<std::byte[]>(size);
    }
    return View(bytes.get(), size);
}

} // namespace kt_link_shm::detail
