/*
 * Overrides environment variables for as long as the guard lives, noting each old value before the
 * change and undoing the changes in its destructor.
 */
#pragma once
// Sets or clears environment variables for one test and puts them back afterwards.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class EnvGuard {
public:
    EnvGuard& set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old text is copied before apply runs, because setenv may invalidate the pointer from
        // getenv.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }
    ~EnvGuard() {
        // Newest first, so that a variable set twice ends at its first saved value.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first.c_str(), it->second);
        }
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
