#include "kt_desktop/report/commands.hpp"
#include "kt_desktop/report/report.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"
#include "kt_test_support/temp_dir.hpp"
#include "utf8_lossy.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

namespace kt_desktop::report {
namespace {

namespace fs = std::filesystem;
using kt_json::Value;

constexpr std::size_t kMiB = 1024 * 1024;

// Named for what it holds, so that one left by a killed test tells where it came from.
class TempDir : public kt_test_support::TempDir {
public:
    TempDir() : kt_test_support::TempDir("kt-report") {}
};

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Entry {
    std::string name;
    std::string data;
    zip_uint16_t compression = 0;
    time_t mtime = 0;
};

std::vector<Entry> read_zip(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(archive, nullptr) << "zip error " << code;
    std::vector<Entry> entries;
    if (archive == nullptr) {
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (st.size > 0) {
            EXPECT_EQ(zip_fread(file, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
        }
        zip_fclose(file);
        entries.push_back(std::move(e));
    }
    zip_discard(archive);
    return entries;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
        out.push_back(e.name);
    }
    return out;
}

TEST(Utf8Lossy, EachIllFormedSubpartIsOneReplacement) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        // A tail cut after the first byte of "é": one lone continuation byte.
        {"\xA9 ok", "\xEF\xBF\xBD ok"},
        // Cut inside "€" (E2 82 AC): two continuation bytes, two replacements.
        {"\x82\xAC!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
        // A truncated three-byte sequence is one ill-formed subpart.
        {"a\xE2\x82", "a\xEF\xBF\xBD"},
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_lossy(in), out);
    }
}

TEST(ReportNames, DefaultNameAndExtensions) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    EXPECT_EQ(default_report_name(t), "kestrune-rapport-2026-01-05-0703.zip");
    EXPECT_EQ(with_report_extension("/d/rapport"), fs::path("/d/rapport.zip"));
    EXPECT_EQ(with_report_extension("/d/notes.txt"), fs::path("/d/notes.txt"));
    EXPECT_EQ(with_report_extension("/d/.hidden"), fs::path("/d/.hidden.zip"));
    EXPECT_EQ(report_temp_path("/d/report.zip"), fs::path("/d/report.zip.part"));
    EXPECT_EQ(report_temp_path("/d/notes.txt"), fs::path("/d/notes.zip.part"));
}

TEST(ReportZip, EntriesInOrderDeflatedAtTheEarliestDate) {
    TempDir dir;
    const fs::path logs = dir.path() / "logs";
    write_file(logs / "kestrune.2026-12-16.log", "line one\r\nline two\r\n");
    write_file(logs / "kestrune.2026-12-15.log", "");
    const Value diagnostics = kt_json::Object{{"b", 1}, {"a", kt_json::Array{"x"}}};
    const Value session = kt_json::Object{{"role", "host"}};
    const fs::path out = dir.path() / "out" / "r.zip";
    ASSERT_TRUE(write_report_zip(out, {}, diagnostics, session,
                                 {logs / "kestrune.2026-12-16.log", logs / "missing.log",
                                  logs / "kestrune.2026-12-15.log"}));
    EXPECT_FALSE(fs::exists(report_temp_path(out)));
    const auto entries = read_zip(out);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"diagnostics.json", "session.json",
                                                        "logs/kestrune.2026-12-16.log",
                                                        "logs/kestrune.2026-12-15.log"}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].data, "{\n  \"a\": [\n    \"x\"\n  ],\n  \"b\": 1\n}");
    EXPECT_EQ(entries[2].data, "line one\nline two");
    EXPECT_EQ(entries[3].data, "");
    for (const Entry& e : entries) {
        EXPECT_EQ(e.compression, ZIP_CM_DEFLATE) << e.name;
        std::tm local{};
        ::localtime_r(&e.mtime, &local);
        EXPECT_EQ(local.tm_year + 1900, 1980) << e.name;
        EXPECT_EQ(local.tm_yday, 0) << e.name;
    }
}

