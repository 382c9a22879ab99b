// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The part file that a download or a patch decodes into: its digest is taken as it is written,
// and only a whole file with the signed digest is kept, staged for the switch (stage.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "files.h"
#include "update/digest.h"
#include "update/stage.h"

namespace update {

class Unpacker;

class PartFile {
 public:
  // A part file for the file `name` of the game directory `dir`, whose signed digest is
  // `sha256`, made as a temporary (temporary.h) where its staged file will lie: on the file
  // system of the destination's own folder, whichever folder of `dir` is a link to another
  // volume, so that staging it and moving it into place are one rename each. The job's sweep of
  // `dir` and its folders finds every part file that a killed run left.
  // With `looks`, the folders are looked at once in a run of many files.
  PartFile(std::filesystem::path dir, std::string name, std::string sha256, FolderLooks* looks = nullptr);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates the part file afresh, under a new name; the one this object made before, if any, is
  // removed. No folder is made. Fails with the operating system's error under the path of the
  // folder that could not be written.
  Result<> open();
  // Empties it, for content that starts again from its first byte.
  Result<> empty();
  // Appends `piece` and takes it into the digest.
  Result<> write(std::string_view piece);
  // Whether the last failure of `write` or `empty` was the disk's.
  bool disk_fault() const { return disk_fault_; }

  // Whether what was written is a whole file with the signed digest: the decoder's input must
  // have ended with a whole frame ("<name>: incomplete zstd frame"), and the digest must match
  // ("<name>: the file came damaged"). Ends the digest.
  Result<> check(const Unpacker& unpacker);
  // Closes the part file, gives it the mode 0755 and renames it to its staged name in one step.
  // The destination is not touched. Fails with the operating system's error under the staged
  // file's path, the part file then discarded.
  Result<> stage();
  // Closes and removes the part file.
  void discard();

 private:
  std::filesystem::path dir_;
  std::string name_, sha256_;
  FolderLooks* looks_;
  size_t depth_ = 0;  // of the folder the part file lies in (stage_depth)
  TempFile file_;
  Sha256 digest_;
  bool disk_fault_ = false;
};

}  // namespace update
