#pragma once
// Files and folders the guest sends to the host: planning and hashing (on the "kt-hash-{}"
// threads of kt-files), offers on "ctrl", chunks on the reliable "files" lane paced under a
// budget from the lane's measured drain rate and the round trip, and the host's replies. All of
// it belongs to the session thread; the hash results arrive on `results`, which the loop selects.

#include "kt_core/channel.hpp"
#include "kt_files/outgoing.hpp"
#include "kt_session/guest/session.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kt_session::guest {

struct GuestState;

inline constexpr std::size_t kMaxActiveSends = 4;
inline constexpr std::uint64_t kMinFileBudget = 65'536;
inline constexpr std::uint64_t kMaxFileBudget = 262'144;

struct GuestFiles {
    GuestFiles();

    kt_core::Receiver<kt_files::HashResult> results;
    // Behind a pointer: the table closes its hash queue in a destructor of its own, which leaves
    // it without a move the state could use.
    std::unique_ptr<kt_files::OutgoingTransfers> transfers;
    std::uint64_t next_id = 1;
    // The drain-rate estimate of the "files" lane, in bits per second.
    double rate_bps = 0;
    std::optional<kt_core::Instant> sample_at;
    std::uint64_t traffic_at_sample = 0;
    std::uint64_t sent_since_sample = 0;
    std::optional<kt_core::Instant> rate_at;
    // The last button, wheel, key or MIDI event that went to the host: file chunks stand back
    // for 300 ms after it so that they never queue in front of live input.
    std::optional<kt_core::Instant> last_live_input;

    // Anything hashing, waiting or being sent.
    bool busy() const;
};

// The two drop tags that kt-files carries through to the Done event.
std::uint32_t drop_tag32(DropInfo drop);
DropInfo drop_from_tags(std::uint32_t tag32, std::uint16_t tag16);

void send_files(GuestState& s, const std::vector<std::filesystem::path>& paths, DropInfo drop);
void on_hash_result(GuestState& s, kt_files::HashResult result);
void pause_file(GuestState& s, std::uint64_t id, bool paused);
void cancel_file(GuestState& s, std::uint64_t id);
// The host's accept, refusal and completion.
void on_file_accept(GuestState& s, std::uint64_t id, std::uint64_t offset);
void on_file_refused(GuestState& s, std::uint64_t id, std::string text);
void on_file_done(GuestState& s, std::uint64_t id, bool existing);
// A connection came back or was replaced: every offered file is offered again, and the host's
// accept says where to resume.
void requeue_active_files(GuestState& s);

// Bytes the "files" lane may hold now (0 while the guest gives live input).
std::uint64_t file_budget(GuestState& s, kt_core::Instant now, std::uint64_t lane_traffic);
// The files step of the 10 ms tick: promotion and offers, then chunks while the lane's
// traffic (`lane_traffic` when the step starts, plus what this step queues) is under budget.
void files_step(GuestState& s, kt_core::Instant now, std::uint64_t lane_traffic);

} // namespace kt_session::guest
