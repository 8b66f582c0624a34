/*
 * Tracks the guest's file transfers from a stream of events and derives the rows the view shows.
 * apply changes the entry an event names, then prune drops old finished work. An entry with a
 * batch name is counted in batches, one without is listed by rows. Both views are rebuilt from the
 * entries on request, and the order number given when an entry is created decides what counts as
 * oldest.
 */
#include "kt_desktop/session_state/guest_state.hpp"

#include <algorithm>

namespace kt_desktop::session {

namespace {

bool is_finished(const std::string& status) {
    return status == "done" || status == "failed" || status == "cancelled";
}

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

} // namespace

void GuestTransfers::apply(const TransferEvent& event) {
    using namespace transfer_event;
    // Gives null for an unknown id, so late events for an entry already pruned are ignored, except
    // a failure, which makes a new entry.
    auto find = [&](std::uint64_t id) -> Entry* {
        const auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : &it->second;
    };
    std::visit(Overloaded{
                   [&](const Queued& e) {
                       Entry entry;
                       entry.name = e.name;
                       if (!e.relative_path.empty()) {
                           // The batch is the path's first component: "Drums/kicks/a.wav" belongs
                           // to "Drums". A path without a slash is used whole, because substr
                           // accepts npos as the length.
                           entry.batch = e.relative_path.substr(0, e.relative_path.find('/'));
                       }
                       entry.status = "queued";
                       entry.total = e.size;
                       entry.order = ++last_order_;
                       // A repeated id replaces the earlier entry and takes a new, later place in
                       // the order.
                       entries_.insert_or_assign(e.id, std::move(entry));
                   },
                   [&](const Progress& e) {
                       if (Entry* entry = find(e.id)) {
                           entry->sent = e.sent;
                           entry->total = e.total;
                           // Progress moves just a queued entry to "sending"; a paused, cancelled
                           // or finished one keeps its status even though its byte counts are
                           // updated.
                           if (entry->status == "queued") {
                               entry->status = "sending";
                           }
                       }
                   },
                   [&](const Done& e) {
                       if (Entry* entry = find(e.id)) {
                           entry->status = "done";
                           // The last progress event may have come before the final bytes, so the
                           // count is raised to the full size.
                           entry->sent = entry->total;
                           entry->existing = e.existing;
                       }
                   },
                   [&](const Failed& e) {
                       if (Entry* entry = find(e.id)) {
                           entry->status = "failed";
                           entry->reason = e.reason;
                           return;
                       }
                       // A file can fail without having been queued. It gets an entry here so the
                       // failure is shown, with no batch, and so appears among the loose rows.
                       Entry entry;
                       entry.name = e.name;
                       entry.reason = e.reason;
                       entry.status = "failed";
                       entry.order = ++last_order_;
                       entries_.emplace(e.id, std::move(entry));
                   },
                   [&](const Paused& e) {
                       Entry* entry = find(e.id);
                       // A pause or resume arriving after the end must not bring a finished
                       // transfer back to life.
                       if (entry == nullptr || is_finished(entry->status)) {
                           return;
                       }
                       if (e.paused) {
                           entry->status = "paused";
                       } else {
                           // Resuming picks the status from the bytes sent: 4096 gives "sending",
                           // 0 gives "queued" until the next progress event.
                           entry->status = entry->sent != 0 ? "sending" : "queued";
                       }
                   },
                   [&](const Cancelled& e) {
                       if (Entry* entry = find(e.id)) {
                           entry->status = "cancelled";
                       }
                   },
                   [&](const Skipped& e) {
                       skipped_.insert(skipped_.end(), e.names.begin(), e.names.end());
                       if (skipped_.size() > kMaxSkippedNames) {
                           // Cuts from the end, so the earliest skipped names are kept and later
                           // ones are lost.
                           skipped_.resize(kMaxSkippedNames);
                       }
                   },
               },
               event);
    prune();
}

void GuestTransfers::prune() {
    const auto loose = static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& kv) { return !kv.second.batch; }));
    // The count includes unfinished transfers but just finished ones are erased. At three over the
    // limit with two finished, both go and the list stays one over.
    if (loose > kMaxLooseTransfers) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> finished; // (order, id)
        for (const auto& [id, e] : entries_) {
            if (!e.batch && is_finished(e.status)) {
                finished.emplace_back(e.order, id);
            }
        }
        // Pairs compare by order first, so the oldest finished entries come first.
        std::sort(finished.begin(), finished.end());
        const std::size_t excess = std::min(loose - kMaxLooseTransfers, finished.size());
        for (std::size_t i = 0; i < excess; ++i) {
            entries_.erase(finished[i].second);
        }
    }

    const std::vector<BatchRow> rows = batches();
    if (rows.size() <= kMaxBatches) {
        return;
    }
    const std::size_t wanted = rows.size() - kMaxBatches;
    std::vector<std::string> drop;
    for (const BatchRow& row : rows) {
        if (drop.size() == wanted) {
            break;
        }
        // The rows come oldest first, and a batch with anything queued, sending or paused is
        // passed over. Two over the limit with the oldest still active, the next two inactive
        // batches go.
        if (row.active == 0) {
            drop.push_back(row.name);
        }
    }
    // A dropped batch loses all its entries at once; a partial removal would leave it listed with
    // wrong totals.
    std::erase_if(entries_, [&](const auto& kv) {
        return kv.second.batch &&
               std::find(drop.begin(), drop.end(), *kv.second.batch) != drop.end();
    });
}

