#include "update/system_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <optional>

namespace update {

namespace {

std::mutex g_stand_in_mutex;
std::optional<ScopedSystemTrust::Answer> g_stand_in;

bool ask_system(const CertificateChain& chain, const std::string& host) {
  {
    std::lock_guard lock(g_stand_in_mutex);
    if (g_stand_in) return (*g_stand_in)(chain, host);
  }
  return system_trusts(chain, host);
}

// Whether `error` says only that the chain does not lead to a root the store holds: the one
// question the machine's own roots can answer otherwise.
bool unknown_issuer(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

// What one verification met: OpenSSL tells each fault through the verify callback, and going on
// past an unknown issuer lets it still check everything else of the chain.
struct Faults {
  int first = X509_V_OK;
  bool other = false;  // a fault besides an unknown issuer
};
thread_local Faults* t_faults = nullptr;

int note_fault(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  int error = X509_STORE_CTX_get_error(store);
  if (t_faults->first == X509_V_OK) t_faults->first = error;
  if (!unknown_issuer(error)) t_faults->other = true;
  return 1;
}

bool append_der(CertificateChain& chain, X509* certificate) {
  int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return false;
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(certificate, &out) != size) return false;
  chain.push_back(std::move(der));
  return true;
}

// The server's chain as sent, its own certificate first.
std::optional<CertificateChain> sent_chain(X509_STORE_CTX* store) {
  CertificateChain chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || !append_der(chain, leaf)) return std::nullopt;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* each = sk_X509_value(sent, i);
    if (X509_cmp(each, leaf) != 0 && !append_der(chain, each)) return std::nullopt;
  }
  return chain;
}

// The name the client sent in its handshake (SNI); none for an address.
std::string host_of(X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  return name ? name : "";
}

// Stands in for OpenSSL's own verification of the server's chain (what SSL_get_verify_result,
// and so libcurl, reads is the store's error as this returns).
int verify_chain(X509_STORE_CTX* store, void*) noexcept {
  try {
    Faults faults;
    t_faults = &faults;
    X509_STORE_CTX_set_verify_cb(store, note_fault);
    bool verified = X509_verify_cert(store) == 1;
    t_faults = nullptr;
    if (verified && faults.first == X509_V_OK) return 1;
    if (faults.first != X509_V_OK && !faults.other) {
      if (auto chain = sent_chain(store); chain && ask_system(*chain, host_of(store))) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
    X509_STORE_CTX_set_error(store, faults.first != X509_V_OK ? faults.first : X509_V_ERR_UNSPECIFIED);
    return 0;
  } catch (...) {
    t_faults = nullptr;
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
}

}  // namespace

bool trust_system_beside_roots(void* ssl_ctx) {
  if (!ssl_ctx) return false;
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_chain, nullptr);
  return true;
}

ScopedSystemTrust::ScopedSystemTrust(Answer answer) {
  std::lock_guard lock(g_stand_in_mutex);
  g_stand_in = std::move(answer);
}

ScopedSystemTrust::~ScopedSystemTrust() {
  std::lock_guard lock(g_stand_in_mutex);
  g_stand_in.reset();
}

}  // namespace update
