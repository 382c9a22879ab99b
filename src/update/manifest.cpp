/*
 * Checks a manifest's signature and works out where the files and patches it lists lie below a
 * release. `verified` tries `check_signature` with one key after another and passes the bytes to
 * `parse` only once a key has accepted them. The request functions then need just an entry: its
 * `objects` text, when not empty, selects paths by digest instead of by name.
 */
#include "update/manifest.h"

#include <sodium.h>

#include <optional>

#include "update/release_layout.h"

namespace update {

// The pointer leads into `patches`, so it lasts only while that list is unchanged; with two
// patches from the same digest the first one wins.
const Patch* Manifest::patch_from(std::string_view name, std::string_view from) const {
  auto listed = patches.find(std::string(name));
  if (listed == patches.end()) return nullptr;
  for (const Patch& p : listed->second)
    if (p.from == from) return &p;
  return nullptr;
}

std::string file_request(std::string_view name, const Entry& entry) {
  return entry.objects.empty() ? file_path(name) : object_path(entry.objects, entry.sha256);
}

std::string patch_request(std::string_view name, const Entry& entry, const Patch& patch) {
  return entry.objects.empty() ? patch_path(name, patch.from)
                               : patch_object_path(entry.objects, patch.from, entry.sha256);
}

bool objects_folder_allowed(std::string_view folder) {
  if (folder.empty() || folder.size() > 255) return false;
  size_t start = 0;
  for (;;) {
    size_t end = folder.find('/', start);
    // For "a/b" the first pass takes "a" and moves `start` to 2; the second finds no slash and
    // takes the rest, "b".
    std::string_view name = folder.substr(start, end == std::string_view::npos ? end : end - start);
    // A leading, trailing or doubled slash shows up here as an empty name.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-'))
        return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> Manifest::verified(std::string_view manifest, std::string_view signature,
                                    const PublicKey& key) {
  return verified(manifest, signature, std::span<const PublicKey>(&key, 1));
}

Result<Manifest> Manifest::verified(std::string_view manifest, std::string_view signature,
                                    std::span<const PublicKey> keys) {
  // Each key in turn; when none vouches for the manifest, the first key's refusal is told.
  std::optional<Error> first;
  for (const PublicKey& key : keys) {
    auto checked = check_signature(manifest, signature, key);
    if (!checked) {
      if (!first) first = std::move(checked.error());
      continue;
    }
    // A parse error is final: another key would vouch for the same bytes.
    return parse(manifest);
  }
  return fail(first ? std::move(*first) : Error("no key to check the manifest with"));
}

Result<> check_signature(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  // A repeated call returns 1, which is no failure.
  if (sodium_init() < 0) return fail("the signature library cannot start");
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return fail(Error("not a valid Ed25519 public key").context("the launcher's key"));
  // The verify call below takes no signature length and reads this many bytes, so a shorter one
  // must be refused first.
  if (signature.size() != crypto_sign_BYTES)
    return fail(Error("expected " + std::to_string(crypto_sign_BYTES) + " bytes, got " +
                      std::to_string(signature.size()))
                    .context("the manifest's signature"));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  key.data()) != 0)
    return fail(Error("Ed25519 verification failed").context(std::string(kSignatureMismatch)));
  return {};
}

}  // namespace update
