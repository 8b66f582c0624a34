/*
 * Exercises the updater from its parsing helpers up to a complete update of an installed program.
 * The plain tests feed keys, signatures, addresses, versions and server replies straight to the
 * functions that read them. The fixture tests build a real zip, sign it with the minisign program,
 * serve it from a loopback HTTP server and run the check and then the installation against a
 * temporary folder. The check leaves a pending update in the shared services, and the installation
 * consumes it, so the order of the two calls matters. Tests that need signatures are skipped where
 * minisign is not installed.
 */
#include "kt_desktop/updater/commands.hpp"
#include "kt_desktop/updater/minisign.hpp"
#include "kt_desktop/updater/updater.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

namespace kt_desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named for what it holds, so that one left by a killed test tells where it came from.
class TempDir : public kt_test_support::TempDir {
public:
    TempDir() : kt_test_support::TempDir("kt-updater") {}
};

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison in the caller.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode and truncation make the file hold exactly `bytes`, which matters because signatures
// are made over these contents.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A view into `s`, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A minisign key pair made by the minisign program, and its signatures.
struct Signer {
    fs::path dir;
    fs::path pub;
    fs::path sec;

    // Generates the pair at once, in a folder of its own, so two signers in one test need two
    // folders. `-W` makes a secret key without a password, as nothing here could answer a prompt.
    // A failure is recorded by EXPECT and does not stop the constructor.
    explicit Signer(const fs::path& folder)
        : dir(folder), pub(folder / "pub"), sec(folder / "sec") {
        fs::create_directories(folder);
        auto made = kt_test_support::run_command(
            {"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}, 30s);
        EXPECT_TRUE(made && made->status.code == 0) << (made ? made->output : made.error());
    }
    std::string public_key() const { return read_file(pub); }
    // Signs `data` with the minisign program: prehashed by default, the original form with
    // `legacy`.
    std::string sign(const std::string& data, bool legacy = false,
                     const std::string& comment = "kestrune test release") const {
        // The same `payload` file is written over by each call, and minisign puts its result
        // beside it as `payload.minisig`. The signature is returned as text, so earlier ones stay
        // usable after later calls.
        const fs::path file = dir / "payload";
        write_file(file, data);
        std::vector<std::string> argv{"minisign", "-S",          "-s", sec.string(),
                                      "-m",       file.string(), "-t", comment};
        if (legacy) {
            argv.push_back("-l");
        }
        auto signed_ = kt_test_support::run_command(argv, 30s);
        EXPECT_TRUE(signed_ && signed_->status.code == 0)
            << (signed_ ? signed_->output : signed_.error());
        return read_file(dir / "payload.minisig");
    }
    // What the minisign program says of a file and its signature.
    bool minisign_accepts(const std::string& data, const std::string& signature) const {
        // Uses other names than `sign` does, so checking never disturbs a payload or its
        // signature. minisign finds the signature by adding `.minisig` to the file's name.
        write_file(dir / "check", data);
        write_file(dir / "check.minisig", signature);
        auto checked = kt_test_support::run_command(
            {"minisign", "-V", "-q", "-p", pub.string(), "-m", (dir / "check").string()}, 30s);
        // A program that could not be run counts as a refusal too, so a false here is meaningful
        // only beside a case that is accepted.
        return checked && checked->status.code == 0;
    }
};

// What a release's signature says of it, as the release script writes it.
std::string release_comment(std::string_view version, std::string_view target = "linux",
                            std::string_view arch = "x86_64") {
    // With "0.3.0" and the defaults this gives "timestamp:1765900000 version:0.3.0 target:linux
    // arch:x86_64". The last three fields are the ones the installation compares with the offer
    // and the platform.
    return fmt::format("timestamp:1765900000 version:{} target:{} arch:{}", version, target, arch);
}

bool have_minisign() {
    return kt_test_support::on_path("minisign");
}

TEST(Minisign, OursAgreesWithTheMinisignProgram) {
    if (!have_minisign()) {
        GTEST_SKIP() << "minisign is not installed";
    }
    TempDir dir;
    Signer signer(dir.path() / "a");
    Signer other(dir.path() / "b");
    const std::string data = "package bytes \x01\x02\x03";
    // Same length as `data` with only the last byte changed, so a refusal must come from the
    // contents and not from the size.
    const std::string tampered = "package bytes \x01\x02\x04";
    auto key = parse_public_key(signer.public_key());
    ASSERT_TRUE(key) << key.error();
    // Both signature forms go through the same checks: the default one signs a hash of the file,
    // the legacy one the file itself, and `prehashed` has to tell them apart for `verify` to work.
    for (bool legacy : {false, true}) {
        const std::string sig = signer.sign(data, legacy);
        auto parsed = parse_signature(sig);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "kestrune test release");
        EXPECT_TRUE(verify(*key, *parsed, bytes_of(data))) << "legacy " << legacy;
        EXPECT_TRUE(signer.minisign_accepts(data, sig));
        // A changed file: refused by both.
        EXPECT_FALSE(verify(*key, *parsed, bytes_of(tampered)));
        EXPECT_FALSE(signer.minisign_accepts(tampered, sig));
        // Another key: refused by its key id first.
        auto wrong = parse_public_key(other.public_key());
        ASSERT_TRUE(wrong);
        EXPECT_EQ(verify(*wrong, *parsed, bytes_of(data)).error(),
                  "signature made with another key");
        // A changed trusted comment breaks the global signature.
        Signature changed = *parsed;
        changed.trusted_comment += "!";
        EXPECT_FALSE(verify(*key, changed, bytes_of(data)));
        // A signature cut short does not parse.
        EXPECT_FALSE(parse_signature(sig.substr(0, sig.size() / 2)));
        // Keeps the first line, its newline and 19 characters of the Base64 line, so the cut falls
        // inside the signature itself.
        EXPECT_FALSE(parse_signature(sig.substr(0, sig.find('\n') + 20)));
    }
}

TEST(Minisign, PublicKeyForms) {
    const std::string file = "untrusted comment: minisign public key 550DE5F143074AEF\n"
                             "RWTvSgdD8eUNVQfMAP2ob5wckzz4F4mpHxohVy2BXKZV92gs2Py5iMYv\n";
    auto from_file = parse_public_key(file);
    ASSERT_TRUE(from_file) << from_file.error();
    auto from_line = parse_public_key("RWTvSgdD8eUNVQfMAP2ob5wckzz4F4mpHxohVy2BXKZV92gs2Py5iMYv");
    ASSERT_TRUE(from_line);
    // The bare Base64 line and the two-line file must give the same key: the comment line carries
    // nothing the parser needs.
    EXPECT_EQ(from_line->key, from_file->key);
    // The configuration's form: the whole two-line file in Base64, 152 characters.
    const std::string encoded =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTUwREU1RjE0MzA3NEFFRgpSV1R2U2dkRDhlVU"
        "5WUWZNQVAyb2I1d2Nreno0RjRtcEh4b2hWeTJCWEtaVjkyZ3MyUHk1aU1Zdgo=";
    // Guards the literal above against a slip in editing. The two lines are 56 and 57 bytes with
    // their newlines, 113 in all, and Base64 turns that into 38 groups of 4 characters, which is
    // 152.
    ASSERT_EQ(encoded.size(), 152u);
    auto from_base64 = parse_public_key(encoded);
    ASSERT_TRUE(from_base64) << from_base64.error();
    EXPECT_EQ(from_base64->key_id, from_file->key_id);
    // In turn: nothing at all, a key cut short, text outside the Base64 alphabet, and a comment
    // line with no key after it.
    for (std::string_view bad :
         {"", "RWTvSgdD8eUN", "not base64 at all!", "untrusted comment: x\n"}) {
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    }
}

TEST(Endpoint, TemplateAndUrl) {
    // All the trailing slashes of the server address go before the path is added, so the result
    // has no double slash. The placeholders stay in the template until `endpoint_url` fills them.
    EXPECT_EQ(endpoint_template("http://127.0.0.1:8080///"),
              "http://127.0.0.1:8080/v1/updates/{{target}}/{{arch}}/{{current_version}}");
    // Target and architecture are left at their defaults, which the expected address shows to be
    // linux and x86_64.
    UpdaterConfig config;
    config.current_version = "0.2.1";
    EXPECT_EQ(endpoint_url(endpoint_template("https://api.example.test/"), config),
              "https://api.example.test/v1/updates/linux/x86_64/0.2.1");
    for (std::string_view bad : {"", "not a url", "ftp://host", "http://api.example.test",
                                 "http://127.0.0.1.example.test", "http://user@127.0.0.1"}) {
        EXPECT_FALSE(endpoint_url(endpoint_template(bad), config)) << bad;
    }
    // Plain http is accepted here because the host is the machine itself: any 127.x.x.x address,
    // the name localhost, or the IPv6 loopback in brackets.
    for (std::string_view loopback :
         {"http://127.0.0.1:8080", "http://127.1.2.3", "http://localhost:1", "http://[::1]:8080"}) {
        EXPECT_TRUE(endpoint_url(endpoint_template(loopback), config)) << loopback;
    }
}

TEST(TrustedComment, MustNameTheOfferedNewerVersionForThisPlatform) {
    UpdaterConfig config;
    config.current_version = "0.2.1";
    // To pass, a comment must give the offered version, that version must be newer than 0.2.1, and
    // target and architecture must match. The order of the fields is free. A field given twice is
    // refused, and so are two fields run together as in "0.3.0target:linux", since neither leaves
    // one clear answer.
    const struct {
        std::string comment;
        const char* offered;
        bool ok;
    } cases[] = {
        {release_comment("0.3.0"), "0.3.0", true},
        {"version:0.3.0 arch:x86_64 target:linux", "0.3.0", true},
        // An old package, validly signed, relabelled by the server.
        {release_comment("0.1.0"), "9.9.9", false},
        {release_comment("0.2.1"), "0.2.1", false},
        {release_comment("0.1.0"), "0.1.0", false},
        {release_comment("0.3.0", "windows"), "0.3.0", false},
        {release_comment("0.3.0", "linux", "aarch64"), "0.3.0", false},
        {"kestrune test release", "0.3.0", false},
        {"timestamp:1 file:k.zip", "0.3.0", false},
        {"version:0.3.0 version:0.1.0 target:linux arch:x86_64", "0.3.0", false},
        {"version:0.3.0target:linux arch:x86_64", "0.3.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_trusted_comment(c.comment, c.offered, config).has_value(), c.ok)
            << c.comment << " offered as " << c.offered;
    }
}

TEST(Version, Parse) {
    using V = std::array<std::uint64_t, 3>;
    // Versions compare as three numbers, so 10 sorts above 9. A suffix after a hyphen is accepted
    // and dropped: "10.0.3-beta.1" reads as 10, 0, 3.
    EXPECT_EQ(parse_version("0.2.1"), (V{0, 2, 1}));
    EXPECT_EQ(parse_version("10.0.3-beta.1"), (V{10, 0, 3}));
    // Exactly three parts of plain digits are required: no empty part, no sign, no leading space.
    for (std::string_view bad : {"", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.-3", " 1.2.3"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

TEST(CheckReply, Table) {
    UpdaterConfig config;
    config.current_version = "0.2.1";
    // A small limit for the two size cases below: a declared 999 passes and 99999999999 does not.
    config.max_package_bytes = 1000;
    const std::string endpoint = "http://127.0.0.1:8080/v1/updates/linux/x86_64/0.2.1";
    // `extra` lands just before the closing brace, so it must bring its own leading comma, as in
    // `,"size":999`.
    const auto reply = [](std::string_view version, std::string_view url,
                          std::string_view extra = "") {
        return fmt::format(R"({{"version":"{}","notes":"n","pub_date":"2026-12-01T00:00:00Z",)"
                           R"("url":"{}","signature":"sig"{}}})",
                           version, url, extra);
    };
    const std::string good_url = "http://127.0.0.1:8080/files/kestrune-0.3.0.zip";
    // `ok` says whether the reply could be read at all, `offered` whether it holds an update. A
    // 204 or an older version is a good reply with nothing to offer, which differs from a broken
    // one.
    struct Case {
        const char* what;
        long status;
        std::string body;
        bool ok;
        bool offered;
    };
    // The download must come from the scheme, host and port that answered the check: port 9999 is
    // refused when the endpoint is on 8080. A parent folder in the path is refused both as ".."
    // and in its encoded form "%2E%2E". A reply may carry its address and signature at the top
    // level or under the entry for this platform.
    const Case cases[] = {
        {"newer", 200, reply("0.3.0", good_url), true, true},
        {"nothing new", 204, "", true, false},
        {"same version", 200, reply("0.2.1", good_url), true, false},
        {"downgrade", 200, reply("0.1.9", good_url), true, false},
        {"platforms entry", 200,
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" + good_url +
             R"(","signature":"s"}}})",
         true, true},
        {"no entry for this platform", 200,
         R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", false,
         false},
        {"server error", 500, "", false, false},
        {"bad JSON", 200, "{\"version\":", false, false},
        {"no version", 200, R"({"url":"x","signature":"y"})", false, false},
        {"version not a version", 200, reply("latest", good_url), false, false},
        {"no signature", 200, R"({"version":"0.3.0","url":")" + good_url + "\"}", false, false},
        {"other host", 200, reply("0.3.0", "http://downloads.example.test/k.zip"), false, false},
        {"other port", 200, reply("0.3.0", "http://127.0.0.1:9999/k.zip"), false, false},
        {"parent folder", 200, reply("0.3.0", "http://127.0.0.1:8080/files/../../etc/k.zip"), false,
         false},
        {"encoded parent folder", 200, reply("0.3.0", "http://127.0.0.1:8080/files/%2E%2E/k.zip"),
         false, false},
        {"not http", 200, reply("0.3.0", "file:///etc/passwd"), false, false},
        {"plain http to a loopback server", 200, reply("0.3.0", good_url), true, true},
        {"huge size", 200, reply("0.3.0", good_url, R"(,"size":99999999999)"), false, false},
        {"size within bounds", 200, reply("0.3.0", good_url, R"(,"size":999)"), true, true},
    };
    for (const Case& c : cases) {
        auto result = read_check_reply(c.status, c.body, endpoint, config);
        EXPECT_EQ(result.has_value(), c.ok) << c.what;
        if (result) {
            // The outer value is the success of reading, the inner one the offer, so the inner is
            // looked at only once the outer is known to be there.
            EXPECT_EQ(result->has_value(), c.offered) << c.what;
        }
    }
}

