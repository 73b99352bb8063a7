#pragma once
// The control of one run: its stop, and the work it has done against its
// budget. The runner makes one for every request and hands it to the body,
// which hands it to every piece that can take long; each piece counts its work
// as it goes and so reads the stop. Without a control (tests, the headless
// export) nothing is counted and nothing stops.
//
// Work is counted in ray-surface crossings of a plain sphere, the unit of
// every trace; other work (a Newton step, a sag term, a glass lookup, a step
// of the optimiser's linear algebra, a Fourier transform) counts as the
// crossings that take as long on one core.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum {

// Building and writing one number of an answer, in crossings: bodies whose
// answers grow with their rays count it too.
inline constexpr double kAnswerNumberWork = 20.0;

// A count of work as messages write it: two significant digits ("2.5e+11").
std::string work_text(double crossings);

// Ends a run whose stop was requested; whoever started the run answers for it.
class RunStopped : public std::runtime_error {
 public:
  RunStopped() : std::runtime_error("the run was stopped") {}

 protected:
  explicit RunStopped(const std::string& message) : std::runtime_error(message) {}
};

// Ends a run that reached its work limit (`limit`, in crossings).
class WorkLimitReached : public RunStopped {
 public:
  explicit WorkLimitReached(double limit);
  double limit() const { return limit_; }

 private:
  double limit_;
};

// Who may stop a run besides its requester's leaving (and the runner's
// closing).
enum class StopGroup {
  requester,     // analyses: only the above
  optimisation,  // `stop_optimization`: optimisation and tolerancing
  update,        // `update_stop`: the update check and download
};

class RunControl {
 public:
  // No work limit.
  RunControl() = default;
  explicit RunControl(double work_limit, StopGroup group = StopGroup::requester)
      : limit_(work_limit), group_(group) {}
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // From any thread; the run ends at its next count of work or check. The
  // first stop notes the work counted so far.
  void request_stop() noexcept {
    if (stop_requested()) return;
    work_at_stop_.store(work_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

  // Throws RunStopped once a stop was requested.
  void check() const {
    if (stop_requested()) throw RunStopped();
  }
  // Counts `work` crossings done (or about to be done), then throws
  // RunStopped once a stop was requested, WorkLimitReached once the count
  // passes the limit. From any thread.
  void charge(double work) {
    const double done = work_.fetch_add(work, std::memory_order_relaxed) + work;
    if (stop_requested()) throw RunStopped();
    if (done > limit_) throw WorkLimitReached(limit_);
  }

  double work_done() const noexcept { return work_.load(std::memory_order_relaxed); }
  // The work counted since the first stop (0 without one): the pieces that
  // were under way when it came.
  double work_after_stop() const noexcept {
    return stop_requested() ? work_done() - work_at_stop_.load(std::memory_order_relaxed) : 0.0;
  }
  double work_limit() const noexcept { return limit_; }
  StopGroup group() const noexcept { return group_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> work_{0.0};
  std::atomic<double> work_at_stop_{0.0};
  double limit_ = 1e300;
  StopGroup group_ = StopGroup::requester;
};

// For pieces whose caller may run without a control.
inline void charge(RunControl* run, double work) {
  if (run != nullptr) run->charge(work);
}
inline void check(const RunControl* run) {
  if (run != nullptr) run->check();
}

// The runs in progress of one runner, for the stops that reach many: a group's
// stop, or every run at closing. A run is listed from its request until its
// answer, so a stop reaches a run still waiting for its thread too.
class LiveRuns {
 public:
  // Lists `run` while it lives.
  class Listing {
   public:
    Listing(LiveRuns& runs, RunControl& run);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

   private:
    LiveRuns& runs_;
    RunControl& run_;
  };

  // Stops every listed run of `group`.
  void stop(StopGroup group);
  // Stops every listed run, and every run listed from now on.
  void stop_all();

 private:
  std::mutex mutex_;
  std::vector<RunControl*> runs_;
  bool closing_ = false;
};

}  // namespace kestrum
