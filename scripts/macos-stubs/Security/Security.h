// Stand-in for Apple's Security framework, for scripts/macos-check only (see ../README.md).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the path of a certificate check: DER bytes become a certificate, which joins a policy
// in a trust object that is then evaluated.
typedef SInt32 OSStatus;
typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;

enum { errSecSuccess = 0 };

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
// True means trusted, the opposite sense of an OSStatus, where success is 0.
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);

#ifdef __cplusplus
}
#endif
