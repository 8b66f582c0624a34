/*
 * Tests loading and saving against real files, each test in its own temporary folder. Most tests
 * put a text in place of the history file, load it and compare the result with an expected
 * History. Others go through a HistoryStore to see when the file is rewritten and what happens
 * when it cannot be.
 */
#include "kt_desktop/history/history.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt_desktop::history {
namespace {

namespace fs = std::filesystem;

class HistoryFile : public ::testing::Test {
protected:
    HistoryFile() {
        // mkdtemp overwrites the X characters in place, so the template has to be a mutable
        // string.
        std::string tmpl = (fs::temp_directory_path() / "kt-history-file-XXXXXX").string();
        folder_ = ::mkdtemp(tmpl.data());
    }
    ~HistoryFile() override { fs::remove_all(folder_); }

    void put(const std::string& text) {
        // The stream is a temporary that is flushed and closed at the end of this statement, so a
        // load right after it sees the full text.
        std::ofstream(folder_ / "history.json", std::ios::binary) << text;
    }
    std::string file_text() {
        std::ifstream in(folder_ / "history.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder_;
};

TEST_F(HistoryFile, MissingFileIsTheEmptyHistoryAndNothingIsWritten) {
    EXPECT_EQ(load(folder_), History{});
    // Starting a store must not create the file either; only a change does.
    init(folder_);
    EXPECT_FALSE(fs::exists(folder_ / "history.json"));
}

TEST_F(HistoryFile, UnreadableDocumentsAreTheEmptyHistory) {
    // Covers broken syntax, wrong kinds, repeated keys, missing fields and wrong lengths. Among
    // the times, 18446744073709551616 is 2^64, one more than 64 bits hold, and 1.0, 1e3 and -0 are
    // valid JSON numbers but not accepted as unsigned integers.
    const char* bad[] = {
        "",
        "not json",
        "{\"sessions\":[],}",
        "\xEF\xBB\xBF{}",
        "{} {}",
        "null",
        "42",
        R"({"sessions":null})",
        R"({"sessions":{}})",
        R"({"sessions":[],"sessions":[]})",
        R"({"sessions":[{"code":"A"}]})", // no "at"
        R"({"sessions":[{"at":1}]})",     // no "code"
        R"({"sessions":[{"code":"A","at":-1}]})",
        R"({"sessions":[{"code":"A","at":1.0}]})",
        R"({"sessions":[{"code":"A","at":1e3}]})",
        R"({"sessions":[{"code":"A","at":-0}]})",
        R"({"sessions":[{"code":"A","at":18446744073709551616}]})",
        R"({"sessions":[{"code":1,"at":1}]})",
        R"({"sessions":[{"code":"A","hostName":3,"at":1}]})",
        R"({"sessions":[["A",null,null]]})",     // too short
        R"({"sessions":[["A",null,null,1,2]]})", // too long
        R"({"guests":[{"name":"Ana"}]})",
        R"({"guests":[["Ana"]]})",
        R"({"guests":[["Ana",1,2]]})",
        R"([[],[],[]])",
        R"({"sessions":[{"code":"A","at":1},{"code":"B"}]})", // one bad entry spoils the file
    };
    for (const char* text : bad) {
        put(text);
        EXPECT_EQ(load(folder_), History{}) << text;
        EXPECT_EQ(file_text(), text) << "the bad file stays until the next save";
    }
}

TEST_F(HistoryFile, ReadableDocumentsAreRebuiltThroughTheRecordingRules) {
    struct Case {
        const char* text;
        History want;
    };
    // Records may be objects or arrays, so [] equals {} here. Unknown keys are skipped, and null
    // for an optional field equals leaving it out.
    const Case cases[] = {
        {"{}", {}},
        {"[]", {}},
        {R"({"sessions":[{"code":"A","at":1}]})", {{{"A", {}, {}, 1}}, {}}},
        {R"({"sessions":[{"code":"A","hostName":null,"daw":"Live","at":1,"extra":[1]}]})",
         {{{"A", {}, "Live", 1}}, {}}},
        {R"([[["A","Ana",null,7]],[["Bo",3]]])", {{{"A", "Ana", {}, 7}}, {{"Bo", 3}}}},
        // The third session has the first one's code; the second guest differs from the first
        // only in letter case and blanks; a blank guest is dropped; names are kept trimmed.
        {R"({"sessions":[{"code":"A","at":3},{"code":"B","at":2},{"code":"A","at":1}],)"
         R"("guests":[{"name":" Ana ","at":3},{"name":"ANA","at":2},{"name":"  ","at":1},)"
         R"({"name":"Bo","at":0}]})",
         {{{"A", {}, {}, 3}, {"B", {}, {}, 2}}, {{"Ana", 3}, {"Bo", 0}}}},
    };
    for (const Case& c : cases) {
        put(c.text);
        EXPECT_EQ(load(folder_), c.want) << c.text;
    }
}

TEST_F(HistoryFile, ExtraEntriesStayInTheFileUntilTheNextSave) {
    std::string text = R"({"sessions":[)";
    // S0 to S24, with S0 first in the file although it has the smallest time: order comes from the
    // position, not from `at`.
    for (int i = 0; i < 25; ++i) {
        text += (i ? "," : "") + std::string(R"({"code":"S)") + std::to_string(i) + R"(","at":)" +
                std::to_string(i) + "}";
    }
    put(text + "]}");
    auto store = init(folder_);
    // S0 to S19 remain in memory; S20 to S24 are beyond the limit but still on disk.
    EXPECT_EQ(respond(*store).sessions.size(), 20u);
    EXPECT_EQ(respond(*store).sessions.front().code, "S0");
    EXPECT_EQ(file_text(), text + "]}");
    session::GuestSessionState g;
    g.code = "NEW";
    g.status = session::GuestStatus::connected;
    on_session_event(*store, g, 99);
    // The event saved the trimmed list: NEW goes in front and S19 falls out, so the size is 20
    // again.
    const History saved = load(folder_);
    EXPECT_EQ(saved.sessions.size(), 20u);
    EXPECT_EQ(saved.sessions.front().code, "NEW");
}

TEST_F(HistoryFile, SaveRoundTripsAndReplacesAtomically) {
    History h;
    // The greatest 64-bit value would lose digits if it passed through a double anywhere on the
    // way.
    h.sessions = {{"A-1", "Ana", "Bitwig", 18446744073709551615ull}};
    // Quotes need escaping in the file, and the accented letters must come back byte for byte.
    h.guests = {{"Élodie \"É\"", 1}};
    // Neither folder level exists yet, so save has to create both.
    ASSERT_TRUE(save(h, folder_ / "sub" / "dir").has_value());
    EXPECT_EQ(load(folder_ / "sub" / "dir"), h);
    // The rename consumed the temporary file.
    EXPECT_FALSE(fs::exists(folder_ / "sub" / "dir" / "history.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "sub" / "dir" / "history.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryFile, FailedSavesKeepTheEntriesAndClearReportsTheError) {
    // A folder whose path runs through a plain file cannot be created, even by root.
    std::ofstream(folder_ / "blocker") << "x";
    // Built directly instead of through init, so the test starts from a known empty history.
    auto store = std::make_shared<HistoryStore>(folder_ / "blocker" / "data", History{});
    session::GuestSessionState g;
    g.code = "A";
    g.status = session::GuestStatus::connected;
    // The save fails here, but the event reports nothing to its caller; the entry must still be in
    // memory.
    on_session_event(*store, g, 1);
    EXPECT_EQ(respond(*store).sessions.size(), 1u);
    const auto cleared = clear(*store);
    ASSERT_FALSE(cleared.has_value());
    // Error 20 is ENOTDIR: a part of the path is not a folder.
    EXPECT_NE(cleared.error().display().find("(os error 20)"), std::string::npos)
        << cleared.error().display();
    // Clearing took effect in memory despite the reported error.
    EXPECT_EQ(respond(*store), History{});
}

TEST_F(HistoryFile, AFifoInTheFilesPlaceDoesNotHangTheStart) {
    ASSERT_EQ(::mkfifo((folder_ / "history.json").c_str(), 0600), 0);
    // No writer ever opens the FIFO, so a blocking open would wait here forever; a regression
    // shows as a hang, not as a failed comparison.
    EXPECT_EQ(load(folder_), History{});
}

} // namespace
} // namespace kt_desktop::history
