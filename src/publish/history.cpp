#include "history.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "compress.h"
#include "release_layout.h"

namespace fs = std::filesystem;

namespace publish {

Result<> keep_in_history(const fs::path& to, const fs::path& zst, std::string_view digest) {
  fs::path kept = to / history_path(digest);
  std::error_code ec;
  fs::create_directories(kept.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(kept.parent_path().string()));
  if (::link(zst.c_str(), kept.c_str()) == 0 || errno == EEXIST) return {};
  if (auto copied = ::copy_file(zst, kept); !copied)
    return fail(std::move(copied.error()).context(kept.string()));
  return {};
}

Result<MappedFile> earlier_content(const fs::path& to, std::string_view digest) {
  fs::path kept = to / history_path(digest);
  auto file = create_unnamed(kept.parent_path() / "content");
  if (!file) return fail(std::move(file.error()).context(kept.parent_path().string()));
  auto decoded = decoded_digest(kept, std::numeric_limits<std::uint64_t>::max(), {},
                                [&](std::string_view piece) { return write_all(file->writer.get(), piece); });
  if (!decoded) return fail(std::move(decoded.error()).context(kept.string()));
  if (decoded->first != digest)
    return fail(history_path(digest) + ": decodes to other content than its name says");
  auto mapped = MappedFile::map(file->reader.get());
  if (!mapped) return fail(std::move(mapped.error()).context(kept.string()));
  return mapped;
}

bool in_history(const fs::path& to, std::string_view digest) {
  std::error_code ec;
  return fs::exists(to / history_path(digest), ec);
}

std::vector<std::string> earlier_contents(const Manifest& previous, const std::string& name,
                                          const std::string& now, unsigned most) {
  std::vector<std::string> chain;
  auto add = [&](const std::string& digest) {
    if (chain.size() < most && digest != now && std::find(chain.begin(), chain.end(), digest) == chain.end())
      chain.push_back(digest);
  };
  add(previous.files.at(name).sha256);
  if (auto listed = previous.patches.find(name); listed != previous.patches.end())
    for (const Patch& p : listed->second) add(p.from);
  return chain;
}

}  // namespace publish
