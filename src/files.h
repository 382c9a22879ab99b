// Whole files on disk: read, written, replaced through a fresh temporary, copied, linked and
// mapped, and their permission bits set. Each fails with the operating system's message alone,
// or a short one of its own; the caller, which knows what the file is for, names it.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error.h"
#include "handles.h"

Result<std::string> read_file(const std::filesystem::path& path);
// Whether a read goes through a symbolic link at the file's own name.
enum class Links { Follow, Refuse };
// Reads a regular file (or one that a symbolic link names, unless `links` refuses them) of at
// most `limit` bytes. Anything else, a FIFO or a device included, is refused without blocking
// and without being read; a longer file is refused unread when its status says so, else as soon
// as its content passes `limit` bytes.
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t limit,
                                      Links links = Links::Follow);
// Writes all of `bytes` to an open descriptor, resuming after short writes.
Result<> write_all(int fd, std::string_view bytes);

// Sets the permission bits to exactly 0755, whatever the umask, through symbolic links.
Result<> executable(const std::filesystem::path& path);

// A file just created under a temporary name (temporary.h) that no other file and no other run
// has, open for writing and marked as this run's while it stays open. Whoever made it renames
// it over its target or removes it; `discard` does the latter. A run killed meanwhile leaves it
// to the next run's sweep.
struct TempFile {
  Fd fd;
  std::filesystem::path path;
  // A second descriptor of the same open file, which keeps the mark until the file is renamed
  // or removed even when `fd` is closed before.
  Fd claim;
  void discard();
  // Renames the file over `target` in one step. On failure it is discarded and the rename's
  // error returned.
  Result<> rename_over(const std::filesystem::path& target);
  // Gives the file the name `target` in one step unless something stands there: then the file
  // is discarded, what stands there is left as it is, and the answer is false. On another
  // failure it is discarded and the error returned.
  Result<bool> name_unless_taken(const std::filesystem::path& target);
};
// A temporary in the folder `dir` for the file named `file_name`, which may lie elsewhere.
// `mode` is reduced by the process's file-creation mask, as for any new file. Nothing that
// stands at a name already, a planted link included, is ever opened.
Result<TempFile> create_temporary(const std::filesystem::path& dir, std::string_view file_name,
                                  unsigned mode = 0666);
// A temporary beside `target`, in its folder.
Result<TempFile> create_beside(const std::filesystem::path& target, unsigned mode = 0666);

// A scratch file with no name, open once for writing and once for reading from its first byte.
// It is made beside `target` under a fresh name and unlinked at once, so no way out of the run
// leaves it behind.
struct UnnamedFile {
  Fd writer, reader;
};
Result<UnnamedFile> create_unnamed(const std::filesystem::path& target);

// Replaces `path` in one step: the bytes go to a fresh file beside it, which is flushed to the
// disk and renamed over `path`. A failure at any point leaves `path` as it was.
Result<> replace_file(const std::filesystem::path& path, std::string_view bytes);
// The same with the file's bytes given in pieces, one after the other: a large file's parts need
// not be joined in memory first.
Result<> replace_file(const std::filesystem::path& path, std::initializer_list<std::string_view> pieces);
// The same with the bytes handed, piece by piece, to the function that `fill` is given; an error
// of `fill` is returned as it is.
using AppendBytes = std::function<Result<>(std::string_view)>;
Result<> replace_file(const std::filesystem::path& path,
                      const std::function<Result<>(const AppendBytes&)>& fill);

// Copies the regular file `source` into the fresh file `into`, with the source's permission
// bits, and closes it; the caller then renames it into place. The source is opened without
// blocking, and anything but a regular file is refused. Fails with the operating system's own
// error, after discarding `into`.
Result<> copy_into(const std::filesystem::path& source, TempFile& into);

// Copies `source` over `target` with the source's permission bits, through a fresh file beside
// the target: the name `target` is never written through, so a hard link standing there (to a
// file of someone else's) is replaced, never emptied. Fails with the operating system's own
// error, "No space left on device" included; the target is then unchanged.
Result<> copy_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Makes `target` a hard link to the file `existing` names (a symbolic link is followed to its
// file) in one step: the link is made under a fresh name beside the target and renamed over it,
// so the target's name is never missing. Fails with the error of the link (another file system,
// a file system without hard links, a file of another user) or of the rename (a directory at
// the target); the target is then unchanged and nothing is left behind.
Result<> link_over(const std::filesystem::path& existing, const std::filesystem::path& target);

// A whole regular file mapped for reading, so that a large file can be handed on as bytes
// without being copied into memory. The bytes change if someone writes the file meanwhile.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the file open at `fd` (which may be closed afterwards). Fails with the operating
  // system's error, or "not a regular file".
  static Result<MappedFile> map(int fd);
  // Opens `path` (through symbolic links) and maps it.
  static Result<MappedFile> map(const std::filesystem::path& path);

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};
