// Opening a folder with the desktop's default application, on desktops of the test's own making:
// one whose file manager is a small command, and one with no application at all. The desktop's
// application list is read once per process, so each case runs in a child of its own.

#include "kt_desktop/native/app_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kt_desktop::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Desktop {
    fs::path root;
};

// Runs open_with_desktop on `folder` in a child whose desktop is `d`; its error text, or "" on
// success.
std::string open_in_child(const Desktop& d, const fs::path& folder) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        setenv("XDG_DATA_HOME", (d.root / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (d.root / "system-data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d.root / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (d.root / "system-config").c_str(), 1);
        const auto done = open_with_desktop(folder.native());
        const std::string answer = done ? std::string() : done.error();
        (void)!write(pipe_fds[1], answer.data(), answer.size());
        _exit(done ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        return "child failed";
    }
    return WEXITSTATUS(status) == 0 ? std::string() : (answer.empty() ? "?" : answer);
}

class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(testing::TempDir()) / ("opener-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "folder");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A desktop whose file manager writes the address it was given into `marker`.
    Desktop with_file_manager(const fs::path& marker) {
        Desktop d{root_ / "desktop-fm"};
        fs::create_directories(d.root / "data/applications");
        fs::create_directories(d.root / "config");
        const fs::path script = d.root / "file-manager.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << marker.native() << ".part'\n"
                              << "mv '" << marker.native() << ".part' '" << marker.native()
                              << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(d.root / "data/applications/test-files.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test Files\nExec=" << script.native()
            << " %u\nMimeType=inode/directory;\n";
        std::ofstream(d.root / "config/mimeapps.list")
            << "[Default Applications]\ninode/directory=test-files.desktop\n";
        return d;
    }

    fs::path root_;
};

TEST_F(Opener, AFolderOpensInTheDesktopsFileManager) {
    const fs::path marker = root_ / "opened";
    EXPECT_EQ(open_in_child(with_file_manager(marker), root_ / "folder"), "");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(marker));
    std::string opened;
    std::getline(std::ifstream(marker), opened);
    EXPECT_EQ(opened, (root_ / "folder").native());
}

TEST_F(Opener, WithoutAFileManagerTheCallFailsWithTheSystemsText) {
    const Desktop empty{root_ / "desktop-empty"};
    fs::create_directories(empty.root);
    const std::string error = open_in_child(empty, root_ / "folder");
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "child failed");
}

} // namespace
} // namespace kt_desktop::native
