// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// One file brought whole from the update server: its object (release_layout.h) decoded into a
// part file as it arrives, with the digest taken on the way, checked against the signed manifest
// and staged for the switch (stage.h). The compressed bytes are kept as they come, so that a try
// after a break, in this run or at a later start, asks only for the rest (Range with If-Range):
// in memory up to kHeldBeforeKept, on disk past that and whenever a try ends without the file.
// A failure of a file that lies in the objects folder names the file, not only its object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/part.h"
#include "update/transfers.h"
#include "update/unpack.h"

namespace update {

// How a try of a whole file ended, as its verdict reads it.
struct FileTry {
  bool ok = false;         // the exchange ended well
  long status = 0;         // of its final answer
  bool passes = false;     // its failure may pass (Exchange::transient)
  bool resumed = false;    // it went on from kept bytes, and was answered so
  bool restarted = false;  // the download went back to the first byte once already
  // A whole answer that came as announced decoded short of the file once already.
  bool came_short = false;
  bool wrong_range = false;         // a 206 whose range does not start where the kept bytes end
  bool content_fault = false;       // bytes that cannot be the file: undecodable, or past its size
  bool disk_fault = false;          // this machine's disk failed the part file
  bool whole_as_announced = false;  // a 200 with its length
  bool decoded_whole = false;       // the decoder made the whole file, its last frame ended
  bool digest_wrong = false;        // the whole file's digest is not the signed one
};

enum class FileVerdict {
  kWhole,             // the whole file: staged for the switch
  kDamaged,           // the server's object is damaged ("the file came damaged"): the server is broken
  kBroken,            // the server lacks the file or gave bytes that cannot be it: broken, for good
  kFailed,            // failed for good at this server, which says nothing more of it
  kLocal,             // this machine's disk failed it: the kept bytes stay for a later run
  kStartOver,         // what was kept may be what is wrong: again from the first byte, at once
  kCut,               // it broke off in a way that may pass: the kept bytes stay for the next try
  kCutShort,          // the body ended, sound, before the file did: the next try asks for the rest
  kShortAsAnnounced,  // the same, of a whole answer that came as announced: a second one is damaged
};

// What a try of a whole file came to. What was kept may be what is wrong (an answer that does
// not continue it, bytes that do not decode after it, a server with nothing past it, a digest
// that fails after it): the download starts over, once. A body that ended sound before the file
// did is cut short, whatever its headers said; but a whole answer that came as it announced
// itself twice, or whose server then has nothing past it, is the server's object ending short:
// damaged. A server that lacks the file or whose bytes cannot be it is broken for the release.
FileVerdict file_verdict(const FileTry& t);

class Download final : public Task {
 public:
  // `name` of `entry` in the game directory `dir`. The compressed bytes are kept in `kept_dir`
  // (the launcher home) as "<digest>.zst"; with no folder, every try starts from the first byte.
  // `looks`, when given, is shared by the downloads of a run.
  Download(std::string name, const Entry& entry, std::filesystem::path dir, std::filesystem::path kept_dir,
           FolderLooks* looks = nullptr);

  std::variant<Request, Ended> begin() override;
  Result<> body(const Reply& reply, std::string_view piece) override;
  Ended end(Exchange exchange) override;
  void abandon() override;
  std::uint64_t done() const override { return unpacker_.decoded(); }
  std::uint64_t left() const override { return entry_.size - std::min(entry_.size, unpacker_.decoded()); }
  std::uint64_t memory() const override;
  std::string what() const override { return name_ + ", whole"; }
  bool by_content() const override { return !entry_.objects.empty(); }
  Account account() const override { return {.wire = wire_, .decoded = unpacker_.decoded(), .from = from_}; }

 private:
  Result<> open_part();
  Result<> start_over();
  Result<> decode(std::string_view piece);
  // Opens the kept file with `flags` as any file that the launcher does not control is opened:
  // without following a link and without blocking. Whatever else stands at that name (a FIFO,
  // a link, a folder, a device) is removed, the name being the launcher's own, and nothing is
  // opened; nor when nothing is kept.
  Fd open_kept(int flags);
  // Decodes the kept bytes, if there are any, into the fresh part file; `from_` is then how many
  // were taken. Kept bytes that cannot be used are removed and `from_` is 0. Fails only when the
  // part file cannot be written.
  Result<> resume();
  void keep_from_start(const std::string& validator);
  void append_kept(std::string_view piece);
  // Writes the bytes held in memory to the kept file, which carries on from there.
  void spill_kept();
  void forget_kept();
  // `error` under the file's name, where the request's path does not say it.
  Error named(Error error) const;
  // A try that broke off: the kept bytes stay for the next one.
  Ended cut(Error error, std::chrono::seconds retry_after);
  // The download failed for good here: at this machine (`disk`), or at the server, which is
  // `broken` for the release when it lacks the file or gave bytes that cannot be it.
  Ended lost(Error error, bool disk, bool broken = false);
  Ended again(Error error);
  Ended install(bool resumed);
  // Tidies what a try left as `verdict` says, and tells the transfers; `result`: the try's.
  Ended carry_out(FileVerdict verdict, Result<> result, std::chrono::seconds retry_after, bool resumed);

  std::string name_, path_;
  Entry entry_;
  std::filesystem::path dir_, kept_path_;
  std::uint64_t bound_ = 0;
  PartFile part_;
  Fd kept_fd_;
  std::string held_;         // the kept file's bytes not yet written: its validator line, then the body's
  bool holding_ = false;     // the kept bytes are in held_, not yet in a file
  bool kept_there_ = false;  // a kept file may stand at kept_path_
  Unpacker unpacker_;
  std::string validator_;
  std::uint64_t from_ = 0;      // kept bytes the part file was decoded from before this answer
  std::uint64_t received_ = 0;  // bytes of this answer
  std::uint64_t wire_ = 0;      // bytes of every answer
  bool resumed_ = false;        // this try asked for the rest of kept bytes
  // The download went back to the first byte once already: a second time would be an endless
  // loop with a server whose answers never fit what was kept.
  bool restarted_ = false;
  // Of this try alone, reset by begin():
  bool began_ = false;               // the body's first piece has come (and was judged as whole or rest)
  bool wrong_range_ = false;         // a 206 whose range does not start where the kept bytes end
  bool content_fault_ = false;       // bytes that cannot be the file: undecodable, or past its size
  bool whole_as_announced_ = false;  // a 200 with its length: what ended well ended as announced
  // A whole answer that came as announced decoded short of the file once already.
  bool came_short_ = false;
};

}  // namespace update