// A loopback HTTP server of canned answers, one request per connection.
class StaticServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string headers;               // extra header lines, each ending in \r\n
        // Counts body bytes only; the headers are sent whole. The default sends the entire body.
        std::size_t send_bytes = SIZE_MAX; // fewer: the connection ends early
        bool stall = false;                // keep the connection open after sending
    };

    StaticServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address is zeroed, so the port is 0 and the system picks a free one. `getsockname`
        // then reads back which, and tests running side by side do not fight over a port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        // Started last, once the socket listens and the port is known, so `base()` gives a usable
        // address as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~StaticServer() {
        // The order matters. The flag is set before the shutdown, which makes a waiting `accept4`
        // fail and `serve` return. The socket is closed only after the join, so the thread never
        // uses a descriptor number that has been given to something else.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
    // May be called while the server runs, and replaces an earlier answer for the same path; the
    // tests rely on this to change the reply between two checks.
    void set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }

private:
    // Handles one connection at a time on a single thread; others wait in the listen queue
    // meanwhile.
    void serve() {
        while (!stop_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers, which may take several calls. A
            // client that closes early ends the loop with whatever has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // For "GET /files/k.zip HTTP/1.1" `start` is 4 and the path runs to the second space.
            // With an empty request `find` gives npos, which wraps to 0 when 1 is added, and the
            // path is empty.
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            // Stays in force for a path that no test has set.
            Answer answer{404, "", "", SIZE_MAX};
            {
                std::lock_guard lock(mutex_);
                if (auto found = answers_.find(path); found != answers_.end()) {
                    // Copied under the lock, so the sending below needs no lock and `set` is not
                    // held up by a slow client.
                    answer = found->second;
                }
            }
            // Content-Length states the full body even when less will be sent. That is what lets
            // the client notice a download cut short.
            std::string out =
                fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n",
                            answer.status, answer.body.size(), answer.headers);
            out += answer.body;
            // The size less the body is the length of the headers; to that are added the body
            // bytes to send. With 200 bytes of headers, a body of 1000 and `send_bytes` 500, 700
            // bytes go out.
            out.resize(std::min(out.size(), out.size() - answer.body.size() +
                                                std::min(answer.send_bytes, answer.body.size())));
            ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
            if (answer.stall) {
                // Held until the client gives up (or the server stops).
                while (!stop_ && ::recv(client, buffer, sizeof buffer, 0) > 0) {
                }
            }
            ::close(client);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread sets it while the server thread reads it.
    std::atomic<bool> stop_{false};
    // Guards `answers_`, which the test thread writes and the server thread reads.
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::thread thread_;
};

