#pragma once
// The program's fixed configuration: settled at build time from configuration.json, whose text
// the program carries verbatim and reads once at start-up.

#include "kt_desktop/shell/assets.hpp"
#include "kt_desktop/shell/permissions.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::shell {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
    std::string label;
    std::string url = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool decorations = true;
    Rgba background;
    bool dark = false;
    bool center = false;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;
    std::vector<std::string> schemes;
};

// What the shell is handed before its event loop starts.
struct AppContext {
    AppConfiguration config;
    const AssetTable* assets = nullptr;
    PermissionSet permissions;
};

// The text of configuration.json as built into the program.
std::string_view configuration_text();

// Reads a configuration text; the refusal names the faulty member.
std::expected<AppConfiguration, std::string> parse_configuration(std::string_view text);

// The "version" string of `text`, or "0.1.0" when the text does not parse as a JSON object
// with a string member "version".
std::string version_from(std::string_view text);

// The program's version, read once from the built-in configuration.
const std::string& app_version();

// "#RRGGBB" or "#RRGGBBAA".
std::expected<Rgba, std::string> parse_colour(std::string_view text);

// The context built from the built-in configuration, tables and permissions.
AppContext build_context();

} // namespace kt_desktop::shell
