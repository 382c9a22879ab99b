#include "server.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include "files.h"
#include "local.h"
#include "roots.h"

namespace fs = std::filesystem;

bool path_allowed(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t sep = name.find_first_of("/\\", start);
    if (name.substr(start, sep - start) == "..") return false;
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

Result<> unpack(std::string_view body, int fd) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return fail("cannot allocate the zstd decoder");
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  char piece[8192];
  // Non-zero until a frame has ended: the decoder never says that the input was empty or
  // stopped inside a frame, so that is told from its last answer.
  size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer out{piece, sizeof piece, 0};
    size_t ret = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret));
    if (auto written = write_all(fd, {piece, out.pos}); !written) return written;
    last = ret;
  }
  if (last != 0) return fail("incomplete zstd frame");
  return {};
}

namespace {
struct Body {
  CURL* client;
  std::string bytes;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->bytes.empty()) {
    // Room for the whole body at once: growing by doubling would copy it over and over and,
    // at the end, hold twice its size.
    curl_off_t length = -1;
    if (curl_easy_getinfo(body->client, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      body->bytes.reserve(static_cast<size_t>(length));
  }
  body->bytes.append(data, size * count);
  return size * count;
}
}  // namespace

Server::Server(std::string base, std::string_view extra_roots)
    : base_(std::move(base)), client_(curl_easy_init()) {
  CURL* c = client_.get();
  if (!c) return;
  std::string roots(builtin_roots());
  if (!extra_roots.empty()) roots.append("\n").append(extra_roots);
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 4L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // and never one from the environment
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // a worker thread must not get curl's signals
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
}

Server::~Server() = default;

Result<std::string> Server::get(std::string_view path) {
  if (!client_) return fail(Error("cannot start the HTTP client").context(std::string(path)));
  std::string url = base_ + "/" + std::string(path);
  Body body{client_.get(), {}};
  error_[0] = '\0';
  curl_easy_setopt(client_.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(client_.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(client_.get());
  if (rc == CURLE_OK) return std::move(body.bytes);
  std::string message = error_[0] ? error_ : curl_easy_strerror(rc);
  // Once the body has begun, its breaking off is an I/O error of its own.
  if (!body.bytes.empty() && rc != CURLE_HTTP_RETURNED_ERROR) return fail(std::move(message));
  return fail(Error(std::move(message)).context(std::string(path)));
}

Result<Manifest> Server::manifest(const PublicKey& key) {
  auto text = get("manifest.json");
  if (!text) return fail(std::move(text.error()));
  auto signature = get("manifest.sig");
  if (!signature) return fail(std::move(signature.error()));
  return Manifest::verified(*text, *signature, key);
}

Result<> Server::fetch(const Manifest& manifest, std::string_view name, const fs::path& dir) {
  auto entry = manifest.files.find(std::string(name));
  if (entry == manifest.files.end()) return fail(std::string(name) + " is not in the manifest");
  if (!path_allowed(name)) return fail("a bad path in the manifest: " + std::string(name));

  auto body = get("files/" + std::string(name) + ".zst");
  if (!body) return fail(std::move(body.error()));

  fs::path destination = dir / name;
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail_os(ec);

  fs::path part = destination.native() + kPartSuffix;
  {
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail_os(errno);
    auto unpacked = unpack(*body, fd.get());
    if (unpacked) unpacked = fd.close();
    if (!unpacked) return fail(std::move(unpacked.error()).context(std::string(name)));
  }
  body->clear();
  body->shrink_to_fit();

  auto digest = sha256_of(part);
  if (!digest) return fail(std::move(digest.error()));
  if (*digest != entry->second.sha256) {
    ::unlink(part.c_str());
    return fail(std::string(name) + ": the file came damaged");
  }
  if (auto made = executable(part); !made) return made;
  ::unlink(destination.c_str());
  if (::rename(part.c_str(), destination.c_str()) != 0) return fail_os(errno);
  return {};
}
