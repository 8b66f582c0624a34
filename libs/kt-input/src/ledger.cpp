#include "kt_input/ledger.hpp"

#include <algorithm>

namespace kt_input {
namespace {

// The server echoes an injected event within milliseconds; a note older than this belongs to an
// event the server dropped (a move to where the pointer already was) and must not swallow a later
// event of the user's.
constexpr uint64_t kNoteLifeMs = 1000;
// Bound on notes, should the hook thread not run at all.
constexpr size_t kMaxNotes = 4096;

} // namespace

void InjectionLedger::expect(InjectedKind kind, uint32_t detail, uint64_t now_ms) {
    std::lock_guard lock(m_);
    expire(now_ms);
    if (entries_.size() == kMaxNotes) {
        entries_.pop_front();
    }
    entries_.push_back({kind, detail, now_ms});
}

bool InjectionLedger::claim(InjectedKind kind, uint32_t detail, uint64_t now_ms) {
    std::lock_guard lock(m_);
    expire(now_ms);
    const auto it = std::ranges::find_if(entries_, [&](const Entry& e) {
        return e.kind == kind && (kind == InjectedKind::Motion || e.detail == detail);
    });
    if (it == entries_.end()) {
        return false;
    }
    entries_.erase(it);
    return true;
}

size_t InjectionLedger::pending() const {
    std::lock_guard lock(m_);
    return entries_.size();
}

void InjectionLedger::clear() {
    std::lock_guard lock(m_);
    entries_.clear();
}

void InjectionLedger::expire(uint64_t now_ms) {
    while (!entries_.empty() && now_ms > entries_.front().at_ms + kNoteLifeMs) {
        entries_.pop_front();
    }
}

InjectionLedger& injection_ledger() {
    static InjectionLedger ledger;
    return ledger;
}

} // namespace kt_input