TEST(ReportZip, LogBudgetSpentOnTheNewestFilesFirst) {
    struct BudgetCase {
        std::vector<std::size_t> sizes_mib; // newest first
        std::vector<std::size_t> kept_bytes;
    };
    const BudgetCase cases[] = {
        // 5 + 3 = 8 MiB spends the budget exactly; the 2 MiB file is left out.
        {{5, 3, 2}, {5 * kMiB, 3 * kMiB}},
        // 6 MiB whole, then the last 8 - 6 = 2 MiB of the 4 MiB file.
        {{6, 4}, {6 * kMiB, 2 * kMiB}},
    };
    for (const BudgetCase& c : cases) {
        TempDir dir;
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < c.sizes_mib.size(); ++i) {
            // Lines of 1 KiB; the file's first line is marked, so a kept tail shows.
            std::string bytes;
            bytes.reserve(c.sizes_mib[i] * kMiB);
            while (bytes.size() < c.sizes_mib[i] * kMiB) {
                bytes += bytes.empty() ? "FIRST" : "x";
                bytes.append(1023 - (bytes.size() % 1024), 'y');
                bytes += '\n';
            }
            files.push_back(dir.path() / ("kestrune." + std::to_string(i) + ".log"));
            write_file(files.back(), bytes);
        }
        const fs::path out = dir.path() / "r.zip";
        ASSERT_TRUE(write_report_zip(out, {}, Value(kt_json::Object{}), std::nullopt, files));
        const auto entries = read_zip(out);
        ASSERT_EQ(entries.size(), 1 + c.kept_bytes.size());
        for (std::size_t i = 0; i < c.kept_bytes.size(); ++i) {
            const std::string& text = entries[1 + i].data;
            // Every kept line lost only its line feed; the last one has none.
            EXPECT_EQ(text.size() + 1, c.kept_bytes[i]) << entries[1 + i].name;
            EXPECT_EQ(text.starts_with("FIRST"), c.kept_bytes[i] == c.sizes_mib[i] * kMiB);
        }
    }
}

TEST(ReportZip, KeptTailStartingInsideACharacter) {
    TempDir dir;
    const fs::path log = dir.path() / "kestrune.log";
    // Only the budget's worth of the newest bytes is kept: put a cut "é" exactly at the start.
    std::string bytes = "\xC3\xA9";
    bytes.append(kLogBudget - 1, 'a');
    write_file(log, bytes);
    const fs::path out = dir.path() / "r.zip";
    ASSERT_TRUE(write_report_zip(out, {}, Value(kt_json::Object{}), std::nullopt, {log}));
    const auto entries = read_zip(out);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[1].data.starts_with("\xEF\xBF\xBD"
                                            "aaa"));
}

// A log of 64 GiB (sparse: it takes no room) gives its last 8 MiB; reading it whole to keep them
// would take the memory and the minutes the file's length asks for.
TEST(ReportZip, OnlyTheKeptTailOfAHugeLogIsRead) {
    TempDir dir;
    const fs::path log = dir.path() / "kestrune.log";
    { std::ofstream out(log, std::ios::binary); }
    fs::resize_file(log, std::uint64_t{64} << 30);
    {
        std::fstream out(log, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(-4, std::ios::end);
        out << "END\n";
    }
    const fs::path out = dir.path() / "r.zip";
    ASSERT_TRUE(write_report_zip(out, {}, Value(kt_json::Object{}), std::nullopt, {log}));
    const auto entries = read_zip(out);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data.size() + 1, kLogBudget); // the final line feed is dropped
    EXPECT_TRUE(entries[1].data.ends_with("END"));
}