struct PackageEntry {
    std::string name;
    std::string data;
    // A full Unix mode, file type included: 0100644 is a plain file, while the tests use 040755
    // for a folder and 0120777 for a symbolic link.
    std::uint32_t mode = 0100644;
};

std::string make_zip(const fs::path& path, const std::vector<PackageEntry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(archive, nullptr);
    for (const PackageEntry& e : entries) {
        // The final 0 means libzip neither copies nor frees the data. The bytes are read at
        // `zip_close`, so `entries` has to stay alive until then.
        zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0) << e.name;
        // The Unix mode sits in the upper 16 bits of the attributes: 0100755 is 0x81ED, stored as
        // 0x81ED0000. Without it an entry could not be marked executable or as a link.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, e.mode << 16);
    }
    // The archive is written to disk here, so the file can be read back only after this call.
    EXPECT_EQ(zip_close(archive), 0);
    return read_file(path);
}

// A shell script that prints its version, so running the installed file proves which version is in
// place.
std::string program_text(std::string_view version) {
    return fmt::format("#!/bin/sh\necho kestrune {}\n", version);
}

// The installed program, run directly: what a restart would start.
std::string run_installed(const fs::path& dir) {
    auto result = kt_test_support::run_command({(dir / "kestrune").string()}, 30s);
    // A program that will not start yields its error text, which then fails the comparison with a
    // readable message.
    return result ? result->output : result.error();
}

