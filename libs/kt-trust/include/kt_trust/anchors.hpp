#pragma once
// The trust anchors built into the program: the Mozilla set as Debian's ca-certificates ships
// it, compiled in at build time. Every TLS client of ours (TURN over TLS, the signalling socket)
// verifies servers against these, never against the machine's store.

#include <openssl/x509.h>
#include <string_view>
#include <vector>

namespace kt_trust {

// Parsed once per process and never freed, so no exit-time destructor can race a detached
// connection thread. Callers adding them to a store take their own references.
const std::vector<X509*>& builtin_roots();

// Every certificate of a PEM text; the caller owns (X509_free) what it gets.
std::vector<X509*> read_pem(std::string_view pem);

} // namespace kt_trust
