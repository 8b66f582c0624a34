/*
 * Turns the program's JSON configuration text into an AppConfiguration and joins it with the
 * assets and permissions in build_context. Small typed readers walk the parsed document; required
 * strings and bad colours end the parse with a message, while optional values of the wrong type
 * fall back to a default. The version can also be read by itself, without the rest having to be
 * valid.
 */
#include "kt_desktop/shell/config.hpp"

#include "kt_json/reader.hpp"

#include <fmt/format.h>

namespace kt_desktop::shell {

namespace {

using kt_json::Value;

// Follows one key per dot: app.security.csp looks up app, then security in it, then csp. The first
// missing step gives null, and a key that itself contains a dot cannot be reached.
const Value* member(const Value& v, std::string_view path) {
    const Value* cur = &v;
    while (cur != nullptr && !path.empty()) {
        const auto dot = path.find('.');
        cur = cur->find(path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    return cur;
}

// Callers with an optional field drop the error and use its absence as the sign to keep a default.
std::expected<std::string, std::string> text_at(const Value& v, std::string_view path) {
    const Value* m = member(v, path);
    if (m == nullptr || !m->is_string()) {
        return std::unexpected(fmt::format("configuration: `{}` must be a string", path));
    }
    return *m->as_string();
}

// Anything but an unsigned number up to 100000 yields the fallback without an error; the cap also
// keeps the cast to int in range. 100001 gives the fallback.
int int_at(const Value& v, std::string_view key, int fallback) {
    const Value* m = v.find(key);
    if (m != nullptr && m->as_uint() != nullptr && *m->as_uint() <= 100000) {
        return static_cast<int>(*m->as_uint());
    }
    return fallback;
}

bool bool_at(const Value& v, std::string_view key, bool fallback) {
    const Value* m = v.find(key);
    return m != nullptr && m->as_bool() != nullptr ? *m->as_bool() : fallback;
}

} // namespace

std::expected<Rgba, std::string> parse_colour(std::string_view text) {
    if (!text.starts_with('#') || (text.size() != 7 && text.size() != 9)) {
        return std::unexpected(fmt::format("invalid colour `{}`", text));
    }
    // Alpha stays 255 when the text has only three pairs. The length check above bounds both
    // loops: #0c0c0b fills parts 0 to 2 with 12, 12, 11, and nine characters reach part 3.
    std::uint8_t parts[4] = {0, 0, 0, 255};
    for (std::size_t i = 1, p = 0; i < text.size(); i += 2, ++p) {
        unsigned v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) {
                return std::unexpected(fmt::format("invalid colour `{}`", text));
            }
            v = v * 16 + static_cast<unsigned>(d);
        }
        parts[p] = static_cast<std::uint8_t>(v);
    }
    return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

std::expected<AppConfiguration, std::string> parse_configuration(std::string_view text) {
    auto doc = kt_json::parse(text);
    if (!doc) {
        return std::unexpected("configuration: " + doc.error().message);
    }
    AppConfiguration c;
    // These four must all be strings. The product name has to be read before the windows, which
    // use it as their default title.
    for (auto [field, path] :
         {std::pair{&c.product_name, "productName"}, std::pair{&c.version, "version"},
          std::pair{&c.identifier, "identifier"}, std::pair{&c.csp, "app.security.csp"}}) {
        auto t = text_at(*doc, path);
        if (!t) {
            return std::unexpected(t.error());
        }
        *field = std::move(*t);
    }
    const Value* windows = member(*doc, "app.windows");
    if (windows == nullptr || windows->as_array() == nullptr) {
        return std::unexpected("configuration: `app.windows` must be an array");
    }
    for (const auto& w : *windows->as_array()) {
        WindowConfig wc;
        // One window without a label fails the whole configuration, since the label is the name
        // the other code finds it by.
        auto label = text_at(w, "label");
        if (!label) {
            return std::unexpected(label.error());
        }
        wc.label = *label;
        if (auto url = text_at(w, "url")) {
            wc.url = *url;
        }
        wc.title = text_at(w, "title").value_or(c.product_name);
        wc.width = int_at(w, "width", wc.width);
        wc.height = int_at(w, "height", wc.height);
        wc.min_width = int_at(w, "minWidth", 0);
        wc.min_height = int_at(w, "minHeight", 0);
        wc.decorations = bool_at(w, "decorations", true);
        wc.center = bool_at(w, "center", false);
        // The comparison is exact: a theme of "dark" in lower case counts as not dark.
        wc.dark = text_at(w, "theme").value_or("") == "Dark";
        if (auto bg = text_at(w, "backgroundColor")) {
            auto rgba = parse_colour(*bg);
            if (!rgba) {
                return std::unexpected("configuration: " + rgba.error());
            }
            wc.background = *rgba;
        }
        c.windows.push_back(std::move(wc));
    }
    // The list is optional, and entries that are not strings are skipped.
    if (const Value* schemes = member(*doc, "plugins.deep-link.desktop.schemes");
        schemes != nullptr && schemes->as_array() != nullptr) {
        for (const auto& s : *schemes->as_array()) {
            if (s.is_string()) {
                c.schemes.push_back(*s.as_string());
            }
        }
    }
    return c;
}

// Broken text or a missing version gives the fixed fallback instead of an error, so this cannot
// tell the caller that the text is bad.
std::string version_from(std::string_view text) {
    auto doc = kt_json::parse(text);
    if (doc && doc->is_object()) {
        if (const Value* v = doc->find("version"); v != nullptr && v->is_string()) {
            return *v->as_string();
        }
    }
    return "0.1.0";
}

// Parsed once, on the first call; the language makes that initialisation thread-safe, and the
// reference holds until the program exits.
const std::string& app_version() {
    static const std::string version = version_from(configuration_text());
    return version;
}

AppContext build_context() {
    auto config = parse_configuration(configuration_text());
    if (!config) {
        // The text is a constant of the build and its test parses it; reaching this is a
        // broken build, not a run-time condition.
        throw std::runtime_error(config.error());
    }
    // The context keeps a pointer to the assets, so the object behind embedded_assets must outlive
    // it.
    return AppContext{std::move(*config), &embedded_assets(), PermissionSet::interface_default()};
}

} // namespace kt_desktop::shell
