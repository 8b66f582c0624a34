#pragma once
// How long a gathering took is shown, never required: a loaded machine can stretch it at will.

#include "kt_core/channel.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace kt_transport::testing {

inline void report_took(const std::string& what, kt_core::Duration took) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("[ figures ] %s: gathering took %lld ms\n", what.c_str(),
                static_cast<long long>(ms));
    std::string key = "gathering_ms_" + what;
    std::replace_if(
        key.begin(), key.end(),
        [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    ::testing::Test::RecordProperty(key, static_cast<int>(ms));
}

} // namespace kt_transport::testing