std::vector<TransferRow> GuestTransfers::rows() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order; // (order, id)
    for (const auto& [id, e] : entries_) {
        if (!e.batch) {
            order.emplace_back(e.order, id);
        }
    }
    std::sort(order.begin(), order.end());
    std::vector<TransferRow> rows;
    rows.reserve(order.size());
    for (const auto& [unused, id] : order) {
        const Entry& e = entries_.at(id);
        rows.push_back({id, e.name, e.sent, e.total, e.status, e.reason, e.existing});
    }
    return rows;
}

std::vector<BatchRow> GuestTransfers::batches() const {
    struct Building {
        BatchRow row;
        std::uint64_t first_order = 0;
        std::vector<std::pair<std::uint64_t, std::string>> sending;
    };
    std::map<std::string, Building, std::less<>> by_name;
    for (const auto& [id, e] : entries_) {
        if (!e.batch) {
            continue;
        }
        auto [it, inserted] = by_name.try_emplace(*e.batch);
        Building& b = it->second;
        if (inserted) {
            b.row.name = *e.batch;
            b.first_order = e.order;
        }
        // Entries need not be visited in order of creation, so the batch's place is the smallest
        // order found among its files.
        b.first_order = std::min(b.first_order, e.order);
        BatchRow& row = b.row;
        row.ids.push_back(id);
        row.files += 1;
        row.bytes_total += e.total;
        // A finished file counts in full, the others by what was sent: one done at 100 and one at
        // 30 of 50 give 130 of 150.
        row.bytes_done += e.status == "done" ? e.total : e.sent;
        if (e.status == "done") {
            row.done += 1;
            row.existing += e.existing ? 1 : 0;
        } else if (e.status == "failed") {
            row.failed += 1;
            // Limits the texts, not the count: row.failed still includes failures whose text is
            // left out.
            if (row.failures.size() < kMaxBatchFailures) {
                row.failures.push_back(e.name + " : " + e.reason.value_or(""));
            }
        } else if (e.status == "cancelled") {
            row.cancelled += 1;
        } else if (e.status == "paused") {
            row.paused += 1;
            // A paused file counts as both paused and active, which also protects its batch from
            // prune.
            row.active += 1;
        } else {
            row.active += 1;
            // Queued files are active too but are not named among the current ones.
            if (e.status == "sending") {
                b.sending.emplace_back(e.order, e.name);
            }
        }
    }
    std::vector<std::pair<std::uint64_t, BatchRow>> ordered;
    ordered.reserve(by_name.size());
    for (auto& [name, b] : by_name) {
        // Sorted by order, so the names kept under the limit are those of the files queued
        // earliest.
        std::sort(b.sending.begin(), b.sending.end());
        for (std::size_t i = 0; i < b.sending.size() && i < kMaxBatchCurrent; ++i) {
            b.row.current.push_back(std::move(b.sending[i].second));
        }
        std::sort(b.row.ids.begin(), b.row.ids.end());
        std::sort(b.row.failures.begin(), b.row.failures.end());
        ordered.emplace_back(b.first_order, std::move(b.row));
    }
    // Compares the order alone, as std::pair's own comparison would also need an ordering for
    // BatchRow. Orders are not shared between entries, so there are no ties.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BatchRow> rows;
    rows.reserve(ordered.size());
    for (auto& [unused, row] : ordered) {
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace kt_desktop::session
