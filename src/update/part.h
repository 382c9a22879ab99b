// The part file that a download or a patch decodes into: its digest is taken as it is written,
// and only a whole file with the signed digest replaces the destination.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"
#include "files.h"

class Unpacker;

class PartFile {
 public:
  // A part file for `destination`, made as a temporary (temporary.h) at the top level of `dir`,
  // the game directory, rather than beside the destination: the destination's folders are made
  // only once there is a verified file to put in them, and a sweep of one folder finds every
  // part file that a killed run left.
  PartFile(std::filesystem::path destination, std::filesystem::path dir);

  // Creates the part file afresh, under a new name; the one this object made before, if any, is
  // removed. Fails with the operating system's error under the path of `dir`.
  Result<> open();
  // Empties it, for content that starts again from its first byte.
  Result<> empty();
  // Appends `piece` and takes it into the digest.
  Result<> write(std::string_view piece);
  // Whether the last failure of `write` or `empty` was the disk's.
  bool disk_fault() const { return disk_fault_; }

  // Whether what was written is a whole file with the digest `sha256`: the decoder's input must
  // have ended with a whole frame ("<name>: incomplete zstd frame"), and the digest must match
  // ("<name>: the file came damaged"). Ends the digest.
  Result<> check(const Unpacker& unpacker, const std::string& name, const std::string& sha256);
  // Closes the part file, gives it the mode 0755, creates the destination's folders and renames
  // the part file over the destination in one step: the destination is never absent. Fails
  // with the operating system's error under the destination's path, the part file then removed.
  Result<> install();
  // Closes and removes the part file.
  void discard();

 private:
  std::filesystem::path destination_, dir_;
  TempFile file_;
  Sha256 digest_;
  bool disk_fault_ = false;
};
