// Transfers side by side: tasks that each bring one thing from the update servers over as many
// tries as the retry policy allows, run on the calling thread, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "update/http.h"
#include "update/limits.h"
#include "update/server_list.h"
#include "update/timing.h"

namespace update {

// How one try of a task ended, as the task judges it.
struct Ended {
  Result<> result;
  bool transient = false;  // a failure that may pass: tried again after a pause, while tries are left
  bool again = false;      // start over at once from the first byte (a try of its own, once)
  bool local = false;      // this machine failed (its disk, its memory): no server does better
  bool broken = false;     // the server lacks what the release lists, or gave damaged bytes of it
  std::chrono::seconds retry_after{0};
  // Not a failure: the task has more to ask of the same server, after this pause (0: at once),
  // with tries of its own.
  std::optional<std::chrono::milliseconds> next{};
};

// One thing to bring: a file, a patch, the manifest. Its calls come on the thread that runs the
// transfers, one try after another: `begin`, the body's pieces, `end`.
class Task {
 public:
  virtual ~Task() = default;
  // Readies a try: the request to send, or how the try ended without one (bytes kept from an
  // earlier run made the whole file, or the part file could not be made).
  virtual std::variant<Request, Ended> begin() = 0;
  // A piece of the answer's body; an error stops the try.
  virtual Result<> body(const Reply& reply, std::string_view piece) = 0;
  // The try ended so; the task tidies what the try left and judges it.
  virtual Ended end(Exchange exchange) = 0;
  // The task ends unfinished, because another one failed: it removes what it wrote and keeps
  // what a later run can use.
  virtual void abandon() {}
  // Bytes done so far, for the player: decoded for a file, received for a patch.
  virtual std::uint64_t done() const = 0;
  // Bytes of the file it has still to bring, as far as it can tell: 0 when it cannot.
  virtual std::uint64_t left() const { return 0; }
  // What to bring instead once this task failed for good (a patch's whole file), or nothing.
  virtual std::unique_ptr<Task> fallback() { return nullptr; }
  // What the log tells of it: the file it brings and how ("models/a.dff, whole"; empty for what
  // is not a file of the game directory), and its bytes so far.
  virtual std::string what() const { return {}; }
  struct Account {
    std::uint64_t wire = 0;     // body bytes received, over all tries
    std::uint64_t decoded = 0;  // bytes of the file made from them
    std::uint64_t from = 0;     // where the last try's answer began in the compressed file
  };
  virtual Account account() const { return {}; }
  // The one update server the task may be asked of (that server's manifest), or none: any
  // server that serves the release.
  virtual std::optional<size_t> server() const { return std::nullopt; }
  // Whether what it asks for is named by its content: any server that has the name has the
  // same bytes, whatever release it serves.
  virtual bool by_content() const { return false; }
  // The most memory its decoding may hold during a try, whatever the server sends: 0 for a task
  // that decodes nothing as it goes.
  virtual std::uint64_t memory() const { return 0; }
  // Tasks that name the same group share one decoder (the ranges of one file): its memory is
  // counted once, while any of them is under way.
  virtual const void* group() const { return nullptr; }
  // Its try goes to the update server at `base`.
  virtual void asked_of(std::string_view /*base*/) {}
};

// What the transfers tell, on their thread, as they go.
class Watcher {
 public:
  // Task `i` sends its first request.
  virtual void started(size_t) {}
  // Task `i` failed and its fallback takes its place.
  virtual void fell_back(size_t) {}
  // Task `i` failed at one server and is asked of the update server `server` now.
  virtual void moved(size_t, size_t /*server*/) {}
  // Task `i` is done.
  virtual void finished(size_t) {}
  // Task `i`, under way, has done this many bytes (Task::done).
  virtual void progress(size_t, std::uint64_t) {}
  // After the progress of every task under way: now and then, at least every kTick (timing.h).
  virtual void tick() {}
  // Task `i` failed for good, in a run that goes on without it (RunRules::first_failure_ends).
  virtual void failed(size_t, const Error&) {}
  // Task `i` failed for good; `status` is the HTTP status of its last answer (0: none).
  virtual void gave_up(size_t, long /*status*/) {}
  // A try of task `i` failed so, and another is made after a pause.
  virtual void retrying(size_t, const Error&, Failure) {}
  // The run waits for the network (retry.h, network_pause), and has waited this long: told at
  // each tick while it does.
  virtual void offline(std::chrono::milliseconds /*waited*/) {}
  // The wait for the network is over: an answer came (or, in a run that goes on past a failure,
  // every task that waited gave up).
  virtual void online() {}
  // Asked after each tick, with the number of tasks busy (under way, or pausing before their
  // next step; not those waiting out a pause after a failure): true ends the run at once as a
  // success, the tasks not done abandoned.
  virtual bool enough(size_t /*busy*/) { return false; }

