/*
 * Creates certificates by running openssl through the shell in a fresh temporary folder, then
 * hands out their paths. An authority has to exist before a leaf, because the leaf is signed with
 * the authority's key file. The paths and ca_pem are filled in only after the whole chain has
 * succeeded, so ok() is false after a failed step.
 */
#include "support/test_pki.hpp"

#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kt_signal_test {

namespace {

bool sh(const std::string& command) {
    // Output is dropped; a failure shows as the status. The bound is for a tool that hangs.
    auto result = kt_test_support::run_command({"sh", "-c", command}, std::chrono::minutes(1));
    return result && result->status.success();
}

bool make_ca(const std::string& dir, const std::string& name) {
    // -x509 makes the certificate self-signed, and -nodes leaves the key unencrypted so that no
    // passphrase is asked for.
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
              " -keyout " +
              dir + "/" + name + ".key -out " + dir + "/" + name + ".pem" + " -subj /CN=" + name +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
}

bool make_leaf(const std::string& dir, const std::string& name, const std::string& ca,
               const std::string& san) {
    const std::string base = dir + "/" + name;
    // The stream is a temporary, so the file is written and closed before openssl reads it. The
    // name goes through -extfile into the signed certificate.
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
    return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
              base + ".key -out " + base + ".csr -subj /CN=" + name) &&
           sh("openssl x509 -req -days 2 -in " + base + ".csr -CA " + dir + "/" + ca +
              ".pem -CAkey " + dir + "/" + ca + ".key -CAcreateserial -out " + base +
              ".pem -extfile " + base + ".ext");
}

struct Owned {
    TestPki pki;
    ~Owned() {
        std::error_code ec;
        // An empty dir means no folder was made. The error_code form keeps a failed removal from
        // throwing out of a destructor.
        if (!pki.dir.empty()) {
            std::filesystem::remove_all(pki.dir, ec);
        }
    }
};

} // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const TestPki& test_pki() {
    static Owned owned = [] {
        Owned o;
        std::string pattern = (std::filesystem::temp_directory_path() / "kt-signal-XXXXXX");
        // mkdtemp writes the chosen name over the X's in pattern, which is why the path is read
        // from it afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            return o;
        }
        const std::string dir = pattern;
        o.pki.dir = dir;
        // Stops at the first failure. The rogue leaf carries the same names as the good one, so
        // only its issuer sets it apart.
        if (!make_ca(dir, "ca") || !make_ca(dir, "rogue-ca") ||
            !make_leaf(dir, "good", "ca", "DNS:localhost,IP:127.0.0.1") ||
            !make_leaf(dir, "wrong", "ca", "DNS:other.invalid") ||
            !make_leaf(dir, "rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1")) {
            return o;
        }
        o.pki.good_cert = dir + "/good.pem";
        o.pki.good_key = dir + "/good.key";
        o.pki.wrong_cert = dir + "/wrong.pem";
        o.pki.wrong_key = dir + "/wrong.key";
        o.pki.rogue_cert = dir + "/rogue.pem";
        o.pki.rogue_key = dir + "/rogue.key";
        o.pki.ca_pem = read_file(dir + "/ca.pem");
        return o;
    }();
    return owned.pki;
}

} // namespace kt_signal_test
