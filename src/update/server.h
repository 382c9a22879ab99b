// The update server's client: the manifest, its signature and one zstd file per entry, all
// below one URL prefix. One `Server` per preparation job, used on that job's thread alone.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "manifest.h"

inline constexpr const char* kPartSuffix = ".part";

// Whether `fetch` may write a manifest name below the game directory: not empty, no leading
// slash or backslash, no colon, and no ".." component ("/" and "\" both separate).
bool path_allowed(std::string_view name);

// Decodes one or more whole zstd frames into `fd` in pieces of up to 8 KiB. An empty body or
// one that ends inside a frame is an error. The decoder's or the OS message, without context.
Result<> unpack(std::string_view body, int fd);

class Server {
 public:
  // No connection is made here. `extra_roots` (PEM) is trusted beside the built-in public
  // roots; only tests set it.
  explicit Server(std::string base, std::string_view extra_roots = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The body at base/path. A failed request fails with `path` as context over the HTTP
  // client's message; a body that breaks off fails with the transfer error alone.
  Result<std::string> get(std::string_view path);

  // "manifest.json" and "manifest.sig", verified with `key`.
  Result<Manifest> manifest(const PublicKey& key);

  // Downloads "files/<name>.zst", decodes it into "<dir>/<name>.part", checks its digest
  // against the manifest, makes it executable and renames it into place.
  Result<> fetch(const Manifest& manifest, std::string_view name, const std::filesystem::path& dir);

 private:
  struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::string base_;
  std::unique_ptr<CURL, CurlCleanup> client_;
  char error_[CURL_ERROR_SIZE] = {};
};
