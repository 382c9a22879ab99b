#include "update/release_choice.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "files.h"
#include "home_files.h"
#include "log.h"
#include "update/choice_rules.h"
#include "update/digest.h"
#include "update/installed_serial.h"
#include "update/limits.h"
#include "update/release_layout.h"
#include "update/retry.h"
#include "update/transfers.h"

namespace update {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A copy of one of a server's two manifest files: the bytes and the validator the server gave
// them with.
struct Copy {
  std::string validator, bytes;
};

// The digest of a manifest's bytes, as the log names a manifest.
std::string text_digest(std::string_view text) {
  Sha256 digest;
  digest.update(text);
  return digest.hex();
}

// The name of a server's kept files: the start of its URL's digest.
std::string server_id(const std::string& base) {
  Sha256 digest;
  digest.update(base);
  return digest.hex().substr(0, 32);
}

// A kept copy, never read through a link; none when it is not a regular file, cannot be read,
// has no validator, or its bytes cannot be the file (`size`, when the file has but one).
std::optional<Copy> read_copy(const fs::path& path, std::uint64_t limit, std::optional<std::uint64_t> size) {
  auto text = read_regular_file(path, static_cast<size_t>(limit + kLongestValidator + 1), Links::Refuse);
  if (!text) return std::nullopt;
  size_t end = text->find('\n');
  if (end == std::string::npos || end == 0) return std::nullopt;
  if (size && text->size() - end - 1 != *size) return std::nullopt;
  // The bytes stay where they were read: a manifest of many files is megabytes.
  Copy copy{text->substr(0, end), std::move(*text)};
  copy.bytes.erase(0, end + 1);
  return copy;
}

// A copy that cannot be kept costs the next start the whole manifest, nothing else. Whatever
// stands at the name is replaced: the name is the launcher's own.
void keep_copy(const fs::path& path, const Copy& copy) {
  std::error_code ec;
  if (copy.validator.empty() || fs::is_directory(fs::symlink_status(path, ec))) fs::remove_all(path, ec);
  if (copy.validator.empty()) return;
  fs::create_directories(path.parent_path(), ec);
  (void)replace_file(path, {copy.validator, "\n", copy.bytes});
}

// One server's manifest and its signature, one after the other, verified once both are in.
class ServerManifest final : public Task {
 public:
  ServerManifest(size_t server, const std::string& base, std::span<const PublicKey> keys,
                 const fs::path& kept, const Timing& timing)
      : server_(server), base_(base), keys_(keys), pause_(timing.republish_pause), kept_(kept) {
    std::string id = server_id(base);
    if (kept.empty()) return;
    files_[0].kept = kept_manifest(kept, id, ".json");
    files_[1].kept = kept_manifest(kept, id, ".sig");
  }

  std::variant<Request, Ended> begin() override {
    File& f = files_[step_];
    body_.clear();
    spill_.reset();
    spilled_ = 0;
    validator_.clear();
    f.page = false;
    if (!f.kept.empty() && !f.read) {
      f.read = true;
      f.held = read_copy(f.kept, f.limit, f.size);
    }
    Request request{.path = std::string(f.name), .limit = f.limit, .gzip = true};
    if (f.held && !fresh_) request.unless_same = f.held->validator;
    return request;
  }

  Result<> body(const Reply& reply, std::string_view piece) override {
    File& f = files_[step_];
    if (body_.empty() && !spill_) {
      // A validator that a later version may carry as well (a date too close to the answer's)
      // is not kept: a 304 to it would confirm the old copy for ever. The next start asks anew.
      validator_ = strong_validator(reply.validator, reply.date) ? reply.validator : std::string();
      // A raw signature may begin with '<' by chance: only its Content-Type tells a page.
      f.page = web_page(reply, step_ == 0 ? piece : std::string_view());
    }
    // A body larger than it said it was, or than a small manifest is (a content coding undone,
    // a length not given), goes to a scratch file as it comes: mirrors that each send a bomb
    // at once hold no memory for it, and a real one is read back once, at its size.
    if (!spill_ && !kept_.empty() &&
        body_.size() + piece.size() > std::max<std::uint64_t>(reply.length.value_or(0), kHeldInMemory)) {
      if (auto spilling = start_spill(f.name); !spilling) return spilling;
    }
    if (!spill_) return append_bounded(body_, reply, piece, f.name, f.limit);
    if (piece.size() > f.limit - spilled_) return fail(too_long(f.name, f.limit));
    spilled_ += piece.size();
    if (auto written = write_all(spill_->writer.get(), piece); !written)
      return fail(std::move(written.error()).context(std::string(f.name)));
    return {};
  }