// Secrets planted in the settings, the session summary and the logs reach no entry of the
// archive; what the report is for (the facts around them) stays.
TEST(ReportZip, PlantedSecretsAppearInNoEntry) {
    TempDir dir;
    const std::string email = "marie.curie@example.org";
    const std::string name = "Marie Studio";
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlc2ln";
    const std::string password = "Sup3rSecret!";
    const std::string turn_pwd = "Qm9uam91cg";
    const fs::path logs = dir.path() / "logs";
    write_file(logs / "kestrune.2026-12-16.log",
               "INFO login ok for " + email + "\r\n" + "DEBUG Authorization: Bearer " + token +
                   "\n" + "WARN retry https://api.example.net/x?token=" + turn_pwd + "&n=1\n" +
                   "INFO host " + name + " opened /home/mcurie/Music/a.wav\n" + "DEBUG a=ice-pwd:" +
                   turn_pwd + "\n" + "DEBUG form password=" + password + ",x\n");
    settings::Settings s;
    s.downloads_dir = "/home/mcurie/Téléchargements";
    s.inbox_dir = "C:\\Users\\mcurie\\Inbox";
    s.primary_role = name + " (" + email + ")";
    const auto redactions = redaction_pairs({name, email}, std::string("mcurie"), "studio-pc");
    checks::SystemCheck check;
    check.checks = {
        checks::Check::make("daw", "DAW", "ok", session::Notice::plain("Reaper on studio-pc"))};
    check.daw = "REAPER";
    check.audio_outputs = {"Speakers of " + name};
    const Value diagnostics =
        diagnostics_document("1.2.3", settings_snapshot(s, redactions), check,
                             MidiPortNames{{"in"}, {"out"}}, OsInfo{"x86_64", 8, "Linux (6.1.0)"});
    const Value session = kt_json::Object{{"role", "guest"}, {"daw", "Live of " + email}};
    const fs::path out = dir.path() / "r.zip";
    ASSERT_TRUE(write_report_zip(out, redactions, diagnostics, session,
                                 {logs / "kestrune.2026-12-16.log"}));
    const auto entries = read_zip(out);
    ASSERT_EQ(entries.size(), 3u);
    for (const Entry& e : entries) {
        for (const std::string& secret : {email, name, token, password, turn_pwd,
                                          std::string("mcurie"), std::string("studio-pc")}) {
            EXPECT_EQ(e.data.find(secret), std::string::npos) << e.name << " holds " << secret;
        }
    }
    EXPECT_NE(entries[2].data.find("/home/<utilisateur>/Music/a.wav"), std::string::npos);
    EXPECT_NE(entries[2].data.find("Bearer <secret>"), std::string::npos);
    EXPECT_NE(entries[2].data.find("&n=1"), std::string::npos);
    auto parsed = kt_json::parse(entries[0].data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed->find("daw"), Value("REAPER"));
    EXPECT_EQ(*parsed->find("checks")->as_array()->at(0).find("detail"), Value("Reaper on <pc>"));
    EXPECT_EQ(*parsed->find("settings")->find("primaryRole"), Value("<compte> (<e-mail>)"));
}

// A failed write leaves nothing behind: the part file may hold personal data that was to be
// masked (or masked only in part), and no one will look for it.
TEST(ReportZip, FailureRemovesThePartFile) {
    TempDir dir;
    const fs::path out = dir.path() / "r.zip";
    // A folder of that name, not empty, cannot be replaced by the finished archive.
    write_file(out / "keep", "x");
    auto written = write_report_zip(out, {}, Value(kt_json::Object{}), std::nullopt, {});
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_FALSE(fs::exists(report_temp_path(out)));
    EXPECT_TRUE(fs::exists(out / "keep"));
}

struct FakeExport {
    TempDir dir;
    std::optional<fs::path> answer;
    std::vector<SaveDialogRequest> requests;
    ExportServices services;

