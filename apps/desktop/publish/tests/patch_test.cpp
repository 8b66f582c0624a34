/*
 * Tests view_diff and apply_patch as a pair, first on tables of JSON texts and then on generated
 * views. view_diff gives either nothing, when a change can't be expressed, or a patch that
 * apply_patch must turn back into the new view. The tables also pin the patch's text and what the
 * receiver does with patches of odd shape. The generators share one seeded engine, so the order of
 * their draws decides which cases the last test sees.
 */
#include "kt_desktop/publish/patch.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

using kt_desktop::publish::apply_patch;
using kt_desktop::publish::view_diff;
using kt_json::Array;
using kt_json::Object;
using kt_json::Value;

// A text that doesn't parse is recorded as a failure and yields a default Value, so the loops over
// the tables carry on.
Value json(const std::string& text) {
    auto v = kt_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// A null in a patch is a value to store, not a deletion, which is why a lost member has no patch.
// A changed list goes whole or as "@" with the changed indexes: for [{"a":1}] the whole list takes
// 9 characters against 19 for {"@":{"0":{"a":1}}}, so it goes whole, while with "b":"connected" in
// the element it takes 25 and the index form is expected.
TEST(ViewDiff, Cases) {
    const struct {
        const char* old_view;
        const char* new_view;
        const char* patch; // nullptr: no patch, a full snapshot is needed
    } cases[] = {
        {R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"b":3})"},
        {R"({"a":1,"b":2})", R"({"a":1})", nullptr},
        {R"({"x":{"p":1,"q":2}})", R"({"x":{"p":1}})", nullptr},
        {R"({"x":{"y":{"p":1,"q":2}},"z":1})", R"({"x":{"y":{"p":1}},"z":2})", nullptr},
        {R"({"a":1})", R"({})", nullptr},
        {R"({})", R"({})", R"({})"},
        {R"({"n":null})", R"({"n":{"k":1}})", R"({"n":{"k":1}})"},
        {R"({"n":{"k":1}})", R"({"n":null})", R"({"n":null})"},
        {R"({"v":1})", R"({"v":1.0})", R"({"v":1.0})"},
        {R"({"v":-1})", R"({"v":-1.0})", R"({"v":-1.0})"},
        {R"({"l":[1,2]})", R"({"l":[1,3]})", R"({"l":[1,3]})"},
        {R"({"l":[{"a":1}]})", R"({"l":[{"a":1},{"a":2}]})", R"({"l":[{"a":1},{"a":2}]})"},
        {R"({"l":[{"a":0}]})", R"({"l":[{"a":1}]})", R"({"l":[{"a":1}]})"},
        {R"({"l":[{"a":0,"b":"connected"}]})", R"({"l":[{"a":1,"b":"connected"}]})",
         R"({"l":{"@":{"0":{"a":1}}}})"},
        // An element that lost a member: the whole array, never a merge that keeps "c".
        {R"({"l":[{"a":0,"b":"connected","c":"x"},{"a":0,"b":"connected","c":"y"}]})",
         R"({"l":[{"a":0,"b":"connected","c":"x"},{"a":0,"b":"connected"}]})",
         R"({"l":[{"a":0,"b":"connected","c":"x"},{"a":0,"b":"connected"}]})"},
        {R"({"l":[null,{"t":"a long enough text"}]})",
         R"({"l":[{"k":1},{"t":"a long enough text"}]})", R"({"l":{"@":{"0":{"k":1}}}})"},
        {R"({"m":[1]})", R"({"m":{"k":1}})", R"({"m":{"k":1}})"},
        {R"({"m":{"k":1}})", R"({"m":[1]})", R"({"m":[1]})"},
        {R"({"a":1})", R"({"a":1,"b":{"c":[1]}})", R"({"b":{"c":[1]}})"},
        {R"([1])", R"("x")", R"("x")"},
    };
    for (const auto& c : cases) {
        const Value old_view = json(c.old_view);
        const Value new_view = json(c.new_view);
        const auto patch = view_diff(old_view, new_view);
        // This has to come before json(c.patch), since a std::string can't be built from a null
        // pointer.
        if (c.patch == nullptr) {
            EXPECT_FALSE(patch) << c.old_view << " -> " << c.new_view;
            continue;
        }
        ASSERT_TRUE(patch) << c.old_view << " -> " << c.new_view;
        // The expected text is parsed and written again, so its spacing doesn't matter, but 1 and
        // 1.0 still come out as different texts.
        EXPECT_EQ(kt_json::to_compact(*patch), kt_json::to_compact(json(c.patch)))
            << c.old_view << " -> " << c.new_view;
        EXPECT_EQ(*patch, json(c.patch));
        EXPECT_EQ(apply_patch(old_view, *patch), new_view) << c.old_view << " -> " << c.new_view;
    }
}

// Index keys are ordered as strings, so "10" comes before "2". Eleven elements are the fewest that
// have a two-digit index, and the long names make the whole list much longer than the index form.
TEST(ViewDiff, IndexKeysSortAsTexts) {
    Array old_list;
    for (int i = 0; i < 11; ++i) {
        old_list.push_back(Object{{"n", i}, {"name", "a guest with a long name"}});
    }
    Array new_list = old_list;
    (*new_list[2].as_object())["n"] = 20;
    (*new_list[10].as_object())["n"] = 100;
    const auto patch = view_diff(Object{{"l", old_list}}, Object{{"l", new_list}});
    ASSERT_TRUE(patch);
    EXPECT_EQ(kt_json::to_compact(*patch), R"({"l":{"@":{"10":{"n":100},"2":{"n":20}}}})");
}

