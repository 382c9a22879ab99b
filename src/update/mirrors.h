// The update servers of a launcher, in order of preference, and which of them a job still asks.
// Every server holds the same releases; the manifest decides which release a job installs and
// the signed digests which bytes are right, so any server may give any file. A server with
// three failed requests, or one whose name did not resolve or whose TLS failed, is left out for
// the rest of the job, unless it is the last one left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kFailuresToLeaveOut = 3;

class Mirrors {
 public:
  // `bases`: each server's URL prefix, most preferred first; at least one.
  explicit Mirrors(std::vector<std::string> bases);

  size_t size() const { return bases_.size(); }
  const std::string& base(size_t server) const { return bases_[server]; }

  // Counts a failed exchange against `server`; `unreachable`: its name did not resolve or its
  // TLS failed.
  void failed(size_t server, bool unreachable);
  bool left_out(size_t server) const { return left_out_[server]; }

  // The server to ask next for a file that `first` was asked for first (the server that gave
  // the manifest), once those marked in `tried` have failed it: `first`, then the others in
  // order of preference, less those left out. None when no server is left.
  std::optional<size_t> next(size_t first, const std::vector<bool>& tried) const;

 private:
  std::vector<std::string> bases_;
  std::vector<int> failures_;
  std::vector<bool> left_out_;
};
