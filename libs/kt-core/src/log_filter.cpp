/*
 * Parses a comma-separated filter text into per-target level thresholds plus an optional default,
 * then answers whether a level is enabled for a target. Parsing leaves the items sorted from
 * longest target to shortest, and the lookup relies on that order: it stops at the first item that
 * covers the target. The environment path checks the text for valid UTF-8 before parsing and falls
 * back to the builtin filter when either step fails. The builtin and environment filters are each
 * built once, on first use, and live until the process ends.
 */
#include "kt_core/log_filter.hpp"

#include <algorithm>
#include <cstdlib>

namespace kt_core::log {

namespace {

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The cast requires LevelFilter to number its levels exactly as Level does. "off" is matched here
// because it is a threshold, not a level; setting bit 0x20 folds ASCII upper case, so 'O' (0x4F)
// becomes 'o' (0x6F).
std::optional<LevelFilter> parse_level_filter(std::string_view word) {
    if (auto level = parse_level(word)) {
        return static_cast<LevelFilter>(*level);
    }
    if (word.size() == 3 && (word[0] | 0x20) == 'o' && (word[1] | 0x20) == 'f' &&
        (word[2] | 0x20) == 'f') {
        return LevelFilter::Off;
    }
    return std::nullopt;
}

// A target is a namespace path: identifier segments joined by "::".
bool valid_target(std::string_view target) {
    // For "a::b" the first pass checks "a" and drops three characters, the second checks "b" and
    // finds no separator. A leading, trailing or doubled "::" leaves an empty segment and is
    // rejected, as is the empty target; a single ':' fails the character check.
    while (true) {
        const size_t end = target.find("::");
        const std::string_view segment = target.substr(0, end);
        if (segment.empty()) {
            return false;
        }
        for (char c : segment) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_';
            if (!ok) {
                return false;
            }
        }
        if (end == std::string_view::npos) {
            return true;
        }
        target.remove_prefix(end + 2);
    }
}

// The match ends on a segment boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view item, std::string_view target) {
    if (!target.starts_with(item)) {
        return false;
    }
    return target.size() == item.size() || target.substr(item.size()).starts_with("::");
}

bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index must lie inside the text
        // before the loop below reads it.
        if (i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs each number of continuation bytes, indexed by extra. It
        // rejects overlong forms: C1 81 decodes to 0x41, below the 0x80 minimum for two bytes.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

} // namespace

std::string FilterError::display() const {
    return "invalid log filter item \"" + item + "\"";
}

// Stops at the first bad item and returns it untrimmed in the error. Blank items, as in
// "a=off,,b=off", are skipped, and an item without '=' sets the default, the last one winning.
std::expected<Filter, FilterError> Filter::parse(std::string_view text) {
    Filter filter;
    size_t start = 0;
    // The bound includes text.size() so that the piece after a final comma is still visited. The
    // last piece sets start to text.size() + 1, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        const std::string_view raw = text.substr(start, comma - start);
        start = comma + 1;
        const std::string_view item = trim(raw);
        if (item.empty()) {
            continue;
        }
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level_filter(item);
            if (!level) {
                return std::unexpected(FilterError{std::string(raw)});
            }
            filter.default_level_ = *level;
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level_filter(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) {
            return std::unexpected(FilterError{std::string(raw)});
        }
        // A later item for the same target replaces the earlier one.
        std::erase_if(filter.items_, [&](const Item& it) { return it.target == target; });
        filter.items_.push_back(Item{std::string(target), *level});
    }
    // Items covering one target are all prefixes of it, so longer means more specific. Two
    // different targets of equal length cannot both cover it, so their relative order never
    // affects a lookup.
    std::stable_sort(filter.items_.begin(), filter.items_.end(), [](const Item& a, const Item& b) {
        return a.target.size() > b.target.size();
    });
    return filter;
}

// kDefaultFilter has to parse, because the result is dereferenced without a check.
const Filter& Filter::builtin_default() {
    // Never destroyed, like the sinks that read it.
    static const auto* filter = new Filter(*parse(kDefaultFilter));
    return *filter;
}

// A set but empty value is not a failure: it parses to a filter with neither default nor items,
// and the builtin one is not used.
Filter Filter::from_env_value(const char* value) {
    if (value == nullptr) {
        return builtin_default();
    }
    const std::string_view text(value);
    if (!valid_utf8(text)) {
        return builtin_default();
    }
    auto parsed = parse(text);
    return parsed ? *std::move(parsed) : builtin_default();
}

bool Filter::enabled(Level level, std::string_view target) const {
    LevelFilter threshold = default_level_.value_or(LevelFilter::Off);
    for (const Item& item : items_) {
        if (covers(item.target, target)) {
            threshold = item.level;
            break;
        }
    }
    // Levels and thresholds share one numeric scale on which a larger value is more severe, so a
    // record passes at its threshold or above.
    return static_cast<uint8_t>(level) >= static_cast<uint8_t>(threshold);
}

const Filter& env_filter() {
    static const auto* filter = new Filter(Filter::from_env_value(std::getenv("KT_LOG")));
    return *filter;
}

} // namespace kt_core::log
