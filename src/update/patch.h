// The patch path: a stale file that the release lists a patch for, from the very content the
// player has, comes as that patch (where it lies in a release: release_layout.h), downloaded into a scratch
// file, checked against its signed digest and decoded against the earlier file into a part file, which is
// then staged as a whole download is. Whatever goes wrong, the whole file comes instead, in the same run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/transfers.h"

namespace update {

// Decodes the patch in the open file `patch` (read from its first byte) against the file
// `dir`/`name` as it stands, into that file's part file beside it; checks
// `entry`'s size bound and digest and stages it with the mode 0755 (stage.h); the earlier file
// stays as it is until the switch. The earlier file is mapped, never read into memory; the decoder's window
// may reach as far as its size needs. Fails with `name` as context over the operating system's error or the
// decoder's message, or with "<name>: the file came damaged"; the earlier file is then as it was and no part
// file is left.
Result<> apply_patch(int patch, const Entry& entry, std::string_view name, const std::filesystem::path& dir);

// The patch of `name` downloaded and applied, as a task among the transfers. Every try starts
// from the first byte (patches are small). The download goes to a file with no name in
// `scratch_dir` (the launcher home), so no way out of a run leaves it behind. When it fails for
// good, its fallback is the whole file's download, unless made without one.
class PatchDownload final : public Task {
 public:
  PatchDownload(std::string name, const Entry& entry, const Patch& patch, std::filesystem::path dir,
                std::filesystem::path scratch_dir, std::filesystem::path kept_dir, bool falls_back = true);

  std::variant<Request, Ended> begin() override;
  Result<> body(const Reply& reply, std::string_view piece) override;
  Ended end(Exchange exchange) override;
  void abandon() override { scratch_.reset(); }
  std::uint64_t done() const override { return received_; }
  std::string what() const override { return name_ + ", patch from " + patch_.from.substr(0, 12); }
  bool by_content() const override { return !entry_.objects.empty(); }
  Account account() const override { return {.wire = wire_, .decoded = decoded_}; }
  std::unique_ptr<Task> fallback() override;

 private:
  std::string name_, path_;
  Entry entry_;
  Patch patch_;
  std::filesystem::path dir_, scratch_dir_, kept_dir_;
  bool falls_back_;
  std::optional<UnnamedFile> scratch_;
  Sha256 digest_;
  std::uint64_t received_ = 0;
  std::uint64_t wire_ = 0, decoded_ = 0;
};

}  // namespace update