  Ended end(Exchange e) override {
    if (e.result && spill_) {
      if (auto back = read_spill(); !back) e.result = fail(std::move(back.error()));
    }
    spill_.reset();
    File& f = files_[step_];
    ManifestAnswer answer{.failed = !e.result,
                          .not_modified = e.status == 304,
                          .kept_copy = f.held.has_value(),
                          .whole = fresh_,
                          .second = step_ == 1,
                          .paused = asked_again_};
    switch (judge_manifest_answer(answer)) {
      case ManifestVerdict::kFailed:
        return {.result = std::move(e.result), .transient = e.transient(), .retry_after = e.retry_after};
      case ManifestVerdict::kUnasked304:
        return {.result = fail(
                    Error("an answer 304 to a request for the whole file").context(std::string(f.name)))};
      default:
        break;
    }
    f.confirmed = answer.not_modified;
    if (!answer.not_modified) f.got = Copy{std::move(validator_), std::move(body_)};
    if (!answer.second) {
      step_ = 1;
      return {.result = {}, .next = std::chrono::milliseconds(0)};
    }
    // Mirrors of one release give the very same pair: it is checked and read once.
    ServerManifest* same = same_pair();
    Result<Manifest> manifest = fail("");
    if (same) {
      answer.pair = PairCheck::kSameAsAnother;
    } else {
      manifest = Manifest::verified(files_[0].copy().bytes, files_[1].copy().bytes, keys_);
      answer.pair = manifest                                         ? PairCheck::kVerified
                    : manifest.error().outer() == kSignatureMismatch ? PairCheck::kSignatureMismatch
                                                                     : PairCheck::kRefused;
    }
    answer.confirmed = files_[0].confirmed || files_[1].confirmed;
    answer.web_page = (!files_[0].confirmed && files_[0].page) || (!files_[1].confirmed && files_[1].page);
    switch (judge_manifest_answer(answer)) {
      case ManifestVerdict::kTakeSame:
        keep_copies();
        same_as_ = same;
        return {.result = {}};
      case ManifestVerdict::kTake:
        keep_copies();
        manifest_ = std::move(*manifest);
        return {.result = {}};
      case ManifestVerdict::kAskWhole:
        // A pair that fails with a copy in it may be a copy damaged on this disk: both files
        // are asked for whole, at once, and the copies written anew.
        log_failure("manifest from " + base_ + ": the copy kept here is not used", manifest.error());
        for (File& each : files_) each.held.reset();
        fresh_ = true;
        step_ = 0;
        return {.result = {}, .next = std::chrono::milliseconds(0)};
      case ManifestVerdict::kAskAfterPause:
        // Asked again whole, not against the copies: the new signature may be the one kept.
        asked_again_ = fresh_ = true;
        step_ = 0;
        log_failure("manifest from " + base_ + " asked for again in a moment", manifest.error());
        return {.result = {}, .next = pause_};
      case ManifestVerdict::kRefuseWebPage:
        return {.result = fail(std::move(manifest.error()).caused(Cause::kWebPage))};
      case ManifestVerdict::kRefuse:
      default:
        return {.result = fail(std::move(manifest.error()))};
    }
  }

  std::uint64_t done() const override { return spilled_ + body_.size(); }
  std::optional<size_t> server() const override { return server_; }
  void abandon() override { spill_.reset(); }

  // The verified manifest, or another server's when this one gave the very same pair.
  std::optional<Manifest>& manifest() { return same_as_ ? same_as_->manifest_ : manifest_; }
  const std::string& text() const { return files_[0].copy().bytes; }
  const std::string& signature() const { return files_[1].copy().bytes; }
  // The other servers' tasks, which one that gives the very same pair may take its manifest from.
  void siblings(std::vector<ServerManifest>& all) { siblings_ = &all; }
  // The manifest's bytes and its signature, taken out.
  std::string take_text() { return take(files_[0]); }
  std::string take_signature() { return take(files_[1]); }

