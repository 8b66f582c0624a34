/*
 * Rewrites a text in passes, each returning a new string that feeds the next: addresses, home
 * folder names, secrets, then the personal texts one by one. The list of personal texts is built
 * beforehand from the account, login and host names, and its order matters because a masked
 * stretch is no longer there for later needles to match. Searches that ignore letter case run on a
 * lower-cased copy and cut the original at the same offsets, which works only while both have
 * equal byte lengths. redact_json applies the whole chain to the strings of a JSON tree.
 */
#include "kt_desktop/report/redact.hpp"

#include "kt_core/text.hpp"
#include "kt_desktop/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kt_desktop::report {

namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool in_local_part(char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool in_domain(char c) {
    return is_alnum(c) || c == '-' || c == '.';
}
bool in_token(char c) {
    return is_alnum(c) || c == '-' || c == '_' || c == '.';
}
bool is_separator(char c) {
    return c == '/' || c == '\\';
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes outside A-Z stay as they are, so the result keeps the input's length and its UTF-8
// sequences.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "Zoé" is four bytes but three
// characters.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Replaces every run of token characters that starts with "eyJ" and looks like a signed token
// (long enough, at least a header, a body and a signature).
std::string mask_token_runs(std::string_view word) {
    std::string out;
    std::size_t i = 0;
    while (true) {
        std::size_t at = word.find("eyJ", i);
        if (at == std::string_view::npos) {
            out.append(word.substr(i));
            return out;
        }
        std::size_t end = at;
        while (end < word.size() && in_token(word[end])) {
            ++end;
        }
        std::string_view run = word.substr(at, end - at);
        // Both conditions must hold, so a short run such as "eyJa.b.c" is left alone.
        if (run.size() >= 31 && std::count(run.begin(), run.end(), '.') >= 2) {
            out.append(word.substr(i, at - i));
            out += kSecretMask;
            i = end;
            continue;
        }
        // Not a token: copying through the "e" alone moves the search on by one byte, so the same
        // place is not found again.
        out.append(word.substr(i, at + 1 - i));
        i = at + 1;
    }
}

constexpr std::array<std::string_view, 5> kSecretKeys = {
    "token=", "password=", "pwd=", "secret=", "ice-pwd:"};

// Takes the nearest key at or after `from`, keeps it and masks up to the next delimiter or the
// word's end: "token=a&pwd=b" becomes "token=<secret>&pwd=<secret>". Keys match anywhere in the
// word, so "access_token=" counts too, and an empty value still gets a mask.
std::string mask_key_values(std::string_view word) {
    const std::string lower = ascii_lower(word);
    std::string out;
    std::size_t from = 0;
    while (from < word.size()) {
        std::size_t best = std::string::npos;
        std::size_t best_len = 0;
        for (std::string_view key : kSecretKeys) {
            std::size_t at = lower.find(key, from);
            if (at != std::string::npos && (at < best || (at == best && key.size() > best_len))) {
                best = at;
                best_len = key.size();
            }
        }
        if (best == std::string::npos) {
            break;
        }
        std::size_t value = best + best_len;
        std::size_t end = word.find_first_of("\"&',;", value);
        if (end == std::string_view::npos) {
            end = word.size();
        }
        out.append(word.substr(from, value - from));
        out += kSecretMask;
        from = end;
    }
    out.append(word.substr(std::min(from, word.size())));
    return out;
}

// `lowered_text` must have the byte length of `text`, because its offsets cut `text`. `needle`
// must not be empty: find would return `from` each time and the loop would never advance.
std::string replace_exact(std::string_view text, std::string_view lowered_text,
                          std::string_view needle, std::string_view replacement) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        std::size_t at = lowered_text.find(needle, from);
        if (at == std::string_view::npos) {
            break;
        }
        out.append(text.substr(from, at - from));
        out += replacement;
        from = at + needle.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string replace_personal(std::string_view text, const Redaction& redaction) {
    if (redaction.needle.empty()) {
        return std::string(text);
    }
    const std::string lower_text = unicode_lower(text);
    const std::string lower_needle = unicode_lower(redaction.needle);
    // Matches found in the lowered text map back to the input only when lowering kept every
    // byte in place.
    if (lower_text.size() != text.size() || lower_needle.size() != redaction.needle.size()) {
        // Here only the exact spelling is masked, with the text serving as its own search copy.
        return replace_exact(text, text, redaction.needle, redaction.replacement);
    }
    return replace_exact(text, lower_text, lower_needle, redaction.replacement);
}

std::optional<std::string> valid_text(const char* value) {
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> login_name() {
    // An unset, empty or non-UTF-8 USER falls through to the password database. That entry belongs
    // to the C library and a later lookup may overwrite it, so valid_text copies the name at once.
    if (auto user = valid_text(std::getenv("USER"))) {
        return user;
    }
    if (const passwd* entry = ::getpwuid(::getuid())) {
        return valid_text(entry->pw_name);
    }
    return std::nullopt;
}

std::optional<std::string> host_name() {
    // The array is zero-filled and its last byte is withheld from gethostname, so the name ends in
    // a null even when it was cut to fit.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    return valid_text(name.data());
}

// Where a home folder's name starts in `text` after a "users" or "home" segment that begins at
// `at` and is `length` bytes long; npos when this is not a path segment.
std::size_t folder_name_start(std::string_view text, std::size_t at, std::size_t length) {
    // For "/home/dev/x" with `at` 1 and `length` 4, the bytes at 0 and 5 are separators and the
    // result is 6. The result equals text.size() when nothing follows the separators.
    std::size_t after = at + length;
    if (at == 0 || !is_separator(text[at - 1]) || after >= text.size() ||
        !is_separator(text[after])) {
        return std::string_view::npos;
    }
    while (after < text.size() && is_separator(text[after])) {
        ++after;
    }
    return after;
}

} // namespace

std::vector<Redaction> redaction_pairs(const std::vector<std::string>& account_texts,
                                       const std::optional<std::string>& user_name,
                                       const std::optional<std::string>& computer_name) {
    std::vector<Redaction> list;
    for (const std::string& text : account_texts) {
        list.push_back({text, kAccountMask});
    }
    if (user_name) {
        list.push_back({*user_name, kUserMask});
    }
    if (computer_name) {
        list.push_back({*computer_name, kComputerMask});
    }
    // Trimming only decides what is dropped; the needle keeps its spaces. Very short needles would
    // hit pieces of ordinary words.
    std::erase_if(list, [](const Redaction& r) {
        return scalar_count(kt_core::trim_white_space(r.needle)) < 3;
    });
    // With "studio-max" and "studio", the reverse order would leave a mask followed by "-max".
    std::stable_sort(list.begin(), list.end(), [](const Redaction& a, const Redaction& b) {
        return a.needle.size() > b.needle.size();
    });
    return list;
}

std::vector<Redaction> redaction_list(const std::vector<std::string>& account_texts) {
    return redaction_pairs(account_texts, login_name(), host_name());
}

std::string redact_emails(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '@') {
            std::size_t at = text.find('@', i);
            at = at == std::string_view::npos ? text.size() : at;
            out.append(text.substr(i, at - i));
            i = at;
            continue;
        }
        // The local part has already been copied, so it is counted backwards in `out` and cut off
        // there once the domain proves valid. The ">" that ends an earlier mask is no local-part
        // character, so a mask is never eaten.
        std::size_t local = 0;
        while (local < out.size() && in_local_part(out[out.size() - 1 - local])) {
            ++local;
        }
        std::size_t end = i + 1;
        while (end < text.size() && in_domain(text[end])) {
            ++end;
        }
        std::string_view domain = text.substr(i + 1, end - i - 1);
        while (!domain.empty() && domain.back() == '.') {
            domain.remove_suffix(1);
        }
        if (local == 0 || domain.empty() || domain.find('.') == std::string_view::npos ||
            domain.front() == '.') {
            out += '@';
            ++i;
            continue;
        }
        out.resize(out.size() - local);
        out += kEmailMask;
        i += 1 + domain.size();
    }
    return out;
}

