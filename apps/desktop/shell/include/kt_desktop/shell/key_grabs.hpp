#pragma once
// System-wide key combinations on X11: grabbed on the root window so that they reach the
// program whichever window has the keyboard, whatever the state of Caps Lock and Num Lock.
// Event-loop thread only; the handler runs there.

#include "kt_desktop/shortcuts.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kt_desktop::shell {

class KeyGrabs {
public:
    using Handler = std::function<void(const shortcuts::Hotkey&, bool pressed)>;
    explicit KeyGrabs(Handler on_key);
    ~KeyGrabs();
    KeyGrabs(const KeyGrabs&) = delete;
    KeyGrabs& operator=(const KeyGrabs&) = delete;

    // The refusal says why: no X11 display, a key this keyboard lacks, or a combination that
    // another program holds.
    std::expected<void, std::string> grab(const shortcuts::Hotkey& hotkey);
    void ungrab(const shortcuts::Hotkey& hotkey);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kt_desktop::shell
