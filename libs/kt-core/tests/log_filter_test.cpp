/*
 * Checks how the text of KT_LOG becomes a filter and which records that filter lets through. One
 * table drives Filter::from_env_value and enabled together: a null value and a malformed one both
 * end in the built-in default, while an empty string gives a filter that drops even errors. The
 * last two tests call Filter::parse directly, since from_env_value hands back a filter either way
 * and a parse error shows only there.
 */
#include "kt_core/log_filter.hpp"

#include <gtest/gtest.h>

namespace kt_core::log {
namespace {

// Rows fill the members by position, so a new member needs a matching value at the same place in
// each row.
struct FilterCase {
    const char* why;
    const char* env; // nullptr: KT_LOG unset
    Level level;
    const char* target;
    bool passes;
};

// Each line: the KT_LOG value, one record, and whether it reaches the log.
const FilterCase kCases[] = {
    {"unset: kt_rt has no item, INFO dropped", nullptr, Level::Info, "kt_rt", false},
    {"unset: kt_rt warnings pass", nullptr, Level::Warn, "kt_rt::timer", true},
    {"unset: kt_transport INFO passes", nullptr, Level::Info, "kt_transport", true},
    {"unset: covers submodules", nullptr, Level::Info, "kt_transport::turn", true},
    {"unset: DEBUG stays out", nullptr, Level::Debug, "kt_transport::turn", false},
    {"unset: prefix only on :: boundary", nullptr, Level::Info, "kt_transportx", false},
    {"unset: panic warnings dropped", nullptr, Level::Warn, "panic", false},
    {"unset: panic errors pass", nullptr, Level::Error, "panic", true},
    {"unset: program's start line", nullptr, Level::Info, "kestrune_lib::logging", true},
    {"debug: DEBUG of every component", "debug", Level::Debug, "kt_rt", true},
    {"debug: TRACE still out", "debug", Level::Trace, "kt_session", false},
    {"DeBuG: level words ignore case", "DeBuG", Level::Debug, "kt_video", true},
    {"trace item then bare warn", "kt_session=trace,warn", Level::Trace, "kt_session::host", true},
    {"trace item then bare warn: others", "kt_session=trace,warn", Level::Info, "kt_audio", false},
    {"trace item then bare warn: others warn", "kt_session=trace,warn", Level::Warn, "kt_audio",
     true},
    {"most specific item wins", "kt_session=off,kt_session::host=debug", Level::Debug,
     "kt_session::host::peer", true},
    {"most specific item wins: sibling", "kt_session=off,kt_session::host=debug", Level::Error,
     "kt_session::guest", false},
    {"later item for a target replaces", "kt_audio=error,kt_audio=info", Level::Info, "kt_audio",
     true},
    {"off silences everything", "off", Level::Error, "panic", false},
    {"blanks and trailing comma", " info , kt_rt = trace ,", Level::Trace, "kt_rt", true},
    {"item without default: others off", "kt_midi=info", Level::Error, "kt_audio", false},
    {"empty: a filter without items", "", Level::Error, "panic", false},
    {"invalid level word: default", "kt_session=loud", Level::Info, "kt_session", true},
    {"invalid level word: default drops", "kt_session=loud", Level::Info, "kt_rt", false},
    {"one bad item spoils all", "trace,kt_rt==info", Level::Trace, "kt_audio", false},
    {"bare target is not an item", "kt_session", Level::Debug, "kt_session", false},
    {"empty target", "=info,trace", Level::Trace, "kt_audio", false},
    {"empty level", "kt_midi=,trace", Level::Trace, "kt_audio", false},
    {"broken path", "kt_midi:::x=trace", Level::Trace, "kt_midi:::x", false},
    {"not UTF-8: default", "trace,kt_\xff=info", Level::Info, "kt_transport", true},
    {"not UTF-8: default drops trace", "trace,kt_\xff=info", Level::Trace, "kt_transport", false},
};

// With "kt_session=off,kt_session::host=debug", a DEBUG record of kt_session::host::peer matches
// both items and passes by the longer one; an ERROR of kt_session::guest matches only the first
// and is dropped.
TEST(LogFilter, CasesTable) {
    for (const FilterCase& c : kCases) {
        const Filter filter = Filter::from_env_value(c.env);
        // A failed expectation does not end the loop, so one run reports each wrong row, told
        // apart by its text in why.
        EXPECT_EQ(filter.enabled(c.level, c.target), c.passes) << c.why;
    }
}

TEST(LogFilter, ParseNamesTheFailingItem) {
    // The first item is valid, so the message has to quote the second one alone and not the whole
    // value.
    auto parsed = Filter::parse("info,kt_rt=verbose");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), "invalid log filter item \"kt_rt=verbose\"");
}

TEST(LogFilter, BuiltinDefaultParses) {
    // The fallback is itself written in the filter syntax, so a typo in that constant is caught
    // here.
    EXPECT_TRUE(Filter::parse(kDefaultFilter).has_value());
}

} // namespace
} // namespace kt_core::log
