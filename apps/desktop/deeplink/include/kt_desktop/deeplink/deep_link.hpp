#pragma once
// Links of the program's own scheme ("kestrune://join/ABC-123", "kestrune://reset?token=..."):
// their grammar, and what a link does once accepted (kept for the interface's next bootstrap,
// announced to every window, the main window brought forward). Pure apart from the shell it is
// given; called on the event-loop thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kt_desktop::deeplink {

inline constexpr std::string_view kScheme = "kestrune";

struct JoinLink {
    std::string code; // normalised: "ABC-123" for six letters and digits
    friend bool operator==(const JoinLink&, const JoinLink&) = default;
};
struct ResetLink {
    std::string token;
    friend bool operator==(const ResetLink&, const ResetLink&) = default;
};
using DeepLink = std::variant<JoinLink, ResetLink>;

// Nothing for a text that is not one of the two link forms.
std::optional<DeepLink> parse_deep_link(std::string_view text);

// What handling a link needs of the program.
class DeepLinkShell {
public:
    virtual ~DeepLinkShell() = default;
    // Replace the pending value; a no-op while the application state is not registered.
    virtual void store_pending_join(std::string code) = 0;
    virtual void store_pending_reset(std::string token) = 0;
    // `payload` is JSON text; to every window.
    virtual void emit_all(std::string_view event, std::string payload) = 0;
    // Unminimise the window "main" and give it the keyboard focus, when it exists.
    virtual void bring_main_forward() = 0;
};

void handle_deep_link(DeepLinkShell& shell, std::string_view text);
// `payload` is the deep-link notification's JSON array of URL texts; anything else is ignored.
void on_deep_link_event(DeepLinkShell& shell, std::string_view payload);
// `arguments` are the second start's command line, the program path first.
void on_second_start(DeepLinkShell& shell, std::span<const std::string> arguments);
// What a running instance does with a second start's arguments: a lone link of our scheme is
// first announced as a deep-link notification, then every argument is handled as a link.
void receive_second_start(DeepLinkShell& shell, std::span<const std::string> arguments);

} // namespace kt_desktop::deeplink
