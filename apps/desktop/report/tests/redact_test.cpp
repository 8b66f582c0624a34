#include "kt_desktop/report/redact.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::report {
namespace {

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(RedactEmails, Table) {
    const Case cases[] = {
        {"write to jean.dupont+kt@mail.example.fr now", "write to <e-mail> now"},
        {"ends a sentence: a_b@example.com.", "ends a sentence: <e-mail>."},
        {"dots after: a@b.example...", "dots after: <e-mail>..."},
        {"bare machine: root@localhost", "bare machine: root@localhost"},
        {"nothing before: @example.com", "nothing before: @example.com"},
        {"leading dot: a@.example.com", "leading dot: a@.example.com"},
        // Non-ASCII letters end the local part: only "lie" is part of the address.
        {"Élie@example.org", "É<e-mail>"},
        {"two: a@x.io,b@y.io", "two: <e-mail>,<e-mail>"},
        {"a@b@c.de", "a@<e-mail>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_emails(c.input), c.expected) << c.input;
    }
}

TEST(RedactUserFolders, Table) {
    const Case cases[] = {
        {R"(C:\Users\Marie\AppData)", R"(C:\Users\<utilisateur>\AppData)"},
        {R"(C:\Users\Public\Music)", R"(C:\Users\Public\Music)"},
        {R"(C:\uSeRs\DEFAULT\x)", R"(C:\uSeRs\DEFAULT\x)"},
        {R"(ends with C:\Users\)", R"(ends with C:\Users\)"},
        {R"(C:\Users\Jean Pierre\Documents)", R"(C:\Users\<utilisateur>\Documents)"},
        {R"(D:\MyUsers\x\y)", R"(D:\MyUsers\x\y)"},
        // A path inside a JSON text, its backslashes doubled.
        {R"("C:\\Users\\marie\\x")", R"("C:\\Users\\<utilisateur>\\x")"},
        {"/home/marie/.local/state", "/home/<utilisateur>/.local/state"},
        {"open '/home/marie' failed", "open '/home/<utilisateur>' failed"},
        {"/HOME/Marie/x and /home/paul/y", "/HOME/<utilisateur>/x and /home/<utilisateur>/y"},
        {"users/marie at the start", "users/marie at the start"},
        {"/home/<utilisateur>/x", "/home/<utilisateur>/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_user_folders(c.input), c.expected) << c.input;
    }
}

TEST(RedactSecrets, Table) {
    // 31 bytes with two dots: a token; 30 bytes, or a single dot, is not.
    const std::string token31 = "eyJhbGciOi.eyJzdWIiOiIx.abcdefg";
    const std::string token30 = "eyJhbGciOi.eyJzdWIiOiIx.abcdef";
    const std::string one_dot = "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIx.abcdefg";
    ASSERT_EQ(token31.size(), 31u);
    ASSERT_EQ(token30.size(), 30u);
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer " + token31, "Bearer <secret>"},
        {"Bearer " + token30, "Bearer " + token30},
        {"Bearer " + one_dot, "Bearer " + one_dot},
        {"(" + token31 + ")", "(<secret>)"},
        {"GET /x?token=abc123&page=2", "GET /x?token=<secret>&page=2"},
        {"?Token=abc&PASSWORD=hunter2;x", "?Token=<secret>&PASSWORD=<secret>;x"},
        {"pwd= next", "pwd=<secret> next"},
        {"a=1,secret=s3cr3t,b=2", "a=1,secret=<secret>,b=2"},
        {"a=ice-pwd:Xy9z\"", "a=ice-pwd:<secret>\""},
        {"two  spaces  kept", "two  spaces  kept"},
        // A line break is not a word boundary: the value runs on.
        {"password=abc\nnext line", "password=<secret> line"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(redact_secrets(input), expected) << input;
    }
}

TEST(RedactionPairs, DropsShortNeedlesAndOrdersLongestFirst) {
    auto list = redaction_pairs({"Studio Marie-PC", " ab ", "marie@example.com"}, std::string("jo"),
                                std::string("Marie-PC"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Redaction{"marie@example.com", kAccountMask}));
    EXPECT_EQ(list[1], (Redaction{"Studio Marie-PC", kAccountMask}));
    EXPECT_EQ(list[2], (Redaction{"Marie-PC", kComputerMask}));
    // Three scalar values, not three bytes, make a needle long enough.
    EXPECT_EQ(redaction_pairs({"éé"}, std::nullopt, std::nullopt).size(), 0u);
    EXPECT_EQ(redaction_pairs({"ééé"}, std::nullopt, std::nullopt).size(), 1u);
    // Equal lengths keep the order they were added in.
    auto same = redaction_pairs({"abcd"}, std::string("efgh"), std::string("ijkl"));
    ASSERT_EQ(same.size(), 3u);
    EXPECT_EQ(same[1].replacement, kUserMask);
    EXPECT_EQ(same[2].replacement, kComputerMask);
}

TEST(RedactPersonal, Table) {
    const auto list =
        redaction_pairs({"Studio Marie-PC", "Élodie"}, std::string("jo"), std::string("Marie-PC"));
    const Case cases[] = {
        // The longer account text goes before the computer name inside it.
        {"host STUDIO marie-pc ready", "host <compte> ready"},
        {"on marie-PC", "on <pc>"},
        {"by ÉLODIE and élodie", "by <compte> and <compte>"},
        // Two-character user names are too short to mask.
        {"jo joined", "jo joined"},
        {"mail elodie@example.com token=x", "mail <e-mail> token=<secret>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_personal(c.input, list), c.expected) << c.input;
    }
    // Lower-casing "İ" changes its length, so that needle is matched exactly as written.
    const auto dotted = redaction_pairs({"İstanbul"}, std::nullopt, std::nullopt);
    EXPECT_EQ(redact_personal("from İstanbul", dotted), "from <compte>");
}

TEST(RedactJson, StringsAtAnyDepthKeysKept) {
    const auto list = redaction_pairs({"Marie"}, std::nullopt, std::nullopt);
    kt_json::Value value = kt_json::Object{
        {"Marie", "Marie"},
        {"list",
         kt_json::Array{"a@b.io", 3, true, nullptr, kt_json::Object{{"p", "/home/marie/x"}}}},
    };
    redact_json(list, value);
    const kt_json::Value expected = kt_json::Object{
        {"Marie", "<compte>"},
        {"list", kt_json::Array{"<e-mail>", 3, true, nullptr,
                                kt_json::Object{{"p", "/home/<utilisateur>/x"}}}},
    };
    EXPECT_EQ(value, expected);
}

} // namespace
} // namespace kt_desktop::report