 protected:
  ~Watcher() = default;
};

// Whether a task whose decoder needs `need` bytes may start beside tasks whose decoders hold
// `held`, within `limit`: one that needs none, or that would run alone, always may.
bool decoder_fits(std::uint64_t need, std::uint64_t held, std::uint64_t limit);

// How many of the tasks whose decoders need `memories`, in the order a run starts them, are under
// way together when it starts: at most `most`, each as decoder_fits lets it start beside those
// before it (one that does not fit waits, and those after it). The room check counts on these.
size_t under_way_together(std::span<const std::uint64_t> memories, size_t most,
                          std::uint64_t limit = kDecodersMemory);

struct RunRules {
  // Tasks whose request is under way at once, over all servers, and at most Http::room at each;
  // one that waits out a pause holds no place. 1 brings one after the other.
  size_t most = 1;
  // The first task that fails for good ends the run with its error, the others stopped and
  // abandoned; otherwise each failure is told to the watcher and the run goes on.
  bool first_failure_ends = true;
  // What the decoders of the tasks under way may hold together (Task::memory).
  std::uint64_t memory = kDecodersMemory;
  // A task that every server failed for good because the network is gone is tried again as the
  // network comes back, for `Timing::network_wait` in all (network_pause); meanwhile no task
  // begins, and those that wait begin again together as soon as any answer comes.
  bool waits_for_network = false;
};

// Makes task `i` when its turn comes: a task exists only while it is under way.
using MakeTask = std::function<std::unique_ptr<Task>(size_t)>;

// Runs `count` tasks side by side, starting them in order of their index (a task that falls back
// keeps its place; one that does not fit in the room or memory left waits, and those after it).
//
// Where several servers serve the release, every one of them takes tasks at once: each task goes
// to the server that gives it most, by the rate each has shown in this run and the transfers it
// has under way, within its room (Http::room). A server whose transfers bring less than a quarter
// of the best server's rate for `Timing::slow_window` is left out as slow: its transfers go on at
// the best server from the bytes already had, and it takes no more. A task pinned to a server
// (Task::server) goes there alone.
//
// A failure that may pass is tried again at the same server after the retry policy's pause,
// without holding up the others; a task that fails for good at one server falls back where it
// can (a patch to its whole file), else is asked of the next server (ServerList::next). A task
// that every server failed has failed for good: with several servers its error names each
// server's last failure. With several servers the log tells what each gave, and why one was
// left out. Where the rules let it wait for the network, a task that every server failed so
// while the network was gone is not failed: it is tried again, from the bytes it has, after the
// pauses of network_pause, and fails with its last error only once the wait is over.
Result<> run_tasks(Http& http, ServerList& servers, const Timing& timing, size_t count, const MakeTask& make,
                   const RunRules& rules, Watcher& watcher);
// The same for tasks that the caller holds.
Result<> run_tasks(Http& http, ServerList& servers, const Timing& timing, const std::vector<Task*>& tasks,
                   const RunRules& rules, Watcher& watcher);

}  // namespace update