// Patches here are written by hand, not made by view_diff. Under "@", an index past the end or a
// key that isn't a plain index is skipped, and members beside "@" are ignored. An object without
// "@", or whose "@" isn't an object, replaces the list as an ordinary value.
TEST(ApplyPatch, ReceiverRules) {
    const struct {
        const char* current;
        const char* patch;
        const char* result;
    } cases[] = {
        {R"({"l":[{"a":1}]})", R"({"l":{"@":{"5":{"a":2}}}})", R"({"l":[{"a":1}]})"},
        {R"({"l":[{"a":1}]})", R"({"l":{"@":{"x":{"a":2},"-1":{"a":3},"0.0":{"a":4}}}})",
         R"({"l":[{"a":1}]})"},
        {R"({"l":[{"a":1},{"a":2}]})", R"({"l":{"@":{"1":{"b":3}},"z":9}})",
         R"({"l":[{"a":1},{"a":2,"b":3}]})"},
        {R"({"l":[1,2]})", R"({"l":{"k":1}})", R"({"l":{"k":1}})"},
        {R"({"l":[1]})", R"({"l":{"@":5}})", R"({"l":{"@":5}})"},
        {R"({"o":{"a":1,"b":2}})", R"({"o":{"a":null}})", R"({"o":{"a":null,"b":2}})"},
        {R"({"o":5})", R"({"o":{"k":{"j":1}}})", R"({"o":{"k":{"j":1}}})"},
        {R"({"a":1})", R"(7)", R"(7)"},
        {R"(3)", R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_patch(json(c.current), json(c.patch)), json(c.result)) << c.patch;
    }
}

// Random views and random edits of them: whenever a patch is produced, applying it to the old
// view gives exactly the new one, number kinds included.
Value random_scalar(std::mt19937& rng) {
    // The ranges are small and overlap on purpose: 0 to 3 occurs both as integer and as floating,
    // so an edit often changes only the number's kind.
    switch (rng() % 6) {
    case 0:
        return Value();
    case 1:
        return Value(rng() % 2 == 0);
    case 2:
        return Value(static_cast<int>(rng() % 4));
    case 3:
        return Value(static_cast<double>(rng() % 4));
    case 4:
        // The cast comes before the minus because rng() is unsigned and would wrap; the results
        // are -1 to -3.
        return Value(-static_cast<int>(rng() % 3) - 1);
    default:
        return Value(std::string(rng() % 12, 'x'));
    }
}

Value random_view(std::mt19937& rng, int depth) {
    // Depth 3 always gives a scalar, which ends the recursion.
    if (depth > 2 || rng() % 4 == 0) {
        return random_scalar(rng);
    }
    if (rng() % 3 == 0) {
        Array a;
        const bool objects = rng() % 3 != 0;
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
            a.push_back(objects ? random_view(rng, depth + 1) : random_scalar(rng));
            if (objects && !a.back().is_object()) {
                // The right side copies the element into the new object before the assignment
                // replaces it. This can add one level below the depth limit.
                a.back() = Object{{"k", a.back()}};
            }
        }
        return a;
    }
    Object o;
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
        // The right side of an assignment is evaluated first, so the value is drawn before its
        // key. A repeated letter overwrites, so four draws may leave fewer than four members.
        o[std::string(1, static_cast<char>('a' + rng() % 5))] = random_view(rng, depth + 1);
    }
    return o;
}

// Returns an edited copy and leaves v as it was. One call in five swaps the whole value for a new
// one, which is also how a list gets another length, since the list branch below only edits
// elements in place.
Value mutate(const Value& v, std::mt19937& rng) {
    if (rng() % 5 == 0) {
        return random_view(rng, 1);
    }
    if (const Object* o = v.as_object()) {
        Object out = *o;
        for (auto it = out.begin(); it != out.end();) {
            if (rng() % 12 == 0) {
                // erase returns the next element, so the loop must not advance again.
                it = out.erase(it);
                continue;
            }
            it->second = rng() % 2 == 0 ? mutate(it->second, rng) : it->second;
            ++it;
        }
        if (rng() % 4 == 0) {
            // The letters run to 'f', one further than in random_view, so a new member can appear
            // even when 'a' to 'e' are taken; otherwise this may overwrite one.
            out[std::string(1, static_cast<char>('a' + rng() % 6))] = random_view(rng, 2);
        }
        return out;
    }
    if (const Array* a = v.as_array()) {
        Array out = *a;
        for (Value& e : out) {
            if (rng() % 2 == 0) {
                e = mutate(e, rng);
            }
        }
        return out;
    }
    return rng() % 2 == 0 ? v : random_scalar(rng);
}

TEST(ViewDiff, PatchAlwaysReproducesTheNewView) {
    // The standard fixes the numbers mt19937 gives for a seed, and the helpers reduce them with %
    // rather than library distributions, whose results may differ between platforms.
    std::mt19937 rng(14104);
    int patched = 0;
    for (int i = 0; i < 4000; ++i) {
        Value old_view = random_view(rng, 0);
        if (!old_view.is_object()) {
            old_view = Object{{"kind", old_view}};
        }
        const Value new_view = mutate(old_view, rng);
        const auto patch = view_diff(old_view, new_view);
        if (!patch) {
            continue;
        }
        ++patched;
        ASSERT_EQ(apply_patch(old_view, *patch), new_view)
            << kt_json::to_compact(old_view) << " -> " << kt_json::to_compact(new_view) << " by "
            << kt_json::to_compact(*patch);
    }
    // Views without a patch are skipped above, so a view_diff that never gave one would pass
    // without this floor.
    EXPECT_GT(patched, 1000);
}

} // namespace
