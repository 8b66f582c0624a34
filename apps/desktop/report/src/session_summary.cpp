#include "kt_desktop/publish/view.hpp"
#include "kt_desktop/report/report.hpp"

#include <mutex>

namespace kt_desktop::report {

using kt_json::Array;
using kt_json::Object;
using kt_json::Value;

namespace {

std::mutex slot_mutex;
std::optional<Value> slot;

// The summary takes its members from the session view, so each carries the view's own form.
Value member(const Value& view, std::string_view key) {
    const Value* found = view.find(key);
    return found != nullptr ? *found : Value();
}

std::uint64_t count(const Value& view, std::string_view key) {
    const Value* found = view.find(key);
    const Array* list = found != nullptr ? found->as_array() : nullptr;
    return list != nullptr ? list->size() : 0;
}

Value host_summary(const Value& view) {
    Array guests;
    if (const Value* rows = view.find("guests"); rows != nullptr && rows->as_array() != nullptr) {
        for (const Value& row : *rows->as_array()) {
            guests.push_back(Object{{"connected", member(row, "connected")},
                                    {"reconnecting", member(row, "reconnecting")},
                                    {"relayed", member(row, "relayed")},
                                    {"stats", member(row, "stats")}});
        }
    }
    Object summary{
        {"role", "host"}, {"guests", std::move(guests)}, {"filesReceived", count(view, "files")}};
    for (std::string_view key :
         {"status", "error", "quality", "video", "audio", "midi", "adapter"}) {
        summary.emplace(std::string(key), member(view, key));
    }
    return summary;
}

Value guest_summary(const Value& view) {
    std::uint64_t failed = 0;
    if (const Value* rows = view.find("transfers"); rows != nullptr && rows->as_array()) {
        for (const Value& row : *rows->as_array()) {
            const Value* status = row.find("status");
            if (status != nullptr && status->as_string() && *status->as_string() == "failed") {
                ++failed;
            }
        }
    }
    Object summary{
        {"role", "guest"}, {"transfers", count(view, "transfers")}, {"failedTransfers", failed}};
    for (std::string_view key :
         {"status", "reconnecting", "endedReason", "audioQuality", "audioReceived", "audioLimit",
          "audioRate", "bufferMode", "relayed", "stats", "daw"}) {
        summary.emplace(std::string(key), member(view, key));
    }
    return summary;
}

} // namespace

std::optional<kt_json::Value> session_summary(const session::SessionState& state) {
    if (std::holds_alternative<session::Idle>(state)) {
        return std::nullopt;
    }
    const Value view = publish::build_session_view(state);
    if (std::holds_alternative<session::HostSessionState>(state)) {
        return host_summary(view);
    }
    return guest_summary(view);
}

void remember_session(const session::SessionState& state) {
    std::optional<Value> summary = session_summary(state);
    if (!summary) {
        return;
    }
    std::lock_guard lock(slot_mutex);
    slot = std::move(summary);
}

std::optional<kt_json::Value> last_session() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

} // namespace kt_desktop::report