 private:
  struct File {
    std::string_view name;
    std::uint64_t limit;
    std::optional<std::uint64_t> size;  // the one size the file may have
    fs::path kept{};
    bool read = false;           // the kept copy was looked for
    std::optional<Copy> held{};  // the kept copy
    Copy got{};                  // what the server gave
    bool confirmed = false;      // the server answered that the kept copy is still its own
    bool page = false;           // what the server gave is a web page (web_page)

    // The manifest file as the server has it: the kept copy is not copied when confirmed.
    const Copy& copy() const { return confirmed ? *held : got; }
  };

  static std::string take(File& f) { return std::move(f.confirmed ? f.held->bytes : f.got.bytes); }

  size_t server_;
  std::string base_;
  std::span<const PublicKey> keys_;
  std::chrono::milliseconds pause_;
  File files_[2] = {{kManifestFile, kManifestLimit, std::nullopt},
                    {kSignatureFile, kSignatureLimit, kSignatureSize}};
  size_t step_ = 0;
  bool fresh_ = false;        // asking without the kept copies
  bool asked_again_ = false;  // after a signature that did not match
  std::string body_, validator_;
  std::optional<Manifest> manifest_;
  std::vector<ServerManifest>* siblings_ = nullptr;
  ServerManifest* same_as_ = nullptr;
  fs::path kept_;

  // Another server's task that gave the very same pair and verified it, if any.
  ServerManifest* same_pair() {
    if (!siblings_) return nullptr;
    for (ServerManifest& other : *siblings_)
      if (&other != this && !other.same_as_ && other.manifest_ && other.signature() == signature() &&
          other.text() == text())
        return &other;
    return nullptr;
  }

  // Keeps what the server gave that differs from the copies kept.
  void keep_copies() {
    for (File& each : files_)
      if (!each.kept.empty() && !each.confirmed &&
          !(each.held && each.held->validator == each.got.validator && each.held->bytes == each.got.bytes))
        keep_copy(each.kept, each.got);
  }
  std::optional<UnnamedFile> spill_;
  std::uint64_t spilled_ = 0;

  Result<> start_spill(std::string_view name) {
    auto file = create_unnamed(kept_ / "manifest");
    if (!file) return fail(std::move(file.error()).context(std::string(name)));
    spill_ = std::move(*file);
    if (auto written = write_all(spill_->writer.get(), body_); !written)
      return fail(std::move(written.error()).context(std::string(name)));
    spilled_ = body_.size();
    std::string().swap(body_);
    return {};
  }

  // The spilled body back in memory, at its size.
  Result<> read_spill() {
    std::string bytes(static_cast<size_t>(spilled_), '\0');
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::pread(spill_->reader.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return fail((n < 0 ? Error::os(errno) : Error("cut short")).context(std::string(files_[step_].name)));
      at += static_cast<size_t>(n);
    }
    body_ = std::move(bytes);
    spilled_ = 0;
    return {};
  }
};

// Hears of each server's manifest: a good one starts the grace the others have.
class Choosing final : public Watcher {
 public:
  Choosing(std::vector<ServerManifest>& asked, std::optional<std::uint64_t> installed, const Timing& timing,
           Watcher* offline)
      : asked_(asked),
        installed_(installed),
        grace_(timing.manifest_grace),
        offline_(offline),
        errors_(asked.size()) {}

  void finished(size_t i) override {
    if (!check_serial(*asked_[i].manifest(), installed_)) return;
    if (!first_good_) first_good_ = Clock::now();
  }
  void failed(size_t i, const Error& error) override { errors_[i] = error; }
  void retrying(size_t i, const Error& error, Failure failure) override {
    tries_[i] = std::string(failure_reason(failure, 0, false)) + ": " + error.text();
  }
  void offline(std::chrono::milliseconds waited) override {
    if (offline_) offline_->offline(waited);
  }
  void online() override {
    if (offline_) offline_->online();
  }
  // A server that is waiting to try again after a failure is not waited for.
  bool enough(size_t busy) override {
    return first_good_ && (busy == 0 || Clock::now() - *first_good_ >= grace_);
  }

  std::vector<std::optional<Error>>& errors() { return errors_; }
  // How the last try of a server that was still trying failed, in the log's words.
  const std::optional<std::string>& last_try(size_t i) const { return tries_[i]; }

