#pragma once
// A throw-away PKI made with the openssl tool for one test program: a test CA, a server
// certificate it signs for "localhost", one it signs for another name, and one signed by an
// authority nobody trusts.

#include <string>

namespace kt_signal_test {

struct TestPki {
    std::string dir;
    std::string ca_pem; // the test CA, as the connector's test-only trust anchor
    // Certificate and key files for the servers.
    std::string good_cert, good_key;   // localhost and 127.0.0.1, signed by the test CA
    std::string wrong_cert, wrong_key; // "other.invalid", signed by the test CA
    std::string rogue_cert, rogue_key; // localhost, signed by an unknown CA

    bool ok() const { return !ca_pem.empty(); }
};

// Made once per process, removed at exit.
const TestPki& test_pki();

std::string read_file(const std::string& path);

} // namespace kt_signal_test
