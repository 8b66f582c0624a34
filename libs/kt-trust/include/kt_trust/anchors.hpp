#pragma once
// The trust anchors built into the program: the Mozilla set as Debian's ca-certificates ships
// it, compiled in at build time. Every TLS client of ours (TURN over TLS, the signalling socket)
// verifies servers against these, never against the machine's store. The machine's store is
// read only for the clients that must use it (the HTTP client), through add_system_roots.
// Any thread; nothing here is shared but the built-in set, which is read-only once made.

#include <cstddef>
#include <expected>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

namespace kt_trust {

// Parsed once per process and never freed, so no exit-time destructor can race a detached
// connection thread. Callers adding them to a store take their own references.
const std::vector<X509*>& builtin_roots();

// Every certificate of a PEM text; the caller owns (X509_free) what it gets.
std::vector<X509*> read_pem(std::string_view pem);

// Adds the operating system's trust anchors to `store`: on Windows the certificates of the
// "ROOT" system store, on Linux the bundle OpenSSL is configured with (SSL_CERT_FILE, else
// ca-certificates' file). Returns how many were added, or the reason none could be.
std::expected<size_t, std::string> add_system_roots(X509_STORE* store);

} // namespace kt_trust
