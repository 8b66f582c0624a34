#pragma once
// Go's pion as an interop peer: a small Go program built by the test itself from Debian's pion
// package in GOPATH mode (pion_peer/main.go says what each of its modes does).

#include "temp_dir.hpp"
#include "tools.hpp"

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

namespace {

const char* kGo = "/usr/bin/go";
const char* kPionSource = "/usr/share/gocode/src/github.com/pion/webrtc";

// The peer's binary, or why it could not be built. In GOPATH mode Go finds pion's ".../v3"
// import in Debian's tree only from a package that has a go.mod of its own (minimal module
// compatibility), so the peer is copied with its go.mod into a GOPATH of its own first.
[[maybe_unused]] std::expected<std::string, std::string> build_pion_peer(const TempDir& dir) {
    namespace fs = std::filesystem;
    const fs::path package = dir.path / "src" / "ktpionpeer";
    std::error_code ec;
    fs::create_directories(package, ec);
    for (const char* file : {"main.go", "go.mod"}) {
        fs::copy_file(fs::path("tests/interop/pion_peer") / file, package / file, ec);
        if (ec) {
            return std::unexpected(std::string("copying the peer: ") + ec.message());
        }
    }
    const char* home = std::getenv("HOME");
    // Go caches compiled packages; pion takes a while the first time.
    const std::string cache = std::string(home ? home : "/tmp") + "/.cache/kestrune-go-build";
    const std::string out = (dir.path / "pion_peer").string();
    auto built = run_tool({"/usr/bin/env", "GOPATH=" + dir.path.string() + ":/usr/share/gocode",
                           "GO111MODULE=off", "GOFLAGS=", "GOCACHE=" + cache, "CGO_ENABLED=0", kGo,
                           "build", "-o", out, "ktpionpeer"},
                          std::chrono::minutes(4));
    if (!built.ok) {
        return std::unexpected(built.output);
    }
    return out;
}

[[maybe_unused]] bool have_pion() {
    return std::filesystem::exists(kGo) && std::filesystem::exists(kPionSource);
}

} // namespace