class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_minisign()) {
            GTEST_SKIP() << "minisign is not installed";
        }
        signer_.emplace(dir_.path() / "keys");
        // Two levels below the temporary folder, so that the installation's parent holds nothing
        // else and anything an update leaves there stands out.
        install_ = dir_.path() / "opt" / "kestrune";
        fs::create_directories(install_);
        write_file(install_ / "kestrune", program_text("0.2.1"));
        // A newly written file is not executable, and `run_installed` starts this one directly.
        fs::permissions(install_ / "kestrune", fs::perms(0755));
        write_file(install_ / "data.txt", "old data");
        // The manifest lists what belongs to the installation, one name per line. An update
        // refuses to replace a folder holding anything that is not in it.
        write_file(install_ / std::string(kManifestName), "data.txt\nkestrune\n");
        services_.config.public_key = signer_->public_key();
        services_.config.current_version = "0.2.1";
        services_.config.install_dir = install_;
        // Asked for at the time of use, so a test can swap in another address later. The added
        // slash also puts the trimming of `endpoint_template` to work.
        services_.server_url = [this] { return server_.base() + "/"; };
        // Records the request only; a real restart would end the test program.
        services_.restart = [this] { restarted_ = true; };
    }

    // Serves a release of `version` whose package and signature the caller gives.
    void offer(std::string_view version, const std::string& package, const std::string& signature,
               StaticServer::Answer download = {}) {
        // The offer is filed under the path for current version 0.2.1, the one set in `SetUp`. The
        // check reads this reply and the installation fetches the package from the address in it.
        const std::string body =
            fmt::format(R"({{"version":"{}","notes":"Plus rapide.","url":"{}/files/k.zip",)"
                        R"("signature":"{}"}})",
                        version, server_.base(), json_escape(signature));
        server_.set("/v1/updates/linux/x86_64/0.2.1", {200, body, "", SIZE_MAX});
        // The package always becomes the body, whatever the caller put there. Cases therefore
        // leave the body empty and choose only the status, headers, cut or stall.
        download.body = package;
        server_.set("/files/k.zip", download);
    }

    // A minisign signature spans several lines, and a JSON string may not hold a raw newline.
    static std::string json_escape(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        }
        return out;
    }

    std::string good_package(std::string_view version) {
        // Has no data.txt, unlike the installed version, so that file's disappearance shows the
        // folder was replaced and not merged. Each call writes over good.zip; the bytes returned
        // are what counts.
        return make_zip(dir_.path() / "good.zip", {{"kestrune", program_text(version), 0100755},
                                                   {"share/", "", 040755},
                                                   {"share/notes.txt", "new data", 0100644}});
    }

    std::string sign(const std::string& package, std::string_view version) const {
        return signer_->sign(package, false, release_comment(version));
    }

    // Turns every outcome into one string that tests can compare: "installed", the error's code
    // and message as "update: ...", or "rejection" for an error of the other kind.
    std::string install_error() {
        auto result = update_install(services_);
        if (result) {
            return "installed";
        }
        const auto* error = std::get_if<command::CommandError>(&result.error());
        return error ? error->code + ": " + error->message : "rejection";
    }

    void expect_untouched() {
        EXPECT_EQ(run_installed(install_), "kestrune 0.2.1\n");
        EXPECT_EQ(read_file(install_ / "data.txt"), "old data");
        EXPECT_FALSE(restarted_);
        // Nothing left beside the installation.
        std::vector<fs::path> beside;
        for (const auto& entry : fs::directory_iterator(install_.parent_path())) {
            beside.push_back(entry.path());
        }
        // Exactly one entry may remain in the parent, so a forgotten working copy or set-aside old
        // folder makes this fail.
        EXPECT_EQ(beside, std::vector<fs::path>{install_});
    }

    // Declared first and so destroyed last: the keys, the installation and the packages live in it
    // while the other members are still in use.
    TempDir dir_;
    // Optional because constructing a signer runs minisign, which `SetUp` does only after finding
    // the program.
    std::optional<Signer> signer_;
    StaticServer server_;
    fs::path install_;
    UpdateServices services_;
    bool restarted_ = false;
};

