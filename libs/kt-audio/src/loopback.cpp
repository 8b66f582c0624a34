#include "kt_audio/loopback.hpp"

#include <algorithm>
#include <cstring>

namespace kt_audio {

namespace {

bool contains(std::span<const std::uint32_t> list, std::uint32_t pid) {
    return std::find(list.begin(), list.end(), pid) != list.end();
}

// One pass of the ordering: the processes of sessions in the given state, in the order of pids.
void append_sessions(std::span<const std::uint32_t> pids, std::span<const SessionEntry> sessions,
                     bool active, std::vector<std::uint32_t>& out) {
    for (std::uint32_t pid : pids) {
        const bool has = std::any_of(sessions.begin(), sessions.end(), [&](const SessionEntry& s) {
            return s.active == active && s.pid == pid;
        });
        if (has && !contains(out, pid)) {
            out.push_back(pid);
        }
    }
}

} // namespace

std::vector<std::uint32_t> order_capture_candidates(std::span<const std::uint32_t> pids,
                                                    std::span<const SessionEntry> sessions) {
    std::vector<std::uint32_t> out;
    append_sessions(pids, sessions, true, out);
    append_sessions(pids, sessions, false, out);
    for (std::uint32_t pid : pids) {
        if (!contains(out, pid)) {
            out.push_back(pid);
        }
    }
    return out;
}

SampleRing::SampleRing(std::size_t capacity_floats)
    : storage_(std::max<std::size_t>(capacity_floats, 2)) {}

std::uint64_t SampleRing::advance(std::uint64_t position, std::size_t n) const {
    return (position + n) % (2 * storage_.size());
}

std::size_t SampleRing::free_space(std::uint64_t write) const {
    const std::uint64_t size2 = 2 * storage_.size();
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    const std::uint64_t held = (write + size2 - read) % size2;
    return storage_.size() - static_cast<std::size_t>(held);
}

std::size_t SampleRing::held() const {
    const std::uint64_t size2 = 2 * storage_.size();
    return static_cast<std::size_t>(
        (write_.load(std::memory_order_acquire) + size2 - read_.load(std::memory_order_acquire)) %
        size2);
}

bool SampleRing::write(std::span<const float> samples) {
    const std::uint64_t write = write_.load(std::memory_order_relaxed);
    if (free_space(write) < samples.size()) {
        return false;
    }
    const std::size_t cap = storage_.size();
    const std::size_t slot = write < cap ? write : write - cap;
    const std::size_t first = std::min(samples.size(), cap - slot);
    std::memcpy(storage_.data() + slot, samples.data(), first * sizeof(float));
    std::memcpy(storage_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
    write_.store(advance(write, samples.size()), std::memory_order_release);
    return true;
}

bool SampleRing::write_silence(std::size_t floats) {
    const std::uint64_t write = write_.load(std::memory_order_relaxed);
    if (free_space(write) < floats) {
        return false;
    }
    const std::size_t cap = storage_.size();
    const std::size_t slot = write < cap ? write : write - cap;
    const std::size_t first = std::min(floats, cap - slot);
    std::fill_n(storage_.data() + slot, first, 0.0f);
    std::fill_n(storage_.data(), floats - first, 0.0f);
    write_.store(advance(write, floats), std::memory_order_release);
    return true;
}

void SampleRing::drain(std::vector<float>& out) {
    const std::uint64_t size2 = 2 * storage_.size();
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    const std::uint64_t write = write_.load(std::memory_order_acquire);
    const auto taken = static_cast<std::size_t>((write + size2 - read) % size2) & ~std::size_t{1};
    if (taken == 0) {
        return;
    }
    const std::size_t cap = storage_.size();
    const std::size_t slot = read < cap ? read : read - cap;
    const std::size_t first = std::min(taken, cap - slot);
    out.insert(out.end(), storage_.begin() + static_cast<std::ptrdiff_t>(slot),
               storage_.begin() + static_cast<std::ptrdiff_t>(slot + first));
    out.insert(out.end(), storage_.begin(),
               storage_.begin() + static_cast<std::ptrdiff_t>(taken - first));
    read_.store(advance(read, taken), std::memory_order_release);
}

LoopbackCapture::LoopbackCapture(std::shared_ptr<Shared> shared, std::uint32_t rate,
                                 std::uint32_t pid, std::move_only_function<void()> join)
    : shared_(std::move(shared)), rate_(rate), pid_(pid), join_(std::move(join)) {}

LoopbackCapture::~LoopbackCapture() {
    shared_->stop.store(true, std::memory_order_release);
    if (join_) {
        join_();
    }
}

} // namespace kt_audio
