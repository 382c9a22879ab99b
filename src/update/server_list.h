// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The update servers of a launcher, in order of preference, and which of them a job asks for
// files. The signed manifest decides which release a job installs and the signed digests which
// bytes are right; only the servers that serve that very release are asked for its files.
//
// A server is left out for the rest of the job only for what says that it is broken: its name
// did not resolve or its TLS failed, no connection could be made over a file's tries, it lacks
// a file the release lists, or it gave damaged bytes of the release; and after three files that
// it failed over all their tries for reasons that may pass. A failure that a try at the same
// server mends counts for nothing. A server left out is still asked for a file that every other
// server has failed: one bad moment of a server never fails a job that it could finish.
//
// Where a release names its files by content (an objects folder), a file that every server of
// the release failed is asked of the other servers too: the same name is the same bytes there,
// and the signed digest decides whoever serves them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "update/limits.h"

namespace update {

class ServerList {
 public:
  // `bases`: each server's URL prefix, most preferred first; at least one.
  explicit ServerList(std::vector<std::string> bases);

  size_t size() const { return bases_.size(); }
  const std::string& base(size_t server) const { return bases_[server]; }

  // Marks the servers that serve the release the job installs; the others are never asked for
  // its files. Until then every server counts as serving it.
  void serving(std::vector<bool> serves);
  bool serves(size_t server) const { return serves_[server]; }

  // A file failed for good at `server`: `broken` when the failure says the server is broken for
  // this release (see above), else for reasons that may pass. True when this leaves the server
  // out now.
  bool failed(size_t server, bool broken);
  // Leaves `server` out for the rest of the job, whatever its failures: it is too slow.
  void leave_out(size_t server) { left_out_[server] = true; }
  bool left_out(size_t server) const { return left_out_[server]; }

  // The server to ask next for a file, once those marked in `tried` have failed it: the most
  // preferred that serves the release and is not left out; else, as a last resort, the most
  // preferred left out. For a file named by its content (`by_content`), then the servers that do
  // not serve the release, the same way: the same name is the same bytes there, and the signed
  // digest decides whoever serves them. None once every server that may be asked has failed it.
  std::optional<size_t> next(const std::vector<bool>& tried, bool by_content = false) const;

 private:
  std::vector<std::string> bases_;
  std::vector<bool> serves_;
  std::vector<int> failures_;
  std::vector<bool> left_out_;
};

}  // namespace update
