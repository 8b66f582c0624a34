/*
 * Renders the preview inside the audio callback, where it must neither block nor free a sound.
 * render() first takes commands from the queue, then produces frames with a fade and a volume
 * ramp, and last publishes position and playing flag. A command that would cut audible sound waits
 * in pending_ until the fade reaches zero. Replaced sounds go back through the return queue to be
 * released elsewhere.
 */
#include "kt_samples/preview_voice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_samples {

// A two-hundredth of a second, 240 frames at 48000 Hz, but at least 16 so that very low rates
// still fade.
std::uint32_t preview_fade_frames(std::uint32_t rate) {
    return std::max(16U, rate / 200);
}

PreviewVoice::PreviewVoice(float fade_step, kt_core::SpscConsumer<VoiceCommand> commands,
                           kt_core::SpscProducer<SoundRef> returns,
                           std::shared_ptr<PreviewShared> shared)
    : commands_(std::move(commands)), returns_(std::move(returns)), shared_(std::move(shared)),
      fade_step_(fade_step), volume_(shared_->volume.load(std::memory_order_relaxed)) {}

void PreviewVoice::give_back(SoundRef&& sound) noexcept {
    if (!sound) {
        return;
    }
    // With the return queue full, the sound is parked here and offered again at the next render.
    if (!returns_.try_push(std::move(sound)) && parked_count_ < parked_.size()) {
        parked_[parked_count_++] = std::move(sound);
    }
}

void PreviewVoice::apply(VoiceCommand& command) noexcept {
    switch (command.tag) {
    case VoiceTag::Seek:
        position_ = command.frame;
        break;
    case VoiceTag::Stop:
        active_ = false;
        position_ = 0;
        break;
    case VoiceTag::Play:
        // The old sound must be handed back first; assigning over it could free it inside the
        // callback.
        give_back(std::move(sound_));
        sound_ = std::move(command.sound);
        position_ = command.frame;
        looping_ = command.looping;
        active_ = true;
        break;
    case VoiceTag::SetLoop:
        looping_ = command.looping;
        break;
    }
}

void PreviewVoice::take_commands() noexcept {
    while (parked_count_ > 0 && returns_.try_push(std::move(parked_[parked_count_ - 1]))) {
        --parked_count_;
    }
    int taken = 0;
    while (taken < kMaxCommandsPerRender) {
        VoiceCommand* front = commands_.front();
        if (front == nullptr) {
            break;
        }
        // Moved out before pop(), which gives the slot back to the producer.
        VoiceCommand command = std::move(*front);
        commands_.pop();
        // Takes effect at once, as it makes no jump in the signal, and does not count towards the
        // limit.
        if (command.tag == VoiceTag::SetLoop) {
            looping_ = command.looping;
            continue;
        }
        ++taken;
        // Nothing is audible, so the command applies directly and replaces one still waiting.
        if (fade_ <= 0 || !active_) {
            fade_ = 0;
            if (pending_) {
                give_back(std::move(pending_->sound));
                pending_.reset();
            }
            apply(command);
            continue;
        }
        // Only the newest command survives a fade: if Play B arrives while Play A waits, A's sound
        // is handed back and B starts.
        if (pending_) {
            give_back(std::move(pending_->sound));
        }
        pending_ = std::move(command);
    }
}

std::array<float, 2> PreviewVoice::next_frame() noexcept {
    if (!active_ || !sound_) {
        return {0, 0};
    }
    const std::uint64_t written = sound_->written();
    if (position_ < written) {
        const float* chunk = sound_->chunk(position_ / PreviewSound::kChunkFrames);
        const std::uint64_t at = (position_ % PreviewSound::kChunkFrames) * 2;
        ++position_;
        if (chunk == nullptr) {
            return {0, 0};
        }
        return {chunk[at], chunk[at + 1]};
    }
    if (sound_->complete()) {
        if (written > 0 && looping_) {
            position_ = 0;
            // The position is back at 0, below written, so this call reads a frame instead of
            // recursing again.
            return next_frame();
        }
        active_ = false;
        position_ = written;
    }
    // Also reached when the decoder is behind: silence goes out and the position waits for the
    // data.
    return {0, 0};
}

void PreviewVoice::render(std::span<float> out) noexcept {
    take_commands();
    const float frames_of_fade = 1.0F / fade_step_;
    // Recovers the fade length from the step. The bounds matter because converting NaN, a negative
    // or a too large float to an integer is undefined.
    const std::uint64_t fade_frames =
        std::isnan(frames_of_fade) || frames_of_fade <= 0
            ? 0
            : (frames_of_fade >= 1.8e19F ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(frames_of_fade));
    const float target_volume = shared_->volume.load(std::memory_order_relaxed);
    const std::size_t frames = out.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        if (fade_ <= 0 && pending_) {
            VoiceCommand command = std::move(*pending_);
            pending_.reset();
            apply(command);
        }
        std::array<float, 2> frame;
        float target = 0;
        if (!sound_ || looping_) {
            frame = next_frame();
            // Evaluated after next_frame(), which may have just ended the sound.
            target = !pending_ && active_ ? 1.0F : 0.0F;
        } else {
            const std::uint64_t written = sound_->written();
            const std::uint64_t left = written > position_ ? written - position_ : 0;
            // Starts the fade early enough to reach silence at the end: with 240 fade frames and
            // 10000 in the sound, from frame 9760. A looping sound skips this.
            const bool near_end = sound_->complete() && left <= fade_frames;
            frame = next_frame();
            target = !pending_ && active_ && !near_end ? 1.0F : 0.0F;
        }
        if (target > fade_) {
            fade_ = std::min(fade_ + fade_step_, target);
        } else if (target < fade_) {
            fade_ = std::max(fade_ - fade_step_, target);
        }
        if (volume_ < target_volume) {
            volume_ = std::min(volume_ + kVolumeStep, target_volume);
        } else if (volume_ > target_volume) {
            volume_ = std::max(volume_ - kVolumeStep, target_volume);
        }
        const float gain = volume_ * fade_;
        out[2 * i] = std::clamp(frame[0] * gain, -1.0F, 1.0F);
        out[2 * i + 1] = std::clamp(frame[1] * gain, -1.0F, 1.0F);
    }
    shared_->position.store(position_, std::memory_order_relaxed);
    // A waiting Play or Seek counts as playing. During a Stop's fade the flag stays set through
    // active_.
    const bool waiting = pending_ && pending_->tag != VoiceTag::Stop;
    shared_->playing.store(waiting || active_, std::memory_order_relaxed);
}

} // namespace kt_samples
