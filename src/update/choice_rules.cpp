/*
 * Turns a server's answer into a verdict, then ranks what the servers offered. The first function
 * tests its conditions in order and the first match decides; it keeps no state, so flags such as
 * `paused` must come from the caller. The second makes two passes, since an offer can only be
 * labelled against the winner once all are compared.
 */
#include "update/choice_rules.h"

#include "update/installed_serial.h"

namespace update {

ManifestVerdict judge_manifest_answer(const ManifestAnswer& answer) {
  if (answer.failed) return ManifestVerdict::kFailed;
  // A 304 to a request that carried no validator vouches for no copy the server never saw.
  if (answer.not_modified && (!answer.kept_copy || answer.whole)) return ManifestVerdict::kUnasked304;
  if (!answer.second) return ManifestVerdict::kNextFile;
  switch (answer.pair) {
    case PairCheck::kUnchecked:
      return ManifestVerdict::kCheckPair;
    case PairCheck::kSameAsAnother:
      return ManifestVerdict::kTakeSame;
    case PairCheck::kVerified:
      return ManifestVerdict::kTake;
    case PairCheck::kSignatureMismatch:
    case PairCheck::kRefused:
      break;
  }
  // The server vouched only that its files are the copies kept here.
  if (answer.confirmed) return ManifestVerdict::kAskWhole;
  // `paused` limits this to one repeat: a pair that still mismatches afterwards is refused.
  if (answer.pair == PairCheck::kSignatureMismatch && !answer.paused) return ManifestVerdict::kAskAfterPause;
  return answer.web_page ? ManifestVerdict::kRefuseWebPage : ManifestVerdict::kRefuse;
}

// Serials compare as optionals: an offer without one ranks below any with one, even serial 0.
ReleasePick pick_release(std::span<const ManifestOffer> offers, std::optional<std::uint64_t> installed) {
  ReleasePick pick;
  pick.standing.assign(offers.size(), OfferStanding::kNone);
  pick.refused.resize(offers.size());
  for (size_t s = 0; s < offers.size(); ++s) {
    if (!offers[s].verified) continue;
    if (auto current = check_serial(offers[s].serial, installed); !current) {
      pick.standing[s] = OfferStanding::kRefused;
      pick.refused[s] = std::move(current.error());
      continue;
    }
    // Strictly newer only: on a tie the more preferred server, asked first, keeps it.
    if (!pick.chosen || offers[s].serial > offers[*pick.chosen].serial) pick.chosen = s;
  }
  if (!pick.chosen) {
    // Every verified offer was refused above, so all verified means all older. One refused and one
    // failed server set `every_server`; two refused, or a lone server, do not.
    bool all_older = true;
    for (const auto& offer : offers) all_older = all_older && offer.verified;
    pick.every_server = offers.size() > 1 && !all_older;
    return pick;
  }
  const ManifestOffer& taken = offers[*pick.chosen];
  pick.standing[*pick.chosen] = OfferStanding::kChosen;
  for (size_t s = 0; s < offers.size(); ++s) {
    if (s == *pick.chosen || !offers[s].verified || pick.standing[s] == OfferStanding::kRefused) continue;
    // Text is compared before serial: with serial 7 taken, identical text is kServing, different
    // text under 7 is kForked, and serial 6 is kOtherSerial.
    if (offers[s].text == taken.text) pick.standing[s] = OfferStanding::kServing;
    else if (offers[s].serial == taken.serial) pick.standing[s] = OfferStanding::kForked;
    else pick.standing[s] = OfferStanding::kOtherSerial;
  }
  return pick;
}

}  // namespace update