std::string redact_user_folders(std::string_view text) {
    const std::string lower = ascii_lower(text);
    std::string out;
    // `from` is where the search goes on, `copied` is how far the input has reached `out`.
    // Rejected candidates move `from` alone; their text is copied with the next mask or at the
    // end.
    std::size_t copied = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        // The nearer of the two segment names.
        std::size_t at = std::string::npos;
        std::size_t length = 0;
        for (std::string_view segment : {std::string_view("users"), std::string_view("home")}) {
            std::size_t found = lower.find(segment, from);
            if (found < at) {
                at = found;
                length = segment.size();
            }
        }
        if (at == std::string::npos) {
            break;
        }
        std::size_t start = folder_name_start(text, at, length);
        if (start == std::string_view::npos) {
            // Not a whole segment, as in "/homework/": the search resumes at the next byte.
            from = at + 1;
            continue;
        }
        // A space does not end the name, so a folder called "My Name" is masked whole. Without a
        // closing separator, quote or line break the mask takes the rest of the text.
        std::size_t end = text.find_first_of("\\/\"'\n\r", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string name = ascii_lower(text.substr(start, end - start));
        // An empty name means that the text ended, or a quote or line break came, right after the
        // separators. The search goes on behind the segment word, so a deeper "home" or "users" is
        // still found.
        if (name.empty() || name == "default" || name == "public" || name == kUserMask) {
            from = at + length;
            continue;
        }
        out.append(text.substr(copied, start - copied));
        out += kUserMask;
        copied = end;
        from = end;
    }
    out.append(text.substr(std::min(copied, text.size())));
    return out;
}

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (true) {
        std::size_t space = text.find(' ', from);
        std::string_view word = text.substr(
            from, space == std::string_view::npos ? std::string_view::npos : space - from);
        // Tokens go first; when a key's value is such a token, the second step replaces the mask
        // with the same mask. A run of spaces gives empty words, and each space is put back.
        out += mask_key_values(mask_token_runs(word));
        if (space == std::string_view::npos) {
            return out;
        }
        out += ' ';
        from = space + 1;
    }
}

std::string redact_personal(std::string_view text, const std::vector<Redaction>& redactions) {
    std::string out = redact_secrets(redact_user_folders(redact_emails(text)));
    for (const Redaction& redaction : redactions) {
        out = replace_personal(out, redaction);
    }
    return out;
}

void redact_json(const std::vector<Redaction>& redactions, kt_json::Value& value) {
    if (const std::string* text = value.as_string()) {
        // `text` points into `value`, so the masked string has to be complete before the
        // assignment replaces what it points to.
        value = kt_json::Value(redact_personal(*text, redactions));
        return;
    }
    if (kt_json::Array* array = value.as_array()) {
        for (kt_json::Value& element : *array) {
            redact_json(redactions, element);
        }
        return;
    }
    // Numbers, booleans and null match none of the three cases and stay unchanged.
    if (kt_json::Object* object = value.as_object()) {
        for (auto& [key, member] : *object) {
            redact_json(redactions, member);
        }
    }
}

} // namespace kt_desktop::report
