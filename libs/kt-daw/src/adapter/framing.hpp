#pragma once
// The byte side of one bridge connection, without the socket: received bytes go in, messages
// come out, and outgoing texts are framed the way the client chose with its first byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_daw::adapter {

inline constexpr std::size_t kMaxBuffered = 0x400000; // a client's unsplit bytes
inline constexpr std::size_t kMaxFrame = 0x100000;    // one length-prefixed message
inline constexpr std::size_t kReadChunk = 8192;

enum class Framing : std::uint8_t { Undecided, Lines, LengthPrefixed };

enum class Lost : std::uint8_t { Overfull, FrameTooLarge };

struct Split {
    std::vector<std::string> messages;
    // Set when the connection is lost after `messages`: a frame longer than kMaxFrame, or more
    // than kMaxBuffered bytes waiting unsplit.
    std::optional<Lost> lost;
};

class BridgeFraming {
public:
    // The caller splits after every append, so at most one read more than kMaxBuffered waits.
    void append(std::string_view bytes);
    // Every complete message in the buffer, in order; a message still arriving stays. Messages
    // that precede what loses the connection are delivered with the loss.
    Split split();
    // `text` as the connection writes it: lines (also while undecided) or length-prefixed.
    std::string frame(std::string_view text) const;

    Framing framing() const { return framing_; }
    std::size_t buffered() const { return buffer_.size() - consumed_; }

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
    // Where the search for the next line feed resumes: a flood without one is scanned once.
    std::size_t scanned_ = 0;
    Framing framing_ = Framing::Undecided;
};

} // namespace kt_daw::adapter
