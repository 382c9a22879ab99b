#include "support.h"

#include <grp.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "drovask-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders read-only; give the owner its rights back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  spit(p, content);
  return p;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

Signer::Signer() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_.data(), secret_.data());
}

std::string Signer::sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

std::string zstd(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

std::string manifest_json(const std::map<std::string, std::string>& files) {
  nlohmann::ordered_json doc;
  doc["files"] = nlohmann::ordered_json::object();
  for (const auto& [name, content] : files)
    doc["files"][name] = {
        {"size", content.size()}, {"sha256", sha256_hex(content)}, {"packed", zstd(content).size()}};
  return doc.dump();
}

TestServer::TestServer(const fs::path& cert, const fs::path& key) {
  if (!cert.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    https_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Noted before the answer goes out, so a client that has its answer finds its request here.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.path);
    ports_.push_back(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void TestServer::start() {
  // Last, so that handlers a test added come first.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(req.path);
    if (it == bodies_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the listening loop runs would be lost and leave the thread running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::put(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[path] = std::move(body);
}

void TestServer::publish(const std::string& prefix, const std::map<std::string, std::string>& files,
                         const Signer& signer) {
  std::string manifest = manifest_json(files);
  put(prefix + "/manifest.json", manifest);
  put(prefix + "/manifest.sig", signer.sign(manifest));
  for (const auto& [name, content] : files) put(prefix + "/files/" + name + ".zst", zstd(content));
}

std::string TestServer::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<int> TestServer::client_ports() {
  std::lock_guard lock(mutex_);
  return ports_;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  ports_.clear();
}

std::pair<fs::path, fs::path> make_certificate(const fs::path& dir, const std::string& name,
                                               const std::string& san, int days, const std::string& extra) {
  fs::path cert = dir / (name + ".crt"), key = dir / (name + ".key");
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                    key.string() + "' -out '" + cert.string() + "' -days " + std::to_string(days) +
                    " -subj /CN=drovask-test -addext subjectAltName=" + san + " " + extra +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed: " + cmd);
  return {cert, key};
}

std::optional<fs::path> shared_testdata() {
  for (fs::path p : {fs::path(DROVASK_SOURCE_DIR) / "../shared/testdata", fs::path("../shared/testdata")}) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return fs::canonical(p);
  }
  return std::nullopt;
}

void make_sa(const fs::path& dir) {
  for (const char* rel : {"models/gta3.img", "data/gta.dat", "audio/CONFIG/BankLkup.dat"}) {
    fs::create_directories((dir / rel).parent_path());
    spit(dir / rel, std::string("content of ") + rel);
  }
}

std::string as_ordinary_user(const fs::path& owned, const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  if (lchown(owned.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown failed");
  for (auto& e : fs::recursive_directory_iterator(owned))
    if (lchown(e.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown failed");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    std::string out = body();
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) _exit(3);
      rest.remove_prefix(static_cast<size_t>(n));
    }
    _exit(0);  // no at-exit work of the test process in the child
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the unprivileged child failed, status " + std::to_string(status));
  return out;
}
