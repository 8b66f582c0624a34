/*
 * Opens the guest's audio output on demand and keeps its retry schedule. A failed open sets the
 * earliest time of the next try and lengthens the wait, so calls that come sooner return without
 * using the opener. A successful open applies the stored volume and hearing protection and clears
 * the schedule. Dropping a stopped device leaves an error behind, which the next successful open
 * turns into the notice that sound is back.
 */
#include "audio.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace kt_session::guest {

namespace {
constexpr const char* kTarget = "kt_session::guest_audio";
constexpr kt_core::Duration kFirstRetry = std::chrono::seconds(2);
constexpr kt_core::Duration kLongestRetry = std::chrono::seconds(15);
} // namespace

void GuestAudio::reopen_output(kt_core::Instant now) {
    asked = true;
    if (output || (next_retry && now < *next_retry)) {
        return;
    }
    AudioOpenRequest request{device, rate_hint, playout_profile, exclusive, levels};
    auto opened = opener ? opener(request)
                         : std::expected<std::unique_ptr<AudioOutput>, std::string>(
                               std::unexpected(std::string("no audio output device")));
    if (!opened) {
        const std::string& error = opened.error();
        KT_LOG_WARN(kTarget, "audio output cannot be opened: {} (retrying in {} s)", error,
                    std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count());
        if (last_error != error) {
            notice = AudioNotice{
                1, fmt::format("Sortie audio indisponible : {}. Nouvel essai automatique.", error)};
        }
        last_error = error;
        next_retry = now + retry_delay;
        // next_retry already holds the current delay, so the doubling counts from the next
        // failure: 2, 4, 8, then 16 cut to 15 s.
        retry_delay = std::min(retry_delay * 2, kLongestRetry);
        return;
    }
    output = std::move(*opened);
    output->set_volume(std::clamp(volume, 0.0F, 1.0F));
    output->set_hearing_protection(hearing_protection);
    ++opens;
    if (last_error) {
        last_error.reset();
        KT_LOG_INFO(kTarget, "audio output open again");
        notice = AudioNotice{0, "Sortie audio rétablie"};
    }
    // There is one notice slot, so a refused exclusive mode replaces the notice of restored sound
    // set just above.
    if (auto refused = output->exclusive_refused()) {
        notice = AudioNotice{
            1, fmt::format("Mode exclusif refusé : {}. Lecture en mode partagé.", *refused)};
    }
    status.clear();
    next_retry.reset();
    retry_delay = kFirstRetry;
}

void GuestAudio::drop_stopped_device() {
    KT_LOG_WARN(kTarget, "audio output device stopped, re-opening");
    output.reset();
    next_retry.reset();
    status = "périphérique arrêté";
    last_error = status;
}

} // namespace kt_session::guest