TEST(CheckReply, PlainHttpOnlyOnLoopback) {
    UpdaterConfig config;
    config.current_version = "0.2.1";
    // The endpoint is https on a remote host, so the second reply differs from the first in its
    // scheme alone and is refused for that.
    const std::string endpoint = "https://updates.example.test/v1/updates/linux/x86_64/0.2.1";
    const auto reply = [](std::string_view url) {
        return fmt::format(R"({{"version":"0.3.0","url":"{}","signature":"sig"}})", url);
    };
    EXPECT_TRUE(
        read_check_reply(200, reply("https://updates.example.test/k.zip"), endpoint, config));
    EXPECT_FALSE(
        read_check_reply(200, reply("http://updates.example.test/k.zip"), endpoint, config));
}

TEST_F(UpdateFlow, NewerVersionIsOfferedInstalledAndRuns) {
    const std::string package = good_package("0.3.0");
    offer("0.3.0", package, sign(package, "0.3.0"));
    auto checked = update_check(services_);
    ASSERT_TRUE(checked);
    // The caller sees the version and the notes; the address and the signature are not part of the
    // answer.
    EXPECT_EQ(checked->text, R"({"version":"0.3.0","notes":"Plus rapide."})");
    EXPECT_EQ(install_error(), "installed");
    EXPECT_TRUE(restarted_);
    EXPECT_EQ(run_installed(install_), "kestrune 0.3.0\n");
    EXPECT_EQ(read_file(install_ / "share" / "notes.txt"), "new data");
    EXPECT_FALSE(fs::exists(install_ / "data.txt"));
    EXPECT_FALSE(fs::exists(install_.string() + ".kt-update"));
    // The manifest is written anew from the package by top-level names: share/notes.txt appears as
    // "share".
    EXPECT_EQ(read_file(install_ / std::string(kManifestName)), "kestrune\nshare\n");
}

