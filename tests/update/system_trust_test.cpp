// The machine's trust beside the built-in roots, over a real TLS connection to a server on
// 127.0.0.1. On Linux the machine trusts nothing more (the first case); what a Mac's trust
// settings would answer cannot be driven here, so the other cases stand a recorded answer in
// for it (ScopedSystemTrust) and check when it is asked, what it is given, and that its yes
// never passes a fault other than an unknown issuer.
#include "update/system_trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>

#include "support.h"
#include "update/server.h"

using update::CertificateChain;
using update::ScopedSystemTrust;
using update::Server;

namespace {

// The DER bytes of the PEM certificate in `file`.
std::string der_of(const fs::path& file) {
  std::string pem = slurp(file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!certificate) throw std::runtime_error("not a PEM certificate: " + file.string());
  unsigned char* out = nullptr;
  int size = i2d_X509(certificate, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(size));
  OPENSSL_free(out);
  X509_free(certificate);
  return der;
}

struct Asked {
  CertificateChain chain;
  std::string host;
};

TEST(SystemTrust, LinuxTrustsNothingBesideTheBuiltInRoots) {
  TempDir tmp;
  auto [cert, key] = make_certificate(tmp.path(), "inspecting");
  TestServer https(cert, key);
  https.put("/x", "secret");
  https.start();
  auto refused = Server(https.url()).get("x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("SSL certificate problem"), std::string::npos)
      << refused.error().text();
}

TEST(SystemTrust, TheMachineIsAskedOnlyAboutAnUnknownIssuer) {
  TempDir tmp;
  struct {
    const char* name;
    std::string san;
    std::string extra;
    bool in_test_roots;  // the certificate is among the roots a test adds
    bool machine_says;
    bool by_name;  // asked for as "localhost" rather than by address
    bool asked;
    bool served;
  } cases[] = {
      {"the machine trusts the root the built-in roots lack", "IP:127.0.0.1", "", false, true, false, true,
       true},
      {"the machine trusts it for the name asked for", "DNS:localhost", "", false, true, true, true, true},
      {"the machine does not trust it either", "IP:127.0.0.1", "", false, false, false, true, false},
      // libcurl still matches the host against the certificate after the machine's yes.
      {"the machine trusts a certificate for another host", "DNS:elsewhere.invalid", "", false, true, false,
       true, false},
      // A fault besides the issuer is never the machine's to forgive.
      {"a certificate not made for servers", "IP:127.0.0.1", "-addext extendedKeyUsage=clientAuth", false,
       true, false, false, false},
      {"the roots the launcher holds verify it", "IP:127.0.0.1", "", true, false, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [cert, key] = make_certificate(tmp.path(), "server" + std::to_string(n++), c.san, 1, c.extra);
    TestServer https(cert, key);
    https.put("/x", "secret");
    https.start();
    std::optional<Asked> asked;
    ScopedSystemTrust machine([&](const CertificateChain& chain, const std::string& host) {
      asked = Asked{chain, host};
      return c.machine_says;
    });
    std::string base = https.url();
    if (c.by_name) base.replace(base.find("127.0.0.1"), 9, "localhost");
    auto got = Server(base, c.in_test_roots ? slurp(cert) : std::string()).get("x");
    EXPECT_EQ(got.has_value(), c.served) << c.name << ": " << (got ? *got : got.error().text());
    if (got) {
      EXPECT_EQ(*got, "secret") << c.name;
    }
    ASSERT_EQ(asked.has_value(), c.asked) << c.name;
    if (!asked) continue;
    // The server's own certificate, as it sent it, and the name of the handshake; an address
    // has none.
    EXPECT_EQ(asked->chain, CertificateChain{der_of(cert)}) << c.name;
    EXPECT_EQ(asked->host, c.by_name ? "localhost" : "") << c.name;
  }
}

}  // namespace
