#include "mirrors.h"

#include <algorithm>

Mirrors::Mirrors(std::vector<std::string> bases)
    : bases_(std::move(bases)), failures_(bases_.size(), 0), left_out_(bases_.size(), false) {}

void Mirrors::failed(size_t server, bool unreachable) {
  if (!(unreachable || ++failures_[server] >= kFailuresToLeaveOut)) return;
  // The last server left is never left out: there is nowhere else to ask, and each file gets
  // its own tries there as it would from a single server. Failures that pass (an overload, a
  // patch not yet uploaded) may come from every server at once.
  if (std::count(left_out_.begin(), left_out_.end(), false) > 1) left_out_[server] = true;
}

std::optional<size_t> Mirrors::next(size_t first, const std::vector<bool>& tried) const {
  auto usable = [&](size_t s) { return !(s < tried.size() && tried[s]) && !left_out_[s]; };
  if (usable(first)) return first;
  for (size_t s = 0; s < bases_.size(); ++s)
    if (s != first && usable(s)) return s;
  return std::nullopt;
}
