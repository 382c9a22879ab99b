#include "verify.h"

#include <optional>

#include "compress.h"
#include "digest.h"
#include "files.h"
#include "history.h"
#include "path_rule.h"
#include "release_layout.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace publish {

namespace {

// The problem of the whole file `name`, if it has one.
std::optional<std::string> file_problem(const fs::path& dir, const std::string& name, const Entry& entry) {
  if (!path_allowed(name)) return "a bad path in the manifest: " + name;
  std::string shown = file_path(name);
  // Decoded as a launcher decodes it, so that a frame it would refuse is found here.
  auto decoded = decoded_digest(dir / shown, entry.size);
  if (!decoded) return decoding_error(shown, std::move(decoded.error())).text();
  if (decoded->first != entry.sha256 || decoded->second != entry.size)
    return shown + ": decodes to other content than the manifest lists";
  return std::nullopt;
}

// The problem of one patch of the file `name`, if it has one.
std::optional<std::string> patch_problem(const fs::path& dir, const std::string& name, const Entry& entry,
                                         const Patch& patch) {
  std::string shown = patch_path(name, patch.from);
  if (!path_allowed(name) || !parse_digest(patch.from)) return "a bad patch in the manifest: " + shown;
  fs::path file = dir / shown;
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  auto digest = ec ? Result<std::string>(fail_os(ec)) : sha256_of(file);
  if (!digest) return std::move(digest.error()).context(shown).text();
  if (*digest != patch.sha256 || size != patch.size) return shown + ": other bytes than the manifest lists";
  if (!in_history(dir, patch.from)) return std::nullopt;
  auto earlier = earlier_content(dir, patch.from);
  if (!earlier) return earlier.error().text();
  auto decoded = decoded_digest(file, entry.size, earlier->bytes());
  if (!decoded) return decoding_error(shown, std::move(decoded.error())).text();
  if (decoded->first != entry.sha256 || decoded->second != entry.size)
    return shown + ": decodes to other content than the manifest lists";
  return std::nullopt;
}

}  // namespace

std::vector<std::string> verify(const PublicKey& key, const fs::path& dir) {
  auto text = read_file(dir / kManifestFile);
  if (!text) return {std::move(text.error()).context(std::string(kManifestFile)).text()};
  auto sig = read_file(dir / kSignatureFile);
  if (!sig) return {std::move(sig.error()).context(std::string(kSignatureFile)).text()};
  auto manifest = Manifest::verified(*text, *sig, key);
  if (!manifest) return {manifest.error().text()};
  std::vector<std::string> problems;
  for (const auto& [name, entry] : manifest->files)
    if (auto problem = file_problem(dir, name, entry)) problems.push_back(std::move(*problem));
  for (const auto& [name, list] : manifest->patches) {
    auto entry = manifest->files.find(name);
    if (entry == manifest->files.end()) {
      problems.push_back(std::string(kPatchesDir) + "/" + name +
                         ": patches for a file the manifest does not list");
      continue;
    }
    for (const Patch& patch : list)
      if (auto problem = patch_problem(dir, name, entry->second, patch))
        problems.push_back(std::move(*problem));
  }
  return problems;
}

}  // namespace publish
