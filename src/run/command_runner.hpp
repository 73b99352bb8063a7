#pragma once
// Where commands run: ordinary commands one at a time on one command thread
// (never the GTK thread), requesters in turn and each one's in arrival order,
// so that one page's long queue never holds another's next request behind
// more than one of its own; file reads and saves likewise on a file thread of
// their own, so that a save never waits behind an analysis; the long commands
// on a small task pool, where they wait for a thread rather than stop
// another's run; the stops at once. Each request's arguments are read where
// it runs, never on the thread that hands it in (the server's), and a
// request whose estimated work exceeds its budget is refused before it
// computes anything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "router/command.hpp"
#include "router/request_body.hpp"
#include "run/fair_queue.hpp"
#include "run/idle_trim.hpp"
#include "run/outstanding.hpp"
#include "run/task_pool.hpp"

namespace kestrum {

// Runs jobs on `threads` worker threads: senders in turn, each sender's jobs
// in the order it posted them (see FairQueue).
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t threads);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False (and the job dropped) once shut down.
  bool post(std::function<void()> job, FairQueue<std::function<void()>>::Sender sender = nullptr);
  // Lets the workers go once the jobs in hand are done; later posts are dropped.
  void shut_down();
  // Shuts down and waits for the workers to end.
  void join();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  FairQueue<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Finds the command a name designates (the real table, or a test's own).
using CommandLookup = std::function<const Command*(std::string_view name)>;

// A request's argument text: a whole message and where its arguments begin
// in it (a socket message keeps its id and command name in front).
struct ArgumentText {
  ArgumentText() = default;
  ArgumentText(std::string whole, std::size_t from = 0) : text(std::move(whole)), from(from) {}
  ArgumentText(const char* whole) : text(whole) {}
  std::string_view view() const { return std::string_view(text).substr(std::min(from, text.size())); }
  std::string text;
  std::size_t from = 0;
};

// The memory a request holds in the server's bound, as the runner tells it
// how the request goes.
class RequestRoom {
 public:
  virtual ~RequestRoom() = default;
  // Its arguments are read and take `bytes`; its text is let go.
  virtual void arguments_read(std::size_t bytes) = 0;
  // It is being run (true), or its run has ended (false).
  virtual void running(bool now) = 0;
  // False when answers their peers have not taken fill the bound: a request
  // that may answer at length is then refused instead of run.
  virtual bool room_for_answer() const = 0;
  // The refusal of a request that found no room.
  virtual std::string busy_text() const = 0;
};

// Whoever sent requests: a command socket, or one HTTP request. Once it has
// left, its requests not yet started are answered without running (but for
// the saves) and its running requests are asked to stop (a save still
// completes: it never reads its stop); nobody waits for their answers.
class Requester {
 public:
  void leave();
  bool gone() const;

 private:
  friend class CommandRunner;
  // Registers a run; stops it at once when already gone.
  void attach(RunControl& run);
  void detach(RunControl& run);

  mutable std::mutex mutex_;
  bool gone_ = false;
  std::vector<RunControl*> runs_;
};

class CommandRunner {
 public:
  explicit CommandRunner(EventSink& events, CommandLookup lookup = find_command,
                         std::size_t task_threads = kTaskThreads);

  // At most this many long commands run at once (see TaskPool).
  static constexpr std::size_t kTaskThreads = 8;

  // Writes "kestrum: command <name>" to stderr for every command run (names
  // from the table only; arguments never), for the window smoke test.
  void log_commands(bool on) { log_commands_ = on; }
  ~CommandRunner();

  // Routes one request of the page without waiting: `text` holds the
  // argument object as JSON (empty means {}), read and let go of where the
  // request runs. Requests of one requester submitted one after another run
  // in that order. `done` gets the reply on the thread that computed it, or
  // at once when the request is refused before it is queued. The request's
  // progress events go to `events` when given (on that same thread, before
  // `done`), else to the runner's sink. `room`, when given, is told how the
  // request goes, and may refuse it at its turn (see RequestRoom).
  void submit(std::string_view name, ArgumentText text, std::function<void(Reply)> done,
              std::shared_ptr<Requester> requester = nullptr, std::shared_ptr<EventSink> events = nullptr,
              std::shared_ptr<RequestRoom> room = nullptr);

  // Requests on their way in: a token counts one from its first byte until
  // the runner holds it (or it is answered), so that the exit waits for what
  // was read.
  Outstanding& arrivals() { return arriving_; }

  // Before the program exits: every request from now on is answered without
  // running ("... the program is closing"), as is every one the command and
  // file threads still hold, except the saves, which run in their order
  // (those still arriving too, until shut_down()); every run is asked to
  // stop. Waits until `deadline` for every arrival to be in hand and for the
  // threads to be done with what they hold; true when they were.
  bool finish_for_exit(std::chrono::steady_clock::time_point deadline);

  // Stops taking work and asks every run to stop; they are not waited for by
  // callers that exit.
  void shut_down();
  // Shuts down and waits for the command and file threads and the task pool
  // to end, and with them every answer still to be given.
  void join();

  // Long commands running now, and waiting for a thread.
  std::size_t running_tasks() const { return task_pool_.running(); }
  std::size_t waiting_tasks() const { return task_pool_.waiting(); }
  // Requests given to the command thread and not answered yet.
  std::size_t held() const { return held_.count(); }

  // Gives memory back once neither commands nor other requests have run for a while.
  IdleTrimmer& trimmer() { return trimmer_; }

 private:
  Reply bind_and_run(const Command& command, ArgumentText& text, const Requester* requester, EventSink& events,
                     RunControl& run, RequestRoom* room);

  EventSink& events_;
  CommandLookup lookup_;
  bool log_commands_ = false;
  std::atomic<bool> closing_{false};
  // Requests posted to the command and file threads and not yet answered.
  Outstanding held_;
  Outstanding arriving_;
  // The runs a repeat of their request may share, by requester, command and
  // arguments (see Command::repeat_shares_answer).
  struct SharedRun;
  struct SharedRunKey {
    const Requester* requester;
    const Command* command;
    std::string body;  // whole: a repeat shares only an answer to the very same arguments
    auto operator<=>(const SharedRunKey&) const = default;
  };
  // True when `done` was given to a run of the same request, not stopped, to
  // answer too.
  bool join_shared_run(const SharedRunKey& key, std::function<void(Reply)>& done);
  std::shared_ptr<SharedRun> share_run(const SharedRunKey& key, const RunControl& run);
  // Ends the sharing of `run`; the answers of its repeats, still to be given.
  std::vector<std::function<void(Reply)>> unshare(const std::shared_ptr<SharedRun>& run);

  std::mutex shared_runs_mutex_;
  std::map<SharedRunKey, std::shared_ptr<SharedRun>> shared_runs_;
  IdleTrimmer trimmer_;  // outlives the jobs, which hold it
  LiveRuns live_runs_;   // likewise
  WorkQueue command_thread_;
  WorkQueue file_thread_;
  TaskPool task_pool_;
};

}  // namespace kestrum
