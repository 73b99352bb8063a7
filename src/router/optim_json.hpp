#pragma once
// Readers of the optimisation and tolerancing records, each in its object
// form ({"kind": ...}) or array form (values by position, trailing optional
// ones left off), and the writers of the optimiser's answer and progress.
// Each reader throws RecordError; usable with ArgReader::records.
#include <cstdint>

#include "optim/input_records.hpp"
#include "optim/optimize.hpp"
#include "router/json.hpp"

namespace kestrum {

JsOperand read_js_operand(const Json& element);
JsOptVar read_js_opt_var(const Json& element);
JsTolSpec read_js_tol_spec(const Json& element);

// Keys in declared order; non-finite merits are written as null.
Json to_json(const OptimizeResult& result);
// The payload of one "opt-progress" event: {"iter", "limit", "bestMerit",
// "phase"}.
Json opt_progress_json(const ProgressStep& step);

}  // namespace kestrum
