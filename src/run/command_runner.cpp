#include "run/command_runner.hpp"

#include "router/request_body.hpp"
#include "router/work_budget.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrum {

WorkQueue::WorkQueue(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkQueue::~WorkQueue() { join(); }

void WorkQueue::join() {
  shut_down();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool WorkQueue::post(std::function<void()> job, FairQueue<std::function<void()>>::Sender sender) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push(sender, std::move(job));
  }
  ready_.notify_one();
  return true;
}

void WorkQueue::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

void WorkQueue::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = jobs_.pop();
    }
    // The last resort of every server and command thread: a job's fault is
    // logged and the thread serves on.
    try {
      job();
    } catch (const std::exception& e) {
      std::cerr << "kestrum: a worker job failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "kestrum: a worker job failed" << std::endl;
    }
  }
}

namespace {

// A body fault answers, never kills the process.
Reply run_guarded(const Command& command, const RequestArgs& args, EventSink& events, RunControl& run) {
  CommandContext context{events, run};
  try {
    return run_command(command, args, context);
  } catch (const WorkLimitReached& e) {
    return reject(work_limit_message(command, e.limit()));
  } catch (const RunStopped&) {
    return reject("command '" + command.name + "' was stopped before it finished");
  } catch (const std::exception& e) {
    return reject(e.what());
  } catch (...) {
    return reject("command '" + command.name + "' failed");
  }
}

// The control of one request's run, listed among the runner's runs from the
// request until its answer.
struct ListedRun {
  ListedRun(LiveRuns& runs, double limit, StopGroup group) : control(limit, group), listing(runs, control) {}
  RunControl control;
  LiveRuns::Listing listing;
};

}  // namespace

void Requester::leave() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  for (RunControl* run : runs_) run->request_stop();
}

bool Requester::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void Requester::attach(RunControl& run) {
  std::lock_guard lock(mutex_);
  if (gone_) run.request_stop();
  runs_.push_back(&run);
}

void Requester::detach(RunControl& run) {
  std::lock_guard lock(mutex_);
  std::erase(runs_, &run);
}

CommandRunner::CommandRunner(EventSink& events, CommandLookup lookup, std::size_t task_threads)
    : events_(events), lookup_(std::move(lookup)), command_thread_(1), file_thread_(1), task_pool_(task_threads) {}

CommandRunner::~CommandRunner() { shut_down(); }

void CommandRunner::shut_down() {
  closing_ = true;
  live_runs_.stop_all();
  command_thread_.shut_down();
  file_thread_.shut_down();
  task_pool_.shut_down();
}

void CommandRunner::join() {
  shut_down();
  command_thread_.join();
  file_thread_.join();
  task_pool_.join();
}

bool CommandRunner::finish_for_exit(std::chrono::steady_clock::time_point deadline) {
  closing_ = true;
  live_runs_.stop_all();
  // An arrival is counted as held before it is let go: none falls between.
  return arriving_.wait_for_none(deadline) && held_.wait_for_none(deadline);
}

namespace {

Reply not_run_at_exit(const Command& command) {
  return reject("command '" + command.name + "' was not run: the program is closing");
}

Reply not_run_for_nobody(const Command& command) {
  return reject("command '" + command.name + "' was not run: its requester has gone");
}

Reply not_run_for_busy(const Command& command) {
  return reject("command '" + command.name +
                "' was not run: the program is busy (every thread for long runs is taken and too many requests "
                "wait for one); send it again when a run has ended");
}

}  // namespace

struct CommandRunner::SharedRun {
  SharedRunKey key;
  const RunControl* run;
  std::vector<std::function<void(Reply)>> repeats;
};

bool CommandRunner::join_shared_run(const SharedRunKey& key, std::function<void(Reply)>& done) {
  std::lock_guard lock(shared_runs_mutex_);
  const auto it = shared_runs_.find(key);
  if (it == shared_runs_.end() || it->second->run->stop_requested()) return false;
  it->second->repeats.push_back(std::move(done));
  return true;
}

std::shared_ptr<CommandRunner::SharedRun> CommandRunner::share_run(const SharedRunKey& key, const RunControl& run) {
  auto shared = std::make_shared<SharedRun>(SharedRun{key, &run, {}});
  std::lock_guard lock(shared_runs_mutex_);
  shared_runs_[key] = shared;
  return shared;
}

std::vector<std::function<void(Reply)>> CommandRunner::unshare(const std::shared_ptr<SharedRun>& run) {
  if (!run) return {};
  std::lock_guard lock(shared_runs_mutex_);
  const auto it = shared_runs_.find(run->key);
  if (it != shared_runs_.end() && it->second == run) shared_runs_.erase(it);
  return std::move(run->repeats);
}

namespace {

// A stop command's arguments are read at once, on the thread that hands it
// in, when they are this short; longer ones go to the command thread.
constexpr std::size_t kAtOnceText = 4096;

}  // namespace

