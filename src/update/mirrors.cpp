#include "mirrors.h"

Mirrors::Mirrors(std::vector<std::string> bases)
    : bases_(std::move(bases)), failures_(bases_.size(), 0), left_out_(bases_.size(), false) {}

void Mirrors::failed(size_t server, bool unreachable) {
  // The only server is never left out: there is nowhere else to ask, and each file gets its own
  // tries as it always did.
  if (bases_.size() == 1) return;
  if (unreachable || ++failures_[server] >= kFailuresToLeaveOut) left_out_[server] = true;
}

std::optional<size_t> Mirrors::next(size_t first, const std::vector<bool>& tried) const {
  auto usable = [&](size_t s) { return !(s < tried.size() && tried[s]) && !left_out_[s]; };
  if (usable(first)) return first;
  for (size_t s = 0; s < bases_.size(); ++s)
    if (s != first && usable(s)) return s;
  return std::nullopt;
}
