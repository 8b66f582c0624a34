#pragma once
// Masks personal data in texts that leave the machine (the diagnostics report): e-mail
// addresses, the user's folder in paths, secrets, and a short list of personal texts. Pure text
// transformations, safe on any thread; only `redaction_list` reads the environment.

#include "kt_json/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::report {

inline constexpr std::string_view kEmailMask = "<e-mail>";
inline constexpr std::string_view kUserMask = "<utilisateur>";
inline constexpr std::string_view kSecretMask = "<secret>";
inline constexpr std::string_view kAccountMask = "<compte>";
inline constexpr std::string_view kComputerMask = "<pc>";

// One personal text to hide. `needle` is kept exactly as obtained (untrimmed).
struct Redaction {
    std::string needle;
    std::string_view replacement;

    friend bool operator==(const Redaction&, const Redaction&) = default;
};

// Account texts as "<compte>", then the user name as "<utilisateur>", then the computer name as
// "<pc>"; needles under three characters once trimmed are dropped; longest needle (in bytes)
// first, equal lengths in the order above, so a longer text is masked before a part of it.
std::vector<Redaction> redaction_pairs(const std::vector<std::string>& account_texts,
                                       const std::optional<std::string>& user_name,
                                       const std::optional<std::string>& computer_name);

// The same with this machine's login name ($USER, else the password database) and host name;
// a name that is not valid UTF-8 adds nothing.
std::vector<Redaction> redaction_list(const std::vector<std::string>& account_texts);

// An address is a non-empty local part, "@", and a domain with a dot that does not start with
// one; the dots that end a sentence stay after the mask.
std::string redact_emails(std::string_view text);
// The folder name after a "users" or "home" path segment (any letter case, "/" or "\"
// separators, doubled backslashes of JSON texts included); "default" and "public" stay.
std::string redact_user_folders(std::string_view text);
// Token-like runs ("eyJ…" of 31 bytes or more with two dots) and the values of "token=",
// "password=", "pwd=", "secret=" and "ice-pwd:" within each space-separated word.
std::string redact_secrets(std::string_view text);

// The three steps above, then every personal text of `redactions` in its order, letter case
// ignored where lower-casing keeps the byte length.
std::string redact_personal(std::string_view text, const std::vector<Redaction>& redactions);

// Every string inside `value`, at any depth, through `redact_personal`; keys stay.
void redact_json(const std::vector<Redaction>& redactions, kt_json::Value& value);

} // namespace kt_desktop::report
