#pragma once

#include "kt_samples/listing.hpp"

#include <vector>

namespace kt_samples {

// Folders first, then files, each by natural_cmp of the names; stable.
void sort_entries(std::vector<SampleEntry>& entries);

} // namespace kt_samples
