// Shared test fixtures, one header for each concern; a test includes this one for all of them:
//   fixture_files.h  temporary folders (TempDir, OtherFileSystem, SmallFs), slurp and spit,
//                    ScopedEnv, testdata, names_in, files_below, temporaries, make_sa;
//   release_bytes.h  Signer, zstd, zstd_unsized, gzip, sha256_hex, noise, changed, client_file,
//                    patch_bytes, PatchListing(s), manifest_json;
//   test_server.h    the HTTP(S) server on 127.0.0.1 (TestServer, Answer, Logged),
//                    make_certificate and the short timing kQuick;
//   relay.h          a TCP relay whose network a test takes away and gives back (Relay);
//   nginx.h          nginx serving a folder or caching another server (Nginx, NginxCache);
//   s3.h             s3rver (S3Server) and an rclone remote for it (RcloneRemote);
//   test_proxy.h     an HTTP proxy on 127.0.0.1 (TestProxy) and a port that refuses (RefusingPort);
//   child_process.h  output_of, run_command, fork_child, in_child, the ThreadSanitizer skip and
//                    running as an ordinary user under root (kOrdinaryUser, as_ordinary_user, …).
#pragma once

#include "child_process.h"
#include "fixture_files.h"
#include "nginx.h"
#include "relay.h"
#include "release_bytes.h"
#include "s3.h"
#include "test_proxy.h"
#include "test_server.h"
