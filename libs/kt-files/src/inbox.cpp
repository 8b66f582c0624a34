/*
 * Works out where received files go and owns the index of files already stored. The dated folder
 * is fixed when the inbox is created, and guest folders hang below it. The index is loaded on
 * first use and, if it has unsaved changes, saved when the inbox is destroyed or assigned over.
 * Guests are known by number; an account set for a number replaces it in the owner tag.
 */
#include "kt_files/inbox.hpp"

#include "fs.hpp"
#include "kt_files/blake3.hpp"

#include <ctime>
#include <fmt/format.h>
#include <random>
#include <utility>

namespace kt_files {

// The folder name is taken from t once, so a session that runs past midnight stays in the folder
// it began with. The Guest layout leaves it empty, and guest folders then sit directly under the
// root.
Inbox Inbox::create(std::filesystem::path root, InboxLayout layout, FilePolicy policy,
                    const std::tm& t, IndexClock clock) {
    Inbox inbox;
    inbox.root_ = std::move(root);
    inbox.policy_ = std::move(policy);
    inbox.clock_ = std::move(clock);
    switch (layout) {
    case InboxLayout::Guest:
        break;
    case InboxLayout::Date:
        // tm counts years from 1900 and months from 0: 126, 2 and 9 give "2026-03-09".
        inbox.dated_ = fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        break;
    case InboxLayout::Session:
        // Gives "2026-03-09 14h05"; a ':' would not do in a Windows file name.
        inbox.dated_ = fmt::format("{:04}-{:02}-{:02} {:02}h{:02}", t.tm_year + 1900, t.tm_mon + 1,
                                   t.tm_mday, t.tm_hour, t.tm_min);
        break;
    }
    return inbox;
}

Inbox Inbox::create(std::filesystem::path root, InboxLayout layout, FilePolicy policy) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &now);
#else
    ::localtime_r(&now, &local);
#endif
    return create(std::move(root), layout, std::move(policy), local);
}

// index_ is exchanged rather than moved because a moved-from optional still holds a value: the old
// inbox's destructor could then save an emptied index over the real one.
Inbox::Inbox(Inbox&& other) noexcept
    : incoming(std::move(other.incoming)), completed(std::move(other.completed)),
      pending(std::move(other.pending)), jobs(std::move(other.jobs)), space(std::move(other.space)),
      session_bytes_written(other.session_bytes_written), root_(std::move(other.root_)),
      dated_(std::move(other.dated_)), policy_(std::move(other.policy_)),
      index_(std::exchange(other.index_, std::nullopt)), clock_(std::move(other.clock_)) {}

Inbox& Inbox::operator=(Inbox&& other) noexcept {
    if (this != &other) {
        // The index about to be replaced may hold entries that are not on disk yet.
        if (index_ && index_->dirty()) {
            index_->save();
        }
        incoming = std::move(other.incoming);
        completed = std::move(other.completed);
        pending = std::move(other.pending);
        jobs = std::move(other.jobs);
        space = std::move(other.space);
        session_bytes_written = other.session_bytes_written;
        root_ = std::move(other.root_);
        dated_ = std::move(other.dated_);
        policy_ = std::move(other.policy_);
        index_ = std::exchange(other.index_, std::nullopt);
        clock_ = std::move(other.clock_);
    }
    return *this;
}

Inbox::~Inbox() {
    if (index_ && index_->dirty()) {
        index_->save();
    }
}

// Builds the path without creating it. A name that cannot be sanitised falls back to the number,
// as in "invite-3"; guests whose names sanitise alike share a folder.
std::filesystem::path Inbox::guest_dir(std::uint32_t guest, std::string_view display_name) const {
    auto name = sanitize_file_name(display_name);
    std::filesystem::path dir = root_;
    if (!dated_.empty()) {
        dir /= dated_;
    }
    return dir / fs::from_utf8(name ? *name : fmt::format("invite-{}", guest));
}

InboxIndex& Inbox::index() {
    if (!index_) {
        index_ = InboxIndex::load(root_ / ".kestrune" / "index.tsv", clock_);
    }
    return *index_;
}

// The "g" and "u" prefixes keep a guest number from matching an account's tag.
std::string Inbox::part_owner(std::uint32_t guest) const {
    const auto it = owners_.find(guest);
    return it == owners_.end() ? fmt::format("g{}", guest) : it->second;
}

// The tag is "u" and 32 hex digits, the same whenever the account returns, whatever its guest
// number. An empty account removes the earlier tag, so part_owner goes back to the number.
void Inbox::set_sender(std::uint32_t guest, std::string_view account) {
    if (account.empty()) {
        owners_.erase(guest);
        return;
    }
    Blake3 hash;
    // A tag of its own, so that the name says nothing a hash of the bare id would.
    constexpr std::string_view kTag = "kestrune part owner\n";
    hash.update(kTag.data(), kTag.size());
    hash.update(account.data(), account.size());
    const auto sum = hash.finalize();
    // 128 bits tell accounts apart and keep the name short.
    owners_.insert_or_assign(guest, "u" + to_hex(std::span(sum).first(16)));
}

void Inbox::forget_sender(std::uint32_t guest) {
    owners_.erase(guest);
}

std::filesystem::path Inbox::partial_dir() const {
    return root_ / ".kestrune" / "partial";
}

} // namespace kt_files
