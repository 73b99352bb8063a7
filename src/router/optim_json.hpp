#pragma once
// Readers of the optimisation and tolerancing records, each in its object
// form ({"kind": ...}) or array form (values by position, trailing optional
// ones left off). Each throws RecordError; usable with ArgReader::records.
#include "optim/input_records.hpp"
#include "router/json.hpp"

namespace kestrum {

JsOperand read_js_operand(const Json& element);
JsOptVar read_js_opt_var(const Json& element);
JsTolSpec read_js_tol_spec(const Json& element);

}  // namespace kestrum
