// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The machine's own trust beside the launcher's built-in roots. A server whose certificate the
// built-in roots refuse only because its issuer is unknown to them (an office or school network
// that inspects TLS with a root the Mac trusts, say) is accepted when the machine's own trust
// settings accept the same chain for that host: on a Mac its keychains and trust settings
// (Security's SecTrust), elsewhere nothing, so Linux trusts the built-in roots alone. Any other
// fault of a chain (a bad signature, an expired certificate, a wrong purpose) stays a refusal,
// whatever the machine says, and libcurl's check of the host name against the certificate runs
// after this, as with the built-in roots.
//
// Called on the thread that runs the HTTP client, from within a TLS handshake; a refusal reads as
// libcurl's "SSL certificate problem: …", the built-in roots' own reason.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace update {

// A server's certificates as it sent them, DER each, its own first.
using CertificateChain = std::vector<std::string>;

// Sets the rule on `ssl_ctx`, an OpenSSL SSL_CTX that libcurl made for one connection (through
// CURLOPT_SSL_CTX_FUNCTION), with its built-in roots already in its store. False when the context
// is not OpenSSL's to take the rule.
bool trust_system_beside_roots(void* ssl_ctx);

// Whether the machine's trust settings accept `chain` for a TLS server named `host` (empty when
// the launcher asked for an address, which has no name in the handshake). One file per platform.
bool system_trusts(const CertificateChain& chain, const std::string& host);

// Tests only: while it lives, `answer` stands in for the machine's trust settings, which a test
// on Linux cannot drive (there the machine trusts nothing beside the built-in roots).
class ScopedSystemTrust {
 public:
  using Answer = std::function<bool(const CertificateChain& chain, const std::string& host)>;
  explicit ScopedSystemTrust(Answer answer);
  ~ScopedSystemTrust();
  ScopedSystemTrust(const ScopedSystemTrust&) = delete;
  ScopedSystemTrust& operator=(const ScopedSystemTrust&) = delete;
};

}  // namespace update
