// The part file that a download or a patch decodes into: its digest is taken as it is written,
// and only a whole file with the signed digest replaces the destination.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "files.h"
#include "update/digest.h"

namespace update {

class Unpacker;

class PartFile {
 public:
  // A part file for `destination`, a file below the game directory `dir`, made as a temporary
  // (temporary.h) beside it: on the file system of the destination's own folder, whichever
  // folder of `dir` is a link to another volume, so that the rename that installs it is one
  // step. The job's sweep of `dir` and its folders finds every part file that a killed run left.
  PartFile(std::filesystem::path destination, std::filesystem::path dir);
  // Removes the folders it made that stand empty by then (see discard).
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates the part file afresh, under a new name; the one this object made before, if any, is
  // removed. The destination's missing folders below `dir` are made first. Fails with the
  // operating system's error under the path of the folder that could not be made or written.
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
  // step: the destination is never absent. Fails with the operating system's error under the
  // destination's path, the part file then discarded.
  Result<> install();
  // Closes and removes the part file, then the folders that `open` made for it, deepest first,
  // as far as they are empty: a download that fails leaves no folder behind. A folder that still
  // holds another download's part file stays until this object goes, and is tried again then.
  void discard();

 private:
  // Makes the folders between `dir_` and the destination that are missing.
  Result<> make_folders();
  void remove_folders();

  std::filesystem::path destination_, dir_;
  TempFile file_;
  Sha256 digest_;
  bool disk_fault_ = false;
  std::vector<std::filesystem::path> made_;  // folders this object made, each inside the one before
};

}  // namespace update
