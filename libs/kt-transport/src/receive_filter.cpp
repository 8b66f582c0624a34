#include "kt_transport/network.hpp"

#include <algorithm>

namespace kt_transport {

bool ReceiveFilter::admits(const SocketAddr& from, std::span<const uint8_t> data) const {
    // The STUN shape as the demultiplexer sees it: first byte 0 or 1, a whole header.
    if (data.size() >= 20 && data[0] <= 1) {
        return true;
    }
    std::lock_guard lock(m_);
    return !closed_ || std::find(sources_.begin(), sources_.end(), from) != sources_.end();
}

void ReceiveFilter::close_to_strangers() {
    std::lock_guard lock(m_);
    closed_ = true;
}

void ReceiveFilter::admit(const SocketAddr& source) {
    std::lock_guard lock(m_);
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) {
        return;
    }
    if (sources_.size() >= kMaxSources) {
        sources_.erase(sources_.begin());
    }
    sources_.push_back(source);
}

} // namespace kt_transport
