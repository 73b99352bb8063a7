#pragma once
// The work a request asks for, estimated from its arguments before it runs,
// and the budget it must stay within. Each list of a request has a limit of
// its own, but their product (fields × wavelengths × rays × surfaces, specs ×
// samples, operands × fields, ...) has none: a small request could otherwise
// hold a thread for hours or ask for gigabytes of answer.
//
// Work is counted in ray-surface crossings, the unit of every trace; the
// other costs of a command (writing its answer, building a system, a Fourier
// transform) are counted as the crossings that take as long.
#include <optional>
#include <string>
#include <string_view>

#include "router/command.hpp"
#include "router/request_body.hpp"

namespace kestrum {

// A command answered on the command thread: about 2 s on one core at most,
// so a quick command sent meanwhile never waits longer than that.
inline constexpr double kCommandWorkLimit = 1e8;
// A long run on the task pool (stoppable, with progress): about 8 hours on
// one core. A Monte Carlo of 5,000 focus-compensated polychromatic samples of
// a large design (100 surfaces, 25 fields, 25 wavelengths) stays below it.
inline constexpr double kTaskWorkLimit = 1e12;
// One piece of a long run between two readings of its stop (one field of an
// MTF run, one iteration of an optimisation): about 0.3 s on one core.
inline constexpr double kStopPieceWorkLimit = 1e7;

struct WorkEstimate {
  double total = 0.0;  // the whole request
  double piece = 0.0;  // the largest piece between two readings of its stop (tasks)
};

// The work of one request to `command`, from its arguments as read from its
// body. Keys that are missing, of the wrong kind or over their list's limit
// count as the least they could be: the binding refuses them afterwards
// with its own message. Commands whose work their list limits bound answer 0.
WorkEstimate estimate_work(std::string_view command, const RequestArgs& args);

// The refusal of a request over its budget ("command 'spot_diagram' asks for
// too much work: about 2.5e+11 ray-surface crossings, more than the 1e+08
// allowed for one request; ..."), or none.
std::optional<std::string> over_work_budget(const Command& command, const RequestArgs& args);

// The rejection of a run of `command` that reached its work limit as it ran.
std::string work_limit_message(const Command& command, double limit);

}  // namespace kestrum
