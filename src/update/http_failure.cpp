#include "update/http_failure.h"

#include <openssl/x509_vfy.h>

#include <cerrno>

namespace update::http_internal {

Failure failure_of(const Ended& ended) {
  switch (ended.rc) {
    // Behind a proxy named by its host, a network that is gone shows as that name resolving
    // nowhere, as the server's does when going straight.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kNoName;
    case CURLE_COULDNT_CONNECT:
      return Failure::kNoConnection;
    case CURLE_SSL_CONNECT_ERROR:
      if (ended.os_error == ECONNRESET || ended.os_error == EPIPE || ended.os_error == ECONNABORTED)
        return Failure::kCut;
      return Failure::kHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Failure::kTrust;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Failure::kCut;
    case CURLE_HTTP_RETURNED_ERROR:
      return Failure::kStatus;
    default:
      return Failure::kOther;
  }
}

Cause cause_of(const Ended& ended) {
  if (ended.status == 407 || ended.connect_status == 407) return Cause::kProxyPassword;
  switch (ended.rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::kNoName;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::kUnreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
      // OpenSSL gives these two only when the clock lies outside the certificate's dates.
      return ended.verify_result == X509_V_ERR_CERT_NOT_YET_VALID ||
                     ended.verify_result == X509_V_ERR_CERT_HAS_EXPIRED
                 ? Cause::kClock
                 : Cause::kUnknown;
    default:
      return Cause::kUnknown;
  }
}

bool way_failed(CURLcode rc, bool through_proxy) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only connecting has a time limit in libcurl here
      return true;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return through_proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return !through_proxy;
    default:
      return false;
  }
}

}  // namespace update::http_internal
