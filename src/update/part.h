// The part file that a download or a patch decodes into, beside its destination: its digest is
// taken as it is written, and only a whole file with the signed digest replaces the destination.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"
#include "files.h"

class Unpacker;

// A file "x" is written as "x:part" beside it. No listed name can take that name, nor lie
// below it: the path rule refuses every name with a colon.
inline constexpr const char* kPartSuffix = ":part";

class PartFile {
 public:
  explicit PartFile(std::filesystem::path destination);

  // Creates the part file afresh. Whatever stands at its name is ours to replace: a part file
  // left by a killed run, or a link someone planted there, which is removed and never written
  // through. Fails with the operating system's error.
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
  // Closes the part file, gives it the mode 0755 and renames it over the destination in one
  // step: the destination is never absent. Fails with the operating system's error.
  Result<> install();
  // Closes and removes the part file.
  void discard();

 private:
  std::filesystem::path destination_, path_;
  Fd fd_;
  Sha256 digest_;
  bool disk_fault_ = false;
};
