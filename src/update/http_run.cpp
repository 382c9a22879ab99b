// Http's calls and the loop that drives them: the multi handle moves every exchange on, tells the
// recipients of those that ended, ends them all when together they stalled, and holds them while
// the player pauses or the speed limit says so.
#include <curl/curl.h>

#include <algorithm>

#include "update/http.h"
#include "update/http_engine.h"

namespace update {

void Http::State::retire(std::list<Running>::iterator r) {
  CURL* c = r->handle.get();
  if (r->added) curl_multi_remove_handle(multi.get(), c);
  // A held handle is let go for its next exchange; a piece libcurl kept for this one is
  // dropped, as the exchange is over.
  r->over = true;
  if (r->held) curl_easy_pause(c, CURLPAUSE_CONT);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  idle.push_back(std::move(r->handle));
  running.erase(r);
}

bool Http::State::finish_ended() {
  bool any = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto r = std::find_if(running.begin(), running.end(),
                          [&](const Running& each) { return each.handle.get() == msg->easy_handle; });
    if (r == running.end()) continue;
    CURLcode rc = msg->data.result;
    if (rc != CURLE_OK && try_next_way(*r, rc)) continue;
    Exchange e = outcome(*r, rc);
    Recipient* recipient = r->recipient;
    retire(r);
    recipient->ended(std::move(e));
    any = true;
  }
  return any;
}

void Http::State::end_stalled() {
  while (!running.empty()) {
    Recipient* recipient = running.front().recipient;
    std::string path = running.front().path;
    long status = 0;
    curl_easy_getinfo(running.front().handle.get(), CURLINFO_RESPONSE_CODE, &status);
    retire(running.begin());
    recipient->ended(Exchange{.result = fail(Error(stall.message()).context(path)),
                              .failure = Failure::kStalled,
                              .status = status});
  }
}

Http::Http(std::string_view extra_roots, const Timing& timing, ProxyLookup proxies)
    : state_(std::make_unique<State>(extra_roots, timing, std::move(proxies))) {}

Http::~Http() {
  while (!state_->running.empty()) state_->retire(state_->running.begin());
}

void Http::cancel(Recipient& recipient) {
  State& s = *state_;
  auto r = std::find_if(s.running.begin(), s.running.end(),
                        [&](const State::Running& each) { return each.recipient == &recipient; });
  if (r != s.running.end()) s.retire(r);
}

void Http::run(std::chrono::milliseconds wait) {
  State& s = *state_;
  if (s.follow_pause()) {
    // Nothing moves while paused; libcurl still answers what the connections need.
    curl_multi_poll(s.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    int still = 0;
    curl_multi_perform(s.multi.get(), &still);
    s.finish_ended();
    return;
  }
  wait = s.follow_limit(wait);
  int still = 0;
  curl_multi_perform(s.multi.get(), &still);
  if (!s.finish_ended()) {
    curl_multi_poll(s.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(s.multi.get(), &still);
    s.finish_ended();
  }
  if (!s.running.empty() && s.stall.stalled(StallWatch::Clock::now())) s.end_stalled();
}

size_t Http::running() const { return state_->running.size(); }

void Http::control(const DownloadControl* control) { state_->bucket.control = control; }

bool Http::paused() const { return state_->bucket.paused(); }

bool Http::held() const { return state_->bucket.paused() || state_->bucket.limit() > 0; }

size_t Http::room(std::string_view base) const {
  return state_->multiplexing.contains(base) ? kMostStreams : static_cast<size_t>(kMostConnections);
}

// The player's pause and the speed limit, followed at every turn of the loop.
bool Http::State::follow_pause() {
  if (bucket.paused()) {
    for (Running& r : running)
      if (r.added && !r.held) {
        curl_easy_pause(r.handle.get(), CURLPAUSE_ALL);
        r.held = true;
      }
    paused = true;
    return true;
  }
  if (!paused) return false;
  paused = false;
  for (Running& r : running) {
    if (!r.added) r.added = curl_multi_add_handle(multi.get(), r.handle.get()) == CURLM_OK;
  }
  // The pause was no stall: the watch begins again.
  if (!running.empty()) stall.begin(StallWatch::Clock::now());
  return false;
}

std::chrono::milliseconds Http::State::follow_limit(std::chrono::milliseconds wait) {
  bucket.fill(http_internal::Bucket::Clock::now());
  stall.floor(http_internal::held_stall_floor(bucket.limit(), timing));
  if (bucket.bytes <= 0) return std::min(wait, bucket.until_filled());
  for (Running& r : running)
    if (r.held) {
      r.held = false;
      // libcurl may hand a kept piece over from here, which may hold the exchange again.
      curl_easy_pause(r.handle.get(), CURLPAUSE_CONT);
    }
  return wait;
}

}  // namespace update
