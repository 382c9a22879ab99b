/*
 * Runs an S3-compatible server under node as a child process and points rclone at it through the
 * environment. The two processes talk through files in the work folder: the child's standard
 * output tells the port, a request log is read back, and a file named hold is the switch for
 * delaying downloads. The server must be up before an RcloneRemote is made, because its URL is
 * taken then.
 */
#include "s3.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

S3Server::S3Server(const fs::path& work) : work_(work) {
  fs::path serve = fs::path(DROVASK_SOURCE_DIR) / "tests/s3/serve.js";
  if (!fs::exists(serve.parent_path() / "node_modules/s3rver")) return;
  fs::create_directories(work_ / "data");
  spit(work_ / "requests.log", "");
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((work_ / "port").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((work_ / "error.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execlp("node", "node", serve.c_str(), (work_ / "data").c_str(), (work_ / "requests.log").c_str(),
             (work_ / "hold").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::istringstream line(slurp(work_ / "port"));
    std::string word;
    // The line must read "port N"; until it does, port_ goes back to 0, which keeps the loop going
    // and started() false.
    if (line >> word >> port_ && word == "port") break;
    port_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

S3Server::~S3Server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string S3Server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<S3Server::Logged> S3Server::requests() const {
  std::vector<Logged> out;
  std::istringstream lines(slurp(work_ / "requests.log"));
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // With five lines counted by clear_requests(), the sixth, n = 5, is the first one given back.
    if (n < skipped_) continue;
    std::istringstream fields(line);
    Logged l;
    fields >> l.method >> l.path >> l.length;
    out.push_back(std::move(l));
  }
  return out;
}

void S3Server::clear_requests() {
  std::istringstream lines(slurp(work_ / "requests.log"));
  // Lines are counted instead of emptying the file, which the server is still writing.
  skipped_ = 0;
  for (std::string line; std::getline(lines, line);) ++skipped_;
}

void S3Server::hold(bool on) {
  std::error_code ec;
  if (on) spit(work_ / "hold", "");
  else fs::remove(work_ / "hold", ec);
}

RcloneRemote::RcloneRemote(const S3Server& s3, const fs::path& work) {
  fs::create_directories(work);
  spit(work / "rclone.conf", "");
  const std::pair<const char*, std::string> settings[] = {
      {"RCLONE_CONFIG", (work / "rclone.conf").string()},
      {"RCLONE_CONFIG_S3_TYPE", "s3"},
      {"RCLONE_CONFIG_S3_PROVIDER", "Other"},
      {"RCLONE_CONFIG_S3_ENDPOINT", s3.url()},
      {"RCLONE_CONFIG_S3_ACCESS_KEY_ID", "S3RVER"},
      {"RCLONE_CONFIG_S3_SECRET_ACCESS_KEY", "S3RVER"},
      {"RCLONE_CONFIG_S3_FORCE_PATH_STYLE", "true"},
  };
  // Held by pointer, since a ScopedEnv copied as the vector grows would put the old value back
  // when the copy's source is destroyed.
  for (const auto& [name, value] : settings) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  // The machine's own certificate bundle for AWS clients would stop rclone's plain http client.
  env_.push_back(std::make_unique<ScopedEnv>("AWS_CA_BUNDLE", std::nullopt));
}
