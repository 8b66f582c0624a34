#include "kt_desktop/deeplink/deep_link.hpp"

#include "kt_core/text.hpp"
#include "kt_desktop/host/helpers.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::deeplink {

namespace {

constexpr std::string_view kPrefix = "kestrune://";
// A link is outside input (any web page can open one): what it carries is kept and shown, so
// it is bounded like the reset token.
constexpr std::size_t kMaxValue = 128;

bool token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::optional<DeepLink> parse_join(std::string_view path) {
    // `path` starts with "join"; the code is the next segment.
    if (path.size() <= 4 || path[4] != '/') {
        return std::nullopt;
    }
    std::string_view code = path.substr(5);
    code = code.substr(0, code.find('/'));
    if (code.empty() || code.size() > kMaxValue) {
        return std::nullopt;
    }
    return JoinLink{host::parse_join_link(code)};
}

std::optional<DeepLink> parse_reset(std::string_view query) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.starts_with("token=")) {
            const std::string_view value = pair.substr(6);
            if (value.empty() || value.size() > kMaxValue) {
                return std::nullopt;
            }
            for (const char c : value) {
                if (!token_character(c)) {
                    return std::nullopt;
                }
            }
            return ResetLink{std::string(value)};
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        query.remove_prefix(amp + 1);
    }
}

std::string json_string(std::string_view text) {
    std::string out;
    kt_json::Writer w(out);
    w.string(text);
    return out;
}

} // namespace

std::optional<DeepLink> parse_deep_link(std::string_view text) {
    const std::string_view trimmed = kt_core::trim_white_space(text);
    if (!trimmed.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = trimmed.substr(kPrefix.size());
    const auto question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const std::string_view head = path.substr(0, path.find('/'));
    if (head == "join") {
        return parse_join(path);
    }
    if (head == "reset") {
        return parse_reset(query);
    }
    return std::nullopt;
}

void handle_deep_link(DeepLinkShell& shell, std::string_view text) {
    auto link = parse_deep_link(text);
    if (!link) {
        return;
    }
    if (auto* join = std::get_if<JoinLink>(&*link)) {
        shell.store_pending_join(join->code);
        shell.emit_all("deep-link-join", json_string(join->code));
    } else {
        auto& reset = std::get<ResetLink>(*link);
        shell.store_pending_reset(reset.token);
        shell.emit_all("deep-link-reset", json_string(reset.token));
    }
    shell.bring_main_forward();
}

void on_deep_link_event(DeepLinkShell& shell, std::string_view payload) {
    auto doc = kt_json::parse(payload);
    if (!doc || !doc->is_array()) {
        return;
    }
    std::vector<std::string> urls;
    for (const auto& item : *doc->as_array()) {
        if (!item.is_string()) {
            return;
        }
        urls.emplace_back(*item.as_string());
    }
    for (const auto& url : urls) {
        handle_deep_link(shell, url);
    }
}

void on_second_start(DeepLinkShell& shell, std::span<const std::string> arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        handle_deep_link(shell, arguments[i]);
    }
    shell.bring_main_forward();
}

void receive_second_start(DeepLinkShell& shell, std::span<const std::string> arguments) {
    // The lone-link form is what the desktop hands over when a link is opened; it travels as
    // the URL notification first, then with the other arguments.
    if (arguments.size() == 2 && arguments[1].starts_with(kPrefix)) {
        std::string payload;
        kt_json::Writer w(payload);
        w.begin_array();
        w.string(arguments[1]);
        w.end_array();
        on_deep_link_event(shell, payload);
    }
    on_second_start(shell, arguments);
}

} // namespace kt_desktop::deeplink
