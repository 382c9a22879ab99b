// Used by the HTTP client's own files (and their test) only: how an exchange that libcurl ended
// reads, as the kind of failure the retry policy tells apart (retry.h), as what a player can
// mend (error.h's Cause), and as whether the way it took (proxy.h) could not be had at all. Pure
// rules over what libcurl told; the client reads those figures from the handle.
#pragma once

#include <curl/curl.h>

#include "error.h"
#include "update/retry.h"

namespace update::http_internal {

// What libcurl told of an exchange that ended.
struct Ended {
  CURLcode rc = CURLE_OK;
  long status = 0;          // of the final answer; 0 when none came
  long connect_status = 0;  // a proxy's answer to CONNECT; 0 when there was none
  long os_error = 0;        // the errno of the connection's last failure
  long verify_result = 0;   // OpenSSL's verdict on the server's certificate (X509_V_OK: 0)
};

// The kind of failure, for the retry policy. A handshake that the other end reset or closed was
// cut, not refused: what a network that drops every connection does to one over TLS.
Failure failure_of(const Ended& ended);

// What a player may mend of it.
Cause cause_of(const Ended& ended);

// Whether `rc` says that the way an exchange took could not be had at all: its proxy, or going
// straight its server, could not be resolved or connected to in time. Another way may do.
bool way_failed(CURLcode rc, bool through_proxy);

}  // namespace update::http_internal
