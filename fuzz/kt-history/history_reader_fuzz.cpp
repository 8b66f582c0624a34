// Any bytes as "history.json": no crash, and a history that is read keeps its invariants and
// reads back unchanged from the text it is saved as.

#include "kt_desktop/history/history.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kt_desktop::history;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto h = read_history_text(text);
    if (!h) {
        return 0;
    }
    if (h->sessions.size() > kMaxEntries || h->guests.size() > kMaxEntries) {
        std::abort();
    }
    for (const RecentGuest& g : h->guests) {
        if (g.name.empty()) {
            std::abort();
        }
    }
    const auto back = read_history_text(to_pretty_text(*h));
    if (!back || !(*back == *h)) {
        std::abort();
    }
    const auto compact = read_history_text(to_compact_text(*h));
    if (!compact || !(*compact == *h)) {
        std::abort();
    }
    return 0;
}
