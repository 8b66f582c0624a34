#pragma once
// Headless chromium for the connection tests: a fresh profile, nothing that talks to the
// outside, loopback candidates visible (no mDNS names), and on request the fake camera and
// microphone with permission granted.

#include "child.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

[[maybe_unused]] std::vector<std::string>
chromium_command(const TempDir& profile, uint16_t http_port, bool fake_media = false,
                 const std::string& http_host = "127.0.0.1") {
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--autoplay-policy=no-user-gesture-required",
                                     "--log-level=3",
                                     "--user-data-dir=" + profile.path.string()};
    if (fake_media) {
        argv.push_back("--use-fake-device-for-media-stream");
        argv.push_back("--use-fake-ui-for-media-stream");
    }
    argv.push_back("http://" + http_host + ":" + std::to_string(http_port) + "/");
    return argv;
}

} // namespace
