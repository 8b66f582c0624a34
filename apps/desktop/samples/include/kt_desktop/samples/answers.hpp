#pragma once
// The sample commands' answers, written member by member as compact JSON.

#include "kt_samples/listing.hpp"
#include "kt_samples/meta.hpp"
#include "kt_samples/midi.hpp"

#include <string>
#include <vector>

namespace kt_desktop::samples {

std::string listing_json(const std::vector<kt_samples::SampleEntry>& entries);
std::string places_json(const std::vector<kt_samples::LibraryRoot>& roots);
// One entry per pair, as many as the shorter list has.
std::string meta_entries_json(const std::vector<std::string>& paths,
                              const std::vector<kt_samples::MetaResult>& results);
std::string midi_preview_json(const kt_samples::MidiPreview& preview);

} // namespace kt_desktop::samples