 private:
  std::vector<ServerManifest>& asked_;
  std::optional<std::uint64_t> installed_;
  std::chrono::milliseconds grace_;
  Watcher* offline_;
  std::optional<Clock::time_point> first_good_;
  std::vector<std::optional<Error>> errors_;
  std::vector<std::optional<std::string>> tries_ = std::vector<std::optional<std::string>>(errors_.size());
};

}  // namespace

Result<ReleaseChoice> choose_release(Http& http, const ServerList& list, const Timing& timing,
                                     std::span<const PublicKey> keys, std::optional<std::uint64_t> installed,
                                     const fs::path& kept, Watcher* offline) {
  std::vector<std::string> bases;
  std::vector<ServerManifest> asked;
  asked.reserve(list.size());
  for (size_t s = 0; s < list.size(); ++s) {
    bases.push_back(list.base(s));
    asked.emplace_back(s, list.base(s), keys, kept, timing);
  }
  for (auto& each : asked) each.siblings(asked);
  // Failures here say nothing of a server's files: the counts start afresh for them.
  ServerList servers(bases);
  std::vector<Task*> tasks;
  for (auto& each : asked) tasks.push_back(&each);
  Choosing choosing(asked, installed, timing, offline);
  (void)run_tasks(
      http, servers, timing, tasks,
      {.most = tasks.size(), .first_failure_ends = false, .waits_for_network = offline != nullptr}, choosing);

  std::vector<ManifestOffer> offers(asked.size());
  for (size_t s = 0; s < asked.size(); ++s)
    if (auto& manifest = asked[s].manifest())
      offers[s] = {.verified = true, .serial = manifest->serial, .text = asked[s].text()};
  ReleasePick pick = pick_release(offers, installed);
  std::optional<size_t> chosen = pick.chosen;
  std::vector<std::optional<Error>>& errors = choosing.errors();
  for (size_t s = 0; s < asked.size(); ++s)
    if (pick.refused[s]) errors[s] = std::move(pick.refused[s]);

  std::string others;
  for (size_t s = 0; s < asked.size(); ++s) {
    if (chosen && s == *chosen) continue;
    others += "; " + bases[s] + ": ";
    if (pick.standing[s] != OfferStanding::kNone && pick.standing[s] != OfferStanding::kRefused)
      others += "serial " + serial_text(asked[s].manifest()->serial);
    else if (errors[s]) others += errors[s]->text();
    else if (auto tried = choosing.last_try(s)) others += "passed over, " + *tried;
    else others += "passed over, no manifest in time";
  }
  if (!chosen) {
    log_line("manifest: none taken" + others);
    if (!pick.every_server) return fail(std::move(*errors[0]));
    std::string each;
    for (size_t s = 0; s < asked.size(); ++s)
      each += (each.empty() ? "" : "; ") + bases[s] + ": " +
              (errors[s] ? errors[s]->text() : std::string("no manifest in time"));
    Error every("every update server failed: " + each);
    for (size_t s = 0; s < asked.size(); ++s) every.gather(errors[s] ? *errors[s] : Error(""));
    return fail(std::move(every));
  }

  std::vector<bool> serving;
  for (size_t s = 0; s < asked.size(); ++s)
    serving.push_back(pick.standing[s] == OfferStanding::kChosen ||
                      pick.standing[s] == OfferStanding::kServing);
  // The most preferred server's manifest is taken while it answers; the log names both.
  for (size_t s = 0; s < asked.size(); ++s) {
    if (pick.standing[s] != OfferStanding::kForked) continue;
    log_line("update servers " + bases[*chosen] + " and " + bases[s] +
             " give different manifests under serial " + serial_text(asked[s].manifest()->serial) + ": " +
             text_digest(asked[*chosen].text()) + " and " + text_digest(asked[s].text()) +
             "; the first one's is taken");
  }
  ReleaseChoice choice{.manifest = std::move(*asked[*chosen].manifest()),
                       .server = *chosen,
                       .serving = std::move(serving),
                       .text = asked[*chosen].take_text(),
                       .signature = asked[*chosen].take_signature()};
  log_line("manifest from " + bases[*chosen] + ": serial " + serial_text(choice.manifest.serial) + ", " +
           std::to_string(choice.manifest.files.size()) + " files" + others);
  return choice;
}

}  // namespace update
