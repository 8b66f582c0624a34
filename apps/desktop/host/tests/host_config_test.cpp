/*
 * Checks how stored settings turn into the host's session configuration. Each check starts from
 * the default settings, changes only the fields it is about and reads one result, so an
 * expectation may also depend on the defaults of untouched fields. The conversions covered are
 * clamping, unit changes, port validation and words that become numbers.
 */
#include "kt_desktop/host/host_config.hpp"
#include "kt_desktop/settings/record.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::host {
namespace {

// The change runs on a fresh copy of the defaults, so no setting leaks from one check to the next.
kt_session::host::HostConfig with(const std::function<void(settings::Settings&)>& change) {
    settings::Settings s = settings::Settings::defaults();
    change(s);
    return build_host_config(s, {}, "Producteur", std::nullopt);
}

TEST(HostConfig, ClampsAndLimitsFromTheSettings) {
    // The frame rate is held to 24..120: 10 rises to 24, 240 falls to 120, and 60 passes
    // unchanged.
    EXPECT_EQ(with([](auto& s) { s.fps = 10; }).fps, 24u);
    EXPECT_EQ(with([](auto& s) { s.fps = 240; }).fps, 120u);
    EXPECT_EQ(with([](auto& s) { s.fps = 60; }).fps, 60u);
    EXPECT_EQ(with([](auto& s) { s.max_bitrate_mbps = 0; }).max_bitrate, std::nullopt);
    EXPECT_EQ(with([](auto& s) { s.max_bitrate_mbps = 25; }).max_bitrate, 25'000'000u);
    EXPECT_EQ(with([](auto& s) { s.max_file_mb = 3; }).max_file_bytes, 3u * 1'048'576);
    EXPECT_EQ(with([](auto& s) { s.midi_delay_ms = 4; }).midi_delay_us, 4000u);
}

TEST(HostConfig, PortRangeNeedsUnprivilegedAscendingPorts) {
    struct Case {
        std::uint16_t min, max;
        bool valid;
    };
    // Both ends are inclusive: 1024..1024 is a valid range of one port, 1023 is too low, and
    // 3000..2999 runs backwards.
    for (const Case c : {Case{1023, 2000, false}, Case{3000, 2999, false}, Case{1024, 1024, true},
                         Case{0, 0, false}}) {
        const auto config = with([&](auto& s) {
            s.udp_port_min = c.min;
            s.udp_port_max = c.max;
        });
        EXPECT_EQ(config.transport.udp_port_range.has_value(), c.valid) << c.min << ".." << c.max;
    }
}

TEST(HostConfig, WordsBecomeTheEngineNumbers) {
    EXPECT_EQ(with([](auto& s) { s.encoder = "auto"; }).encoder, std::nullopt);
    EXPECT_EQ(with([](auto& s) { s.encoder = "Auto"; }).encoder, "Auto");
    EXPECT_EQ(with([](auto& s) { s.inbox_layout = "session"; }).inbox_layout, 2);
    EXPECT_EQ(with([](auto& s) { s.inbox_layout = "date"; }).inbox_layout, 1);
    EXPECT_EQ(with([](auto& s) { s.inbox_layout = "Date"; }).inbox_layout, 0);
    // The level comes from the quality preset, as the settings define it.
    EXPECT_EQ(with([](auto& s) { s.quality = "eco"; }).quality, 2);
    // auto_grant counts only while ask_control is on: alone it gives 0, together they give 2, and
    // asking without it gives 1.
    EXPECT_EQ(with([](auto& s) {
                  s.ask_control = false;
                  s.auto_grant = true;
              }).control_policy,
              0);
    EXPECT_EQ(with([](auto& s) {
                  s.ask_control = true;
                  s.auto_grant = true;
              }).control_policy,
              2);
    EXPECT_EQ(with([](auto& s) { s.ask_control = true; }).control_policy, 1);
    EXPECT_EQ(with([](auto& s) { s.force_relay = true; }).transport.force_relay, true);
}

} // namespace
} // namespace kt_desktop::host
