/*
 * Runs commands by name on worker threads and passes each reply to a callback. submit() looks the
 * command up and reads its arguments on the caller's thread, then posts a job to one of two
 * queues: a pool for task commands, a single thread for the others, which therefore run one at a
 * time in the order posted. invoke() is the blocking form, built on submit() with a promise.
 */
#include "shell/command_runner.hpp"

#include "router/request_body.hpp"

#include <functional>
#include <iostream>
#include <memory>

namespace kestrum {

WorkQueue::WorkQueue(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkQueue::~WorkQueue() {
  shut_down();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool WorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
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
      // Stopping alone does not end a worker: jobs queued before shut_down() are still run, and
      // the thread leaves once the queue is empty.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so other workers can take jobs and a job may post another. An
    // exception escaping here would end the process.
    job();
  }
}

CommandRunner::CommandRunner(EventSink& events, CommandLookup lookup, std::size_t task_threads)
    : events_(events), lookup_(std::move(lookup)), command_thread_(1), task_pool_(task_threads) {}

CommandRunner::~CommandRunner() { shut_down(); }

void CommandRunner::shut_down() {
  command_thread_.shut_down();
  task_pool_.shut_down();
}

Reply CommandRunner::invoke(std::string_view name, std::string_view body) {
  auto answer = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = answer->get_future();
  submit(name, body, [answer](Reply r) { answer->set_value(std::move(r)); });
  try {
    return reply.get();
  } catch (const std::future_error&) {  // dropped: the application is closing
    return reject("command '" + std::string(name) + "' was not answered");
  }
}

void CommandRunner::submit(std::string_view name, std::string_view body,
                           std::function<void(Reply)> done) {
  const Command* command = lookup_(name);
  if (command == nullptr) {
    // Refusals are answered on the caller's thread, before submit() returns.
    done(reject(command_not_found_message(name)));
    return;
  }
  BodyFault fault = BodyFault::none;
  // Shared, because std::function needs a job that can be copied; the copies use the same
  // arguments.
  auto args = std::make_shared<std::optional<RequestArgs>>(read_arguments(*command, body, &fault));
  if (!args->has_value()) {
    done(reject("invalid args for command '" + command->name + "': " +
                std::string(body_fault_text(fault))));
    return;
  }
  if (log_commands_) std::cerr << "kestrum: command " + command->name + "\n" << std::flush;
  auto job = [command, args, done, this] {
    CommandContext context{events_};
    Reply reply;
    try {
      reply = run_command(*command, **args, context);
    } catch (const std::exception& e) {
      reply = reject(e.what());  // a body fault answers, never kills the process
    } catch (...) {
      reply = reject("command '" + command->name + "' failed");
    }
    done(std::move(reply));
  };
  // Both the binding and the computation of a task command happen on the pool.
  (command->runs == Runs::task ? task_pool_ : command_thread_).post(std::move(job));
}

}  // namespace kestrum