// Reads a request's arguments and runs it, where it runs: refused without
// running when the program closes or its requester has gone (but a save),
// on bad arguments, past its work budget, or when the server has no room for
// its answer.
Reply CommandRunner::bind_and_run(const Command& command, ArgumentText& text, const Requester* requester,
                                  EventSink& events, RunControl& run, RequestRoom* room) {
  if (!command.always_completes) {
    if (closing_) return not_run_at_exit(command);
    if (requester != nullptr && requester->gone()) return not_run_for_nobody(command);
  }
  // From here on the request is the server's work, its reading included.
  struct Running {
    RequestRoom* room;
    explicit Running(RequestRoom* room) : room(room) {
      if (room != nullptr) room->running(true);
    }
    ~Running() {
      if (room != nullptr) room->running(false);
    }
  } running(room);
  BodyFault fault = BodyFault::none;
  std::optional<RequestArgs> args = read_arguments(command, text.view(), &fault);
  ArgumentText().text.swap(text.text);  // read: only its arguments stay
  if (room != nullptr) room->arguments_read(args ? arguments_bytes(*args) : 0);
  if (!args) return reject("invalid args for command '" + command.name + "': " + std::string(body_fault_text(fault)));
  if (auto refusal = over_work_budget(command, *args)) return reject(std::move(*refusal));
  if (room != nullptr && !command.always_completes && !room->room_for_answer()) return reject(room->busy_text());
  if (log_commands_) std::cerr << "kestrum: command " + command.name + "\n" << std::flush;
  return run_guarded(command, *args, events, run);
}

void CommandRunner::submit(std::string_view name, ArgumentText text, std::function<void(Reply)> done,
                           std::shared_ptr<Requester> requester, std::shared_ptr<EventSink> events,
                           std::shared_ptr<RequestRoom> room) {
  // Memory is given back once no request has run for a while.
  auto busy = std::make_shared<IdleTrimmer::Busy>(trimmer_);
  const Command* command = lookup_(name);
  if (command == nullptr) {
    done(reject(command_not_found_message(name)));
    return;
  }
  // A save read before the exit still runs: the queue refuses it once shut down.
  if (closing_ && !command->always_completes) {
    done(not_run_at_exit(*command));
    return;
  }
  // A stop reaches the runs it stops as it arrives, whatever waits ahead of it.
  if (command->stops) live_runs_.stop(*command->stops);
  EventSink& sink = events ? *events : events_;
  if (command->runs == Runs::at_once && text.view().size() <= kAtOnceText) {
    RunControl run;
    done(bind_and_run(*command, text, nullptr, sink, run, room.get()));
    return;
  }
  // A page's repeat of a long analysis it is still waiting for gets that
  // one's answer.
  std::optional<SharedRunKey> shared_key;
  if (command->runs == Runs::task && command->repeat_shares_answer && requester) {
    shared_key = SharedRunKey{requester.get(), command, std::string(text.view())};
    if (join_shared_run(*shared_key, done)) return;
  }
  auto run = std::make_shared<ListedRun>(live_runs_, work_limit(command->runs), command->stopped_by);
  if (requester) requester->attach(run->control);
  auto argument_text = std::make_shared<ArgumentText>(std::move(text));
  if (command->runs != Runs::task) {
    // A save runs even when its requester has left or the program stops: one
    // sent just before the page closes must still happen (it never reads its
    // stop). Other commands whose requester has gone by their turn are
    // answered without running (nobody reads the answer); a computation ends
    // early when its requester goes while it runs.
    WorkQueue& queue = command->runs == Runs::file_thread ? file_thread_ : command_thread_;
    // Counted before it is queued: its answer is never counted off first.
    auto held = std::make_shared<Outstanding::Token>(held_);
    const bool posted = queue.post([command, argument_text, done, requester, busy, events, run, room, held, this] {
      Reply reply = bind_and_run(*command, *argument_text, requester.get(), events ? *events : events_, run->control,
                                 room.get());
      if (requester) requester->detach(run->control);
      done(std::move(reply));
      held->release();
    }, requester.get());
    if (!posted) {
      if (requester) requester->detach(run->control);
      done(not_run_at_exit(*command));
    }
    return;
  }
  // Both the binding and the computation of a task command happen on the pool.
  const auto shared = shared_key ? share_run(*shared_key, run->control) : nullptr;
  auto answer = [this, done, shared](Reply reply) {
    std::vector<std::function<void(Reply)>> answers = unshare(shared);
    answers.insert(answers.begin(), done);  // the first request first
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) answers[i](reply);
    answers.back()(std::move(reply));
  };
  const TaskPool::Posted posted = task_pool_.post(
      run->control,
      [command, argument_text, answer, requester, busy, events, run, room, this] {
        Reply reply = bind_and_run(*command, *argument_text, requester.get(), events ? *events : events_,
                                   run->control, room.get());
        if (requester) requester->detach(run->control);
        answer(std::move(reply));
      },
      requester.get());
  if (posted != TaskPool::Posted::taken) {
    if (requester) requester->detach(run->control);
    answer(posted == TaskPool::Posted::busy ? not_run_for_busy(*command) : not_run_at_exit(*command));
  }
}

}  // namespace kestrum
