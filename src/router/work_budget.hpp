#pragma once
// The work a request may ask for, and its estimate from the arguments before
// it runs. Each list of a request has a limit of its own, but their product
// (fields × wavelengths × rays × surfaces, specs × samples, operands × fields,
// ...) has none: a small request could otherwise hold a thread for hours or
// ask for gigabytes of answer. The run's own meter (run/run_control.hpp) ends
// what the estimate lets through; the estimate refuses at once what is plainly
// too much.
//
// Work is counted in crossings of a plain sphere, the unit of the meter; each
// command's estimate lives in its entry of the command table, from the same
// constants as its body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "router/command.hpp"
#include "router/request_body.hpp"

namespace kestrum {

// A command answered on the command thread: about 1.5 s on one core at most,
// so a quick command sent meanwhile never waits longer than that.
inline constexpr double kCommandWorkLimit = 1e8;
// A long run on the task pool (stoppable, with progress): about 4 hours on
// one core. A Monte Carlo of 5,000 focus-compensated polychromatic samples of
// a large design (100 surfaces, 25 fields, 25 wavelengths) stays below it.
inline constexpr double kTaskWorkLimit = 1e12;

// The limit of the meter of a request that runs where `runs` says (none for
// the stops, which do no work).
double work_limit(Runs runs);

// What the arguments hold, read without binding them. Keys that are missing,
// of the wrong kind or over their list's limit read as the least they could
// be: the binding refuses them afterwards with its own message.
class UnboundArgs {
 public:
  explicit UnboundArgs(const RequestArgs& args) : args_(args), tree_(args.object()) {}

  // Elements of a list; 0 when absent or not a list.
  double length(std::string_view key) const;
  // An unsigned argument, or `fallback` when absent or not one.
  double count(std::string_view key, double fallback) const;
  // Like `count`, within the range the command clamps it to.
  double clamped(std::string_view key, double fallback, double low, double high) const;
  // An unsigned argument as the body's own clamps take it; 0 when absent or not one.
  std::uint64_t whole(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::string text(std::string_view key) const;
  const Json* find(std::string_view key) const;

  // The design, as read into records (none when the binding refuses it).
  double surface_count() const;
  // One ray through every surface: each surface's crossing work.
  double ray_work() const;
  // One resolution of every glass name of the design.
  double glass_work() const;

 private:
  const RequestArgs& args_;
  const Json& tree_;
  // Read once, on first asking: a large design's shapes take a while.
  mutable std::optional<double> ray_work_, glass_work_;
};

// One trace of `rays` rays through the design, its setup included, each ray
// answering `numbers` numbers.
double bundle_work(const UnboundArgs& in, double rays, double numbers = 0.0);

// The estimate of a request to `command` (nothing without one).
WorkEstimate estimate_work(const Command& command, const RequestArgs& args);

// The refusal of a request over its budget ("command 'spot_diagram' asks for
// too much work: about 2.5e+11 ray-surface crossings, more than the 1e+08
// allowed for one request; use fewer fields, ..."), or none.
std::optional<std::string> over_work_budget(const Command& command, const RequestArgs& args);

// The rejection of a run of `command` that reached its work limit as it ran.
std::string work_limit_message(const Command& command, double limit);

}  // namespace kestrum
