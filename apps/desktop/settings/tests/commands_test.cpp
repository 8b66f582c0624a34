// The encoder choices as the settings dialog receives them.

#include "kt_desktop/settings/commands.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::settings {
namespace {

// The setting repeats the name for the hardware encoders, while libx264 is offered under
// libopenh264. The absent member appears only when there is a reason text: hevc_vaapi has none, so
// the key is left out and not written as null.
TEST(EncoderChoices, SoftwareEncodersAreReachedThroughTheSoftwareSetting) {
    const std::vector<EncoderChoice> choices = {
        {"hevc_nvenc", false, "Cannot load libcuda.so.1"},
        {"hevc_vaapi", false, std::nullopt},
        {"libx264", true, std::nullopt},
    };
    EXPECT_EQ(write_encoder_choices(choices),
              R"({"encoders":[)"
              R"({"name":"hevc_nvenc","setting":"hevc_nvenc","software":false,)"
              R"("absent":"Cannot load libcuda.so.1"},)"
              R"({"name":"hevc_vaapi","setting":"hevc_vaapi","software":false},)"
              R"({"name":"libx264","setting":"libopenh264","software":true}]})");
    // No choices still give the object with an empty array.
    EXPECT_EQ(write_encoder_choices({}), R"({"encoders":[]})");
}

} // namespace
} // namespace kt_desktop::settings
