#pragma once
// A minimal Ogg Opus writer, so that an independent decoder can read our packets: one packet per
// page, headers as the Ogg Opus mapping lays them out.

#include <cstdint>
#include <string>
#include <vector>

namespace kt_audio_test {

void write_ogg_opus(const std::string& path, const std::vector<std::vector<std::uint8_t>>& packets,
                    std::uint32_t frames_per_packet);

} // namespace kt_audio_test
