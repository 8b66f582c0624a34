/*
 * Turns a received byte stream into whole messages and wraps outgoing text in the same format.
 * Bytes gather in one buffer, and each split moves the consumed offset past what it could
 * complete. The first non-blank byte settles the format, which is then kept, so replies follow
 * what the peer sent. The consumed and scanned offsets both index the buffer, so they have to
 * shift together when it is compacted.
 */
#include "adapter/framing.hpp"

#include "kt_core/text.hpp"
#include "kt_daw/protocol.hpp"

#include <algorithm>

namespace kt_daw::adapter {

namespace {

bool is_blank(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

} // namespace

void BridgeFraming::append(std::string_view bytes) {
    buffer_.append(bytes);
}

Split BridgeFraming::split() {
    if (framing_ == Framing::Undecided) {
        for (std::size_t i = consumed_; i < buffer_.size(); ++i) {
            if (!is_blank(buffer_[i])) {
                // A length within kMaxFrame has zero as its first byte, which is neither blank nor
                // '{', so such a prefix is not mistaken for lines.
                framing_ = buffer_[i] == '{' ? Framing::Lines : Framing::LengthPrefixed;
                break;
            }
        }
    }
    Split out;
    auto& messages = out.messages;
    if (framing_ == Framing::Lines) {
        for (;;) {
            const std::size_t lf = buffer_.find('\n', std::max(consumed_, scanned_));
            if (lf == std::string::npos) {
                scanned_ = buffer_.size();
                break;
            }
            std::string text =
                lossy_utf8(std::string_view(buffer_).substr(consumed_, lf - consumed_));
            messages.emplace_back(kt_core::trim_white_space(text));
            consumed_ = lf + 1;
        }
    } else if (framing_ == Framing::LengthPrefixed) {
        while (buffered() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
            // Big-endian: bytes 00 00 01 02 give 258, and that message is complete once 262 bytes
            // are buffered.
            const std::size_t count = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                      (std::size_t{p[2]} << 8) | std::size_t{p[3]};
            if (count > kMaxFrame) {
                out.lost = Lost::FrameTooLarge;
                break;
            }
            if (buffered() < 4 + count) {
                break;
            }
            messages.push_back(lossy_utf8(std::string_view(buffer_).substr(consumed_ + 4, count)));
            consumed_ += 4 + count;
        }
    }
    // Measured after splitting, so messages already completed do not count towards the limit.
    if (!out.lost && buffered() > kMaxBuffered) {
        out.lost = Lost::Overfull;
    }
    // Compact once the consumed prefix dominates, so a long session does not keep old bytes.
    if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
        buffer_.erase(0, consumed_);
        // With 600 of 1000 bytes consumed and 900 scanned, the search resumes at 300.
        scanned_ = scanned_ > consumed_ ? scanned_ - consumed_ : 0;
        consumed_ = 0;
    }
    return out;
}

std::string BridgeFraming::frame(std::string_view text) const {
    std::string out;
    if (framing_ == Framing::LengthPrefixed) {
        const auto n = static_cast<std::uint32_t>(text.size());
        out.push_back(static_cast<char>(n >> 24));
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
        out.append(text);
        return out;
    }
    out.reserve(text.size() + 1);
    out.append(text);
    out.push_back('\n');
    return out;
}

} // namespace kt_daw::adapter