    FakeExport() {
        services.settings = [this] {
            settings::Settings s;
            s.downloads_dir = (dir.path() / "fallback").string();
            return s;
        };
        services.account_texts = [] { return std::vector<std::string>{"Marie", "m@example.org"}; };
        services.downloads_folder = [this] { return dir.path() / "Downloads"; };
        services.local_time = [] {
            std::tm t{};
            t.tm_year = 126;
            t.tm_mon = 11;
            t.tm_mday = 16;
            t.tm_hour = 21;
            t.tm_min = 5;
            return t;
        };
        services.save_dialog = [this](const SaveDialogRequest& r) {
            requests.push_back(r);
            return answer;
        };
        services.sources.version = "9.9.9";
    }

    command::CommandResult run(const Value& args) {
        return export_report(command::Args("export_report", &args), services);
    }
};

TEST(ExportReport, CancelledWritesNothing) {
    FakeExport fake;
    auto result = fake.run(kt_json::Object{});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "null");
    ASSERT_EQ(fake.requests.size(), 1u);
    const SaveDialogRequest& r = fake.requests[0];
    EXPECT_EQ(r.title, "Export a report");
    EXPECT_EQ(r.filter_name, "Zip archive");
    EXPECT_EQ(r.extensions, std::vector<std::string>{"zip"});
    EXPECT_EQ(r.file_name, "kestrune-rapport-2026-12-16-2105.zip");
    // No Downloads folder on disk: the settings' downloads folder.
    EXPECT_EQ(r.folder, fake.dir.path() / "fallback");
    EXPECT_TRUE(fs::is_empty(fake.dir.path()));
}

TEST(ExportReport, WritesTheChosenPathWithAnExtension) {
    FakeExport fake;
    fs::create_directories(fake.dir.path() / "Downloads");
    fake.answer = fake.dir.path() / "Downloads" / "rapport";
    auto result = fake.run(kt_json::Object{{"title", ""}, {"filter", nullptr}});
    ASSERT_TRUE(result);
    const fs::path written = fake.dir.path() / "Downloads" / "rapport.zip";
    EXPECT_EQ(result->text, "\"" + written.string() + "\"");
    EXPECT_EQ(fake.requests[0].title, "");
    EXPECT_EQ(fake.requests[0].filter_name, "Zip archive");
    EXPECT_EQ(fake.requests[0].folder, fake.dir.path() / "Downloads");
    const auto entries = read_zip(written);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, "diagnostics.json");
    EXPECT_NE(entries[0].data.find("\"9.9.9\""), std::string::npos);
}

TEST(ExportReport, WriteFailureIsAnIoError) {
    FakeExport fake;
    write_file(fake.dir.path() / "file", "x");
    fake.answer = fake.dir.path() / "file" / "r.zip";
    auto result = fake.run(kt_json::Object{});
    ASSERT_FALSE(result);
    const auto* error = std::get_if<command::CommandError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "io");
    EXPECT_TRUE(error->message.starts_with("Impossible d'écrire le rapport : ")) << error->message;
}

TEST(SessionSummary, IdleKeepsTheLastSession) {
    EXPECT_FALSE(session_summary(session::Idle{}));
    session::GuestSessionState guest;
    guest.code = "ABCD-1234";
    guest.host_name = "Paul";
    guest.relayed = true;
    remember_session(guest);
    remember_session(session::Idle{});
    auto kept = last_session();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->find("role"), Value("guest"));
    EXPECT_EQ(*kept->find("relayed"), Value(true));
    EXPECT_EQ(*kept->find("transfers"), Value(0));
    const std::string text = kt_json::to_compact(*kept);
    EXPECT_EQ(text.find("ABCD"), std::string::npos);
    EXPECT_EQ(text.find("Paul"), std::string::npos);
    session::HostSessionState host;
    host.code = "WXYZ";
    remember_session(host);
    EXPECT_EQ(*last_session()->find("role"), Value("host"));
    EXPECT_EQ(*last_session()->find("filesReceived"), Value(0));
    EXPECT_EQ(kt_json::to_compact(*last_session()).find("WXYZ"), std::string::npos);
}

} // namespace
} // namespace kt_desktop::report
