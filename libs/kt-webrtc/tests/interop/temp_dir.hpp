#pragma once
// A fresh directory under /tmp, removed with everything in it when the test ends.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const char* prefix = "kt-webrtc") {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data())) {
            path = tmpl;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

} // namespace
