// The release choice's rules as tables: what a server's answer for its manifest files is worth,
// and which server's release a start takes.
#include "update/choice_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using update::judge_manifest_answer;
using update::ManifestAnswer;
using update::ManifestOffer;
using update::ManifestVerdict;
using update::OfferStanding;
using update::PairCheck;
using update::pick_release;

namespace {

// Each row sets only the fields its case is about and leaves the rest at their defaults; the row
// with none set is a manifest freshly given, which leads to kNextFile. Some rows set further
// fields on purpose to pin which rule wins: a failed try is kFailed even with a kept copy and as
// the second file.
TEST(ChoiceRules, EachAnswerForAManifestFileHasOneVerdict) {
  using P = PairCheck;
  using V = ManifestVerdict;
  const struct {
    const char* name;
    // For a mismatched second file the rows form a ladder: with `confirmed` it is kAskWhole,
    // without it kAskAfterPause, and once `paused` is set kRefuse, or kRefuseWebPage if `web_page`
    // is set too. `whole` alone does not skip the pause. kRefused climbs differently: unless a
    // copy was confirmed, it is refused at once, with no pause first.
    ManifestAnswer answer;
    ManifestVerdict verdict;
  } cases[] = {
      {"a try that failed", {.failed = true, .kept_copy = true, .second = true}, V::kFailed},
      {"a 304 with no kept copy", {.not_modified = true}, V::kUnasked304},
      {"a 304 to the signature asked for whole",
       {.not_modified = true, .kept_copy = true, .whole = true, .second = true},
       V::kUnasked304},
      {"the manifest confirmed", {.not_modified = true, .kept_copy = true}, V::kNextFile},
      {"the manifest given", {}, V::kNextFile},
      {"the manifest given though asked for whole", {.kept_copy = true, .whole = true}, V::kNextFile},
      {"the signature given, the pair not looked at", {.second = true}, V::kCheckPair},
      {"the signature confirmed, the pair not looked at",
       {.not_modified = true, .kept_copy = true, .second = true},
       V::kCheckPair},
      {"another server's very same pair", {.second = true, .pair = P::kSameAsAnother}, V::kTakeSame},
      {"a verified pair", {.second = true, .pair = P::kVerified}, V::kTake},
      {"a verified pair of confirmed copies",
       {.not_modified = true, .kept_copy = true, .second = true, .pair = P::kVerified, .confirmed = true},
       V::kTake},
      {"a mismatch with a confirmed copy in it",
       {.second = true, .pair = P::kSignatureMismatch, .confirmed = true},
       V::kAskWhole},
      {"a refusal with a confirmed copy in it, after the pause",
       {.second = true, .pair = P::kRefused, .confirmed = true, .paused = true},
       V::kAskWhole},
      {"a mismatch of what the server gave",
       {.second = true, .pair = P::kSignatureMismatch},
       V::kAskAfterPause},
      {"a mismatch asked for whole, the pause not taken",
       {.whole = true, .second = true, .pair = P::kSignatureMismatch},
       V::kAskAfterPause},
      {"a mismatch again after the pause",
       {.whole = true, .second = true, .pair = P::kSignatureMismatch, .paused = true},
       V::kRefuse},
      {"a pair refused for anything but its signature", {.second = true, .pair = P::kRefused}, V::kRefuse},
      {"a web page again after the pause",
       {.second = true, .pair = P::kSignatureMismatch, .paused = true, .web_page = true},
       V::kRefuseWebPage},
      {"a web page refused", {.second = true, .pair = P::kRefused, .web_page = true}, V::kRefuseWebPage},
  };
  // EXPECT rather than ASSERT, so a wrong row is reported by its name and the rows after it still
  // run.
  for (const auto& c : cases) EXPECT_EQ(judge_manifest_answer(c.answer), c.verdict) << c.name;
}

// A later offer has to be strictly newer to displace an earlier one. With serials 4, 5, 5 and
// nothing installed, index 1 is chosen, index 0 is kOtherSerial, and index 2 ties with the chosen
// one but has another text ("d", not "c"), so it is kForked.
TEST(ChoiceRules, TheNewestReleaseNotOlderThanTheInstalledOneThePreferredServersOnATie) {
  using S = OfferStanding;
  // Left at its defaults, an offer stands for a server that gave no usable manifest: its standing
  // is kNone, and it carries no refusal.
  const ManifestOffer none{};
  // The text decides only between kServing and kForked on a tie.
  auto offer = [](std::optional<std::uint64_t> serial, std::string_view text) {
    return ManifestOffer{.verified = true, .serial = serial, .text = text};
  };
  const struct {
    const char* name;
    std::vector<ManifestOffer> offers;
    // With 3 installed, serial 3 still passes, while 2 or no serial at all is refused. With
    // nothing installed, an offer without a serial is not refused but loses to serial 1.
    std::optional<std::uint64_t> installed;
    // An index into `offers`, empty when no offer can be taken.
    std::optional<size_t> chosen;
    std::vector<OfferStanding> standing;
    // True only where nothing is chosen, there are several offers and at least one of them failed.
    // A lone failure, or two offers both refused as older, leaves it false.
    bool every_server;
  } cases[] = {
      {"one server", {offer(3, "a")}, std::nullopt, 0, {S::kChosen}, false},
      {"the newer on the second", {offer(3, "a"), offer(4, "b")}, 3, 1, {S::kOtherSerial, S::kChosen}, false},
      {"the newer on the first", {offer(4, "b"), offer(3, "a")}, 3, 0, {S::kChosen, S::kOtherSerial}, false},
      {"a tie of one manifest", {offer(4, "b"), offer(4, "b")}, 3, 0, {S::kChosen, S::kServing}, false},
      {"a tie of two manifests: a fork",
       {offer(4, "b"), offer(4, "c")},
       3,
       0,
       {S::kChosen, S::kForked},
       false},
      {"a tie behind a newer one",
       {offer(4, "b"), offer(5, "c"), offer(5, "d")},
       std::nullopt,
       1,
       {S::kOtherSerial, S::kChosen, S::kForked},
       false},
      {"the same serial again", {offer(3, "a")}, 3, 0, {S::kChosen}, false},
      {"an older one on the first", {offer(2, "a"), offer(3, "b")}, 3, 1, {S::kRefused, S::kChosen}, false},
      {"no serial once one is installed",
       {offer(std::nullopt, "a"), offer(3, "b")},
       3,
       1,
       {S::kRefused, S::kChosen},
       false},
      {"no serial while none is installed: any serial is newer",
       {offer(std::nullopt, "a"), offer(1, "b")},
       std::nullopt,
       1,
       {S::kOtherSerial, S::kChosen},
       false},
      {"a failed first server", {none, offer(3, "a")}, std::nullopt, 1, {S::kNone, S::kChosen}, false},
      {"the one server failed", {none}, std::nullopt, std::nullopt, {S::kNone}, false},
      {"the one server's older", {offer(2, "a")}, 3, std::nullopt, {S::kRefused}, false},
      {"every server's older: the first one's refusal",
       {offer(2, "a"), offer(1, "b")},
       3,
       std::nullopt,
       {S::kRefused, S::kRefused},
       false},
      {"one older, one failed: every server's failure",
       {offer(2, "a"), none},
       3,
       std::nullopt,
       {S::kRefused, S::kNone},
       true},
      {"every server failed", {none, none}, std::nullopt, std::nullopt, {S::kNone, S::kNone}, true},
  };
  for (const auto& c : cases) {
    // The checks below do not print the row's name themselves; the trace adds it to each failure.
    SCOPED_TRACE(c.name);
    auto pick = pick_release(c.offers, c.installed);
    EXPECT_EQ(pick.chosen, c.chosen);
    EXPECT_EQ(pick.standing, c.standing);
    EXPECT_EQ(pick.every_server, c.every_server);
    // `refused` is read by the offer's index, so it needs an entry for each offer. A refusal stays
    // even when another server's release is chosen: with serials 2 and 3 against an installed 3,
    // index 0 keeps its refusal while index 1 is taken.
    for (size_t s = 0; s < c.offers.size(); ++s)
      EXPECT_EQ(pick.refused[s].has_value(), c.standing[s] == S::kRefused) << s;
  }
  // The refusal says why, in the words of the installed serial's rule.
  ManifestOffer older[] = {offer(2, "a")};
  // Serial 2 against 3 fills refused[0], which the dereference relies on; the text puts the
  // offered serial first, then the installed one.
  EXPECT_EQ(pick_release(older, 3).refused[0]->text(),
            "the manifest is older than the installed release (2 < 3)");
}

}  // namespace
