// How an exchange that libcurl ended reads: the kind of failure, what a player can mend, and
// whether its way could not be had. Each rule as a table of what libcurl tells.
#include "update/http_failure.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

using update::Failure;
using update::http_internal::cause_of;
using update::http_internal::Ended;
using update::http_internal::failure_of;
using update::http_internal::way_failed;

namespace {

// The result code mostly decides the kind, but a broken handshake also needs the system's error.
// CURLE_SSL_CONNECT_ERROR with ECONNRESET, EPIPE or ECONNABORTED is kCut, a connection lost on its
// way; with ECONNREFUSED or no error given it stays kHandshake.
TEST(HttpFailureTest, EachEndIsAKindOfFailure) {
  struct {
    const char* name;
    // A status does not by itself make a kStatus: CURLE_PARTIAL_FILE with status 200 is kCut,
    // while CURLE_HTTP_RETURNED_ERROR with 503 is kStatus.
    Ended ended;
    Failure failure;
  } cases[] = {
      {"the server's name resolved nowhere", {.rc = CURLE_COULDNT_RESOLVE_HOST}, Failure::kNoName},
      {"the proxy's name resolved nowhere", {.rc = CURLE_COULDNT_RESOLVE_PROXY}, Failure::kNoName},
      {"the connection was refused",
       {.rc = CURLE_COULDNT_CONNECT, .os_error = ECONNREFUSED},
       Failure::kNoConnection},
      {"connecting took too long", {.rc = CURLE_OPERATION_TIMEDOUT}, Failure::kTimedOut},
      {"the handshake broke off", {.rc = CURLE_SSL_CONNECT_ERROR}, Failure::kHandshake},
      {"the handshake was refused",
       {.rc = CURLE_SSL_CONNECT_ERROR, .os_error = ECONNREFUSED},
       Failure::kHandshake},
      {"the handshake was reset", {.rc = CURLE_SSL_CONNECT_ERROR, .os_error = ECONNRESET}, Failure::kCut},
      {"the handshake's pipe broke", {.rc = CURLE_SSL_CONNECT_ERROR, .os_error = EPIPE}, Failure::kCut},
      {"the handshake was aborted", {.rc = CURLE_SSL_CONNECT_ERROR, .os_error = ECONNABORTED}, Failure::kCut},
      {"the certificate was refused", {.rc = CURLE_PEER_FAILED_VERIFICATION}, Failure::kTrust},
      {"no cipher in common", {.rc = CURLE_SSL_CIPHER}, Failure::kTrust},
      {"the body was cut short", {.rc = CURLE_PARTIAL_FILE, .status = 200}, Failure::kCut},
      {"a reset while receiving", {.rc = CURLE_RECV_ERROR, .os_error = ECONNRESET}, Failure::kCut},
      {"nothing came", {.rc = CURLE_GOT_NOTHING}, Failure::kCut},
      {"an HTTP/2 stream error", {.rc = CURLE_HTTP2_STREAM}, Failure::kCut},
      {"an error status", {.rc = CURLE_HTTP_RETURNED_ERROR, .status = 503}, Failure::kStatus},
      {"anything else", {.rc = CURLE_WRITE_ERROR}, Failure::kOther},
  };
  for (const auto& c : cases) {
    // The trace lasts until the end of this pass through the loop, so a failure below carries the
    // name of its own row and no other.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.ended), c.failure);
  }
}

// This reads the same Ended as the kind of failure does, but sorts it differently: a refused
// connection and a connect that timed out are two kinds there and one cause here, kUnreachable.
// Ends that a player has no listed remedy for, such as a 404 or a body cut short, must come out as
// kUnknown.
TEST(HttpFailureTest, WhatAPlayerCanMendOfEachEnd) {
  struct {
    const char* name;
    // A proxy's 407 can arrive in either of two fields: in status when it is the answer itself, or
    // in connect_status when the proxy refuses the CONNECT that should open a tunnel. Both must
    // lead to kProxyPassword. The verify_result holds OpenSSL's verdict and counts towards kClock
    // only beside CURLE_PEER_FAILED_VERIFICATION; an expired verdict beside
    // CURLE_SSL_CONNECT_ERROR stays kUnknown.
    Ended ended;
    Cause cause;
  } cases[] = {
      {"a proxy's 407 as the answer",
       {.rc = CURLE_HTTP_RETURNED_ERROR, .status = 407},
       Cause::kProxyPassword},
      {"a proxy's 407 to CONNECT", {.rc = CURLE_PROXY, .connect_status = 407}, Cause::kProxyPassword},
      {"the server's name resolved nowhere", {.rc = CURLE_COULDNT_RESOLVE_HOST}, Cause::kNoName},
      {"the proxy's name resolved nowhere", {.rc = CURLE_COULDNT_RESOLVE_PROXY}, Cause::kNoName},
      {"the connection was refused", {.rc = CURLE_COULDNT_CONNECT}, Cause::kUnreachable},
      {"connecting took too long", {.rc = CURLE_OPERATION_TIMEDOUT}, Cause::kUnreachable},
      {"a certificate that expired by this clock",
       {.rc = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_ERR_CERT_HAS_EXPIRED},
       Cause::kClock},
      {"a certificate not yet valid by this clock",
       {.rc = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_ERR_CERT_NOT_YET_VALID},
       Cause::kClock},
      {"a certificate of no trusted issuer",
       {.rc = CURLE_PEER_FAILED_VERIFICATION, .verify_result = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
       Cause::kUnknown},
      {"an expired verdict beside another failure",
       {.rc = CURLE_SSL_CONNECT_ERROR, .verify_result = X509_V_ERR_CERT_HAS_EXPIRED},
       Cause::kUnknown},
      {"another error status", {.rc = CURLE_HTTP_RETURNED_ERROR, .status = 404}, Cause::kUnknown},
      {"a body cut short", {.rc = CURLE_PARTIAL_FILE, .status = 200}, Cause::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cause_of(c.ended), c.cause);
  }
}

// Only the first hop counts: the proxy where there is one, otherwise the server. In this table
// CURLE_COULDNT_RESOLVE_HOST is the one code whose outcome turns on the proxy. Straight, it means
// the way failed; through a proxy it does not, as the name that could not be found lies beyond
// that hop. A handshake, a cut answer or an error status comes after the hop was reached, so none
// of them fails the way.
TEST(HttpFailureTest, AWayFailedWhenWhatItLeadsToFirstCouldNotBeHad) {
  struct {
    const char* name;
    CURLcode rc;
    // The first flag is an input and the second the expected result. Both are plain bools in a
    // positional initializer, so swapping them in a row still compiles and quietly tests something
    // else.
    bool through_proxy, failed;
  } cases[] = {
      {"straight, the server refused", CURLE_COULDNT_CONNECT, false, true},
      {"through a proxy, the proxy refused", CURLE_COULDNT_CONNECT, true, true},
      {"straight, connecting took too long", CURLE_OPERATION_TIMEDOUT, false, true},
      {"through a proxy, connecting took too long", CURLE_OPERATION_TIMEDOUT, true, true},
      {"the proxy's name resolved nowhere", CURLE_COULDNT_RESOLVE_PROXY, true, true},
      {"straight, the server's name resolved nowhere", CURLE_COULDNT_RESOLVE_HOST, false, true},
      {"through a proxy, the server's name resolved nowhere there", CURLE_COULDNT_RESOLVE_HOST, true, false},
      {"the handshake broke off", CURLE_SSL_CONNECT_ERROR, false, false},
      {"the answer was cut", CURLE_RECV_ERROR, true, false},
      {"an error status", CURLE_HTTP_RETURNED_ERROR, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(way_failed(c.rc, c.through_proxy), c.failed);
  }
}

}  // namespace
