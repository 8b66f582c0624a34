#pragma once
// Reads texts back with independent JSON parsers (Debian's /usr/bin/python3 json module and
// Node's JSON.parse), re-serialised by them, so a test can compare what they saw with ours.

#include "kt_json/value.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kt_json::testing {

enum class Peer { python, node };

// nullopt when the peer program is absent; otherwise one value per text, as the peer parsed it
// and re-wrote it (an error text in place of a value when the peer refused the text).
std::optional<std::vector<std::string>> reparse(Peer peer, const std::vector<std::string>& texts);

// Equality for peers that keep only 64-bit numbers (Node): numbers compare by their double value.
bool loosely_equal(const Value& a, const Value& b);

// Checks every text with both peers; returns a description of each disagreement.
std::vector<std::string> cross_check(const std::vector<std::string>& texts, bool& skipped);

} // namespace kt_json::testing
