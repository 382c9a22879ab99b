// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The rules of the release choice (release_choice.h) as functions of plain values: what one
// server's answer for its manifest files is worth, and which server's release a start takes.
// They read and write nothing; release_choice.cpp does the asking, the files and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"

namespace update {

// What the pair of a server's manifest and signature is worth, once both are in.
enum class PairCheck {
  kUnchecked,          // not looked at yet
  kSameAsAnother,      // another server gave the very same pair, and it was taken
  kVerified,           // a launcher key vouches for it
  kSignatureMismatch,  // no key vouches for it: its signature does not match (kSignatureMismatch)
  kRefused,            // refused for anything else (no key, a manifest that does not parse)
};

// One answer of a server to a request for one of its two manifest files, with what is known of
// the pair once the second is in.
struct ManifestAnswer {
  bool failed = false;        // the try failed (no answer, or one other than 200 and 304)
  bool not_modified = false;  // an answer 304
  bool kept_copy = false;     // a kept copy of the file could be read and used
  bool whole = false;         // asked for without the kept copies
  bool second = false;        // the answer is for the signature: both files are in
  PairCheck pair = PairCheck::kUnchecked;
  bool confirmed = false;  // a file of the pair is a kept copy that the server confirmed
  bool paused = false;     // the republish pause was taken for this pair already
  bool web_page = false;   // a file of the pair that the server gave (not confirmed) is a web page
};

enum class ManifestVerdict {
  kFailed,         // the try's failure goes to the retry policy as it is
  kUnasked304,     // refused: "an answer 304 to a request for the whole file"
  kNextFile,       // the manifest is in: the signature next, at once
  kCheckPair,      // both are in: look at the pair (ManifestAnswer::pair), and judge again
  kTakeSame,       // another server's very same pair: its manifest is taken, the copies kept
  kTake,           // verified: taken, and what differs from the kept copies kept
  kAskWhole,       // the kept copies are dropped, and both files asked for whole at once
  kAskAfterPause,  // both files asked for whole again after `Timing::republish_pause`
  kRefuse,         // refused with the keys' error
  kRefuseWebPage,  // refused with the keys' error, told as a web page (Cause::kWebPage)
};

// The verdict on `answer`. A 304 counts only for a request that carried a kept copy's
// validator. A pair that fails with a confirmed copy in it may be a copy damaged on this disk:
// it is asked for whole before anything else. A signature that does not match may be the old
// one beside a new manifest in the middle of a publish: the pair is asked for once more, after
// the pause.
ManifestVerdict judge_manifest_answer(const ManifestAnswer& answer);

// What one server gave when the servers were asked for their manifests.
struct ManifestOffer {
  bool verified = false;                  // a manifest a launcher key vouches for (false: none)
  std::optional<std::uint64_t> serial{};  // its serial
  std::string_view text{};                // its bytes
};

// How a server's offer stands once a release is chosen.
enum class OfferStanding {
  kChosen,       // its release is taken
  kServing,      // it gave the very manifest taken
  kForked,       // another manifest under the serial taken: a publisher's slip, or worse
  kOtherSerial,  // a manifest of another serial, not taken
  kRefused,      // a manifest that may not be installed over the installed release
  kNone,         // no manifest: it failed, or was passed over
};

struct ReleasePick {
  std::optional<size_t> chosen;               // the server whose release is taken
  std::vector<OfferStanding> standing;        // each server's
  std::vector<std::optional<Error>> refused;  // why each kRefused server's manifest was refused
  // With none chosen: refused with "every update server failed" and each server's failure,
  // rather than with the most preferred server's own error.
  bool every_server = false;
};

// The newest release among `offers` (by preference, the most preferred first) that is not older
// than `installed` (check_serial), the most preferred server's on a tie. When none: with one
// server, its error; with several, the most preferred one's refusal when every server offered an
// older release; else every server's failure.
ReleasePick pick_release(std::span<const ManifestOffer> offers, std::optional<std::uint64_t> installed);

}  // namespace update