TEST(Restart, RequestedRestartEndsTheLoopAndWaitsForMain) {
    int quits = 0;
    // The callback is kept beyond this test and refers to the local `quits`, which is why the last
    // line of the test clears it.
    set_restart_quit([&quits] { ++quits; });
    EXPECT_FALSE(take_requested_restart());
    request_restart("/opt/kestrune/kestrune");
    EXPECT_EQ(quits, 1);
    // Taking the request also empties it, so the second call finds nothing and one request cannot
    // cause two restarts.
    EXPECT_EQ(take_requested_restart(), std::filesystem::path("/opt/kestrune/kestrune"));
    EXPECT_FALSE(take_requested_restart());
    set_restart_quit({});
}

TEST_F(UpdateFlow, RefusedPackagesLeaveTheInstallationAsItWas) {
    TempDir other_keys;
    Signer stranger(other_keys.path());
    const std::string package = good_package("0.3.0");
    const std::string signature = sign(package, "0.3.0");
    std::string tampered = package;
    // Flips one bit in the middle of the package; its length stays the same.
    tampered[tampered.size() / 2] ^= 0x20;
    const std::string escaping =
        make_zip(dir_.path() / "slip.zip", {{"kestrune", program_text("0.3.0"), 0100755},
                                            {"../escaped.txt", "outside", 0100644}});
    // For an entry with a link's mode, the data is the path the link points to.
    const std::string linked =
        make_zip(dir_.path() / "link.zip", {{"kestrune", program_text("0.3.0"), 0100755},
                                            {"passwd", "/etc/passwd", 0120777}});
    const std::string no_program =
        make_zip(dir_.path() / "empty.zip", {{"readme.txt", "x", 0100644}});
    struct Case {
        const char* what;
        std::string package;
        std::string signature;
        StaticServer::Answer download;
        // Only the beginning is compared, because the rest of a message may come from a library or
        // hold details of the case.
        std::string message_start;
    };
    const std::string prefix = "update: Mise à jour impossible : ";
    // The three crafted packages at the end are properly signed, so they pass the signature check
    // and are refused for what they contain. The redirect case shows that a 302 is reported as a
    // failed download and not followed.
    const Case cases[] = {
        {"bad signature", tampered, signature, {}, prefix + "signature verification failed"},
        {"wrong key",
         package,
         stranger.sign(package, false, release_comment("0.3.0")),
         {},
         prefix + "signature made with another"},
        {"truncated signature", package, signature.substr(0, 60), {}, prefix + "signature:"},
        {"truncated download", package, signature, {200, "", "", package.size() / 2}, prefix},
        {"download refused",
         package,
         signature,
         {403, "", "", SIZE_MAX},
         prefix + "Download request failed with status: 403"},
        {"redirect elsewhere",
         package,
         signature,
         {302, "", "Location: http://downloads.example.test/k.zip\r\n", SIZE_MAX},
         prefix + "Download request failed with status: 302"},
        {"entry escaping the folder",
         escaping,
         sign(escaping, "0.3.0"),
         {},
         prefix + "package entry outside the folder: ../escaped.txt"},
        {"symbolic link",
         linked,
         sign(linked, "0.3.0"),
         {},
         prefix + "package entry is not a plain file: passwd"},
        {"no program",
         no_program,
         sign(no_program, "0.3.0"),
         {},
         prefix + "package without the program kestrune"},
    };
    for (const Case& c : cases) {
        offer("0.3.0", c.package, c.signature, c.download);
        // The check succeeds even with a bad signature, as it does not verify one; the refusal has
        // to come from the installation.
        ASSERT_TRUE(update_check(services_)) << c.what;
        const std::string error = install_error();
        EXPECT_TRUE(error.starts_with(c.message_start)) << c.what << ": " << error;
        expect_untouched();
        // These are the places where "../escaped.txt" would land if it were unpacked in the
        // installation or one level above it.
        EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(install_.parent_path() / "escaped.txt"));
        // The failed update is dropped: a new check must find it again.
        EXPECT_EQ(install_error(), "update: Aucune mise à jour en attente.") << c.what;
    }
}

