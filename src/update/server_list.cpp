/*
 * Keeps flags and failure counts per server, indexed in order of preference; failures update them,
 * and each choice scans them from the front.
 */
#include "update/server_list.h"

namespace update {

ServerList::ServerList(std::vector<std::string> bases)
    : bases_(std::move(bases)),
      serves_(bases_.size(), true),
      failures_(bases_.size(), 0),
      left_out_(bases_.size(), false) {}

void ServerList::serving(std::vector<bool> serves) {
  serves.resize(bases_.size(), false);
  serves_ = std::move(serves);
}

bool ServerList::failed(size_t server, bool broken) {
  if (left_out_[server]) return false;
  // Passing failures one and two stop here, the third goes on; a broken server skips the count.
  if (!broken && ++failures_[server] < kFailuresToLeaveOut) return false;
  left_out_[server] = true;
  return true;
}

std::optional<size_t> ServerList::next(const std::vector<bool>& tried, bool by_content) const {
  for (bool serving : {true, false}) {
    if (!serving && !by_content) break;
    // Servers past the end of a shorter `tried` count as untried.
    auto untried = [&](size_t s) { return serves_[s] == serving && !(s < tried.size() && tried[s]); };
    for (size_t s = 0; s < bases_.size(); ++s)
      if (untried(s) && !left_out_[s]) return s;
    // Only left-out servers can still match here.
    for (size_t s = 0; s < bases_.size(); ++s)
      if (untried(s)) return s;
  }
  return std::nullopt;
}

}  // namespace update
