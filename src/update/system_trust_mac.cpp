// The Mac's answer: Security's SecTrust with the SSL policy for the host, which reads the
// keychains and the trust settings the player (or an administrator, or a profile that an office
// or school installed) has set. The evaluation may fetch a missing intermediate or revocation
// status over the network; it runs on the HTTP client's thread, never the window's.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "update/system_trust.h"

namespace update {

namespace {

// Releases one Core Foundation object; none is held past the function that made it.
class Owned {
 public:
  explicit Owned(CFTypeRef object = nullptr) : object_(object) {}
  ~Owned() {
    if (object_) CFRelease(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  CFTypeRef get() const { return object_; }

 private:
  CFTypeRef object_;
};

}  // namespace

bool system_trusts(const CertificateChain& chain, const std::string& host) {
  if (chain.empty()) return false;
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  Owned certificates(array);
  if (!array) return false;
  for (const std::string& der : chain) {
    Owned data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(der.data()),
                            static_cast<CFIndex>(der.size())));
    if (!data.get()) return false;
    Owned certificate(SecCertificateCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get())));
    if (!certificate.get()) return false;
    CFArrayAppendValue(array, certificate.get());
  }
  // Without a name (an address) the policy checks the chain alone; libcurl matches the address
  // against the certificate afterwards either way.
  Owned name(host.empty()
                 ? nullptr
                 : CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(host.data()),
                                           static_cast<CFIndex>(host.size()), kCFStringEncodingUTF8, false));
  if (!host.empty() && !name.get()) return false;
  Owned policy(SecPolicyCreateSSL(true, static_cast<CFStringRef>(name.get())));
  if (!policy.get()) return false;
  SecTrustRef made = nullptr;
  if (SecTrustCreateWithCertificates(array, policy.get(), &made) != errSecSuccess || !made) return false;
  Owned trust(made);
  return SecTrustEvaluateWithError(made, nullptr);
}

}  // namespace update