// The server's label is not what is checked: the signed trusted comment is. An old package with
// a valid signature offered as "9.9.9" is refused, and so is one signed for another platform.
TEST_F(UpdateFlow, ARelabelledOrForeignPackageIsRefused) {
    // The same bytes serve in all the cases; only the signed comment and the offered version
    // differ.
    const std::string old_package = good_package("0.1.0");
    const std::string prefix = "update: Mise à jour impossible : ";
    const struct {
        const char* offered;
        std::string signature;
        std::string message;
    } cases[] = {
        {"9.9.9", sign(old_package, "0.1.0"), prefix + "package signed as 0.1.0, offered as 9.9.9"},
        {"0.1.0", sign(old_package, "0.1.0"), prefix + "signed version 0.1.0 is not newer"},
        {"0.3.0", signer_->sign(old_package, false, release_comment("0.3.0", "windows")),
         prefix + "package signed for windows-x86_64"},
        {"0.3.0", signer_->sign(old_package), prefix + "signature does not say which version"},
    };
    for (const auto& c : cases) {
        // A plain 0.3.0 offer gets past the check, which would offer nothing for 0.1.0. The
        // pending release is then replaced by one with the case's own label, so that the
        // installation is tested by itself.
        offer("0.3.0", old_package, c.signature);
        ASSERT_TRUE(update_check(services_));
        // The check only reads the unsigned label; the installation reads what was signed.
        services_.pending->set(
            Release{c.offered, std::nullopt, server_.base() + "/files/k.zip", c.signature});
        const std::string error = install_error();
        EXPECT_TRUE(error.starts_with(c.message)) << c.offered << ": " << error;
        expect_untouched();
    }
}

// The swap replaces the whole folder: a program placed among other files (~/bin) must not take
// them with it.
TEST_F(UpdateFlow, AFolderHoldingOtherFilesIsNotReplaced) {
    // Not named in the manifest, so it counts as belonging to someone else.
    write_file(install_ / "othertool", "someone else's program");
    const std::string package = good_package("0.3.0");
    offer("0.3.0", package, sign(package, "0.3.0"));
    ASSERT_TRUE(update_check(services_));
    const std::string error = install_error();
    // The refusal names both the folder and the file in the way, so the user can tell what to
    // move.
    EXPECT_TRUE(error.starts_with("update: Mise à jour impossible : " + install_.string() +
                                  " holds othertool"))
        << error;
    EXPECT_EQ(read_file(install_ / "othertool"), "someone else's program");
    fs::remove(install_ / "othertool");
    expect_untouched();
}

// A server that accepts the download and then sends nothing ends the installation at its
// deadline rather than holding it for ever.
TEST_F(UpdateFlow, AStalledDownloadEndsAtItsDeadline) {
    const std::string package = good_package("0.3.0");
    // Zero body bytes and a stall: the client gets the headers with the full length and then waits
    // for a body that does not come.
    offer("0.3.0", package, sign(package, "0.3.0"), {200, "", "", 0, true});
    // Shortened so that the test takes about half a second.
    services_.config.download_deadline = 500ms;
    ASSERT_TRUE(update_check(services_));
    const std::string error = install_error();
    EXPECT_TRUE(error.starts_with("update: Mise à jour impossible : Timeout")) << error;
    expect_untouched();
}

TEST_F(UpdateFlow, DowngradeAndFailedChecksOfferNothing) {
    const std::string package = good_package("0.1.0");
    // The path `offer` also uses, so setting a reply here replaces the offer made just before.
    const std::string reply_path = "/v1/updates/linux/x86_64/0.2.1";
    struct Case {
        const char* what;
        StaticServer::Answer reply;
    };
    // The huge reply is one byte over the limit, the smallest size that must be refused.
    const Case cases[] = {
        {"downgrade",
         {200,
          fmt::format(R"({{"version":"0.1.0","url":"{}/files/k.zip","signature":"x"}})",
                      server_.base()),
          "", SIZE_MAX}},
        {"nothing new", {204, "", "", SIZE_MAX}},
        {"bad JSON", {200, "{\"version\": \"0.3", "", SIZE_MAX}},
        {"error status", {503, "", "", SIZE_MAX}},
        {"huge reply", {200, std::string(kMaxCheckReplyBytes + 1, ' '), "", SIZE_MAX}},
        {"redirected check", {301, "", "Location: http://other.example.test/\r\n", SIZE_MAX}},
    };
    // An offer first, so that each case shows the pending update being cleared.
    for (const Case& c : cases) {
        // A placeholder signature is enough, since this release is only checked and never
        // installed.
        offer("0.3.0", package, "sig");
        ASSERT_NE(update_check(services_)->text, "null");
        server_.set(reply_path, c.reply);
        auto checked = update_check(services_);
        // A failed check is not an error to the caller: it answers "null", just as when there is
        // nothing new, and drops the update that was pending.
        ASSERT_TRUE(checked) << c.what;
        EXPECT_EQ(checked->text, "null") << c.what;
        EXPECT_EQ(install_error(), "update: Aucune mise à jour en attente.") << c.what;
    }
    expect_untouched();
}

TEST_F(UpdateFlow, UnreachableServerAndInvalidAddress) {
    // Nothing is expected to listen on port 1, so the connection fails. That counts as nothing to
    // offer, whereas an address that is no URL at all is reported as an error, because no later
    // attempt could succeed with it.
    services_.server_url = [] { return std::string("http://127.0.0.1:1"); };
    auto checked = update_check(services_);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->text, "null");
    services_.server_url = [] { return std::string("not a url"); };
    auto invalid = update_check(services_);
    ASSERT_FALSE(invalid);
    const auto* error = std::get_if<command::CommandError>(&invalid.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "update");
    EXPECT_TRUE(error->message.starts_with("URL de mise à jour invalide : ")) << error->message;
}

} // namespace
} // namespace kt_desktop::updater
