// The optimisation and tolerancing records in their object and array forms,
// and the messages of the elements that cannot be read.
#include <gtest/gtest.h>

#include "router/args.hpp"
#include "router/command.hpp"
#include "router/optim_json.hpp"

namespace kestrum {
namespace router_optim_json_test {


// Reads operands, variables and tolerance specs from parsed JSON, as keyed objects or positional
// arrays, and pins down defaults and exact refusal messages. message_of turns a read into a
// comparable string: the text of the RecordError, or "read" when the element is accepted. The
// later tests run whole commands, where a record's message gains the command, key and element
// index, and check the stop command and the number text of replies.
template <class F>
std::string message_of(F&& read, const Json& element) {
  try {
    read(element);
  } catch (const RecordError& e) {
    return e.what();
  }
  // Marks acceptance, so one table can hold good and bad elements. An exception of another type is
  // not caught here and fails the test.
  return "read";
}

// Only the kind is required. The array form takes its values by position: kind, field_idx,
// surface_idx, target, weight, power, direction. A shorter array leaves the rest at the same
// defaults as missing keys.
TEST(JsOperand, DefaultsInBothForms) {
  for (const Json& element : {Json::parse(R"({"kind":"efl"})"), Json::parse(R"(["efl"])")}) {
    const JsOperand op = read_js_operand(element);
    EXPECT_EQ(op.kind, "efl");
    EXPECT_EQ(op.field_idx, std::nullopt);
    EXPECT_EQ(op.surface_idx, std::nullopt);
    EXPECT_EQ(op.target, 0.0);
    EXPECT_EQ(op.weight, 1.0);
    EXPECT_EQ(op.power, 2u);
    EXPECT_EQ(op.direction, "both");
  }
  // A null holds the place of an optional index and leaves it unset, so the fourth element still
  // lands in target. Index 0 must stay distinct from unset, as the next check shows.
  const JsOperand target = read_js_operand(Json::parse(R"(["rms_spot",null,null,0.5])"));
  EXPECT_EQ(target.target, 0.5);
  EXPECT_EQ(target.field_idx, std::nullopt);
  EXPECT_EQ(read_js_operand(Json::parse(R"(["rms_spot",0])")).field_idx, 0u);
  // Keys may come in any order, the unknown keys "label" and "n" are ignored, and whole JSON
  // numbers are accepted for floating-point fields, so 2 reads as 2.0.
  const JsOperand full = read_js_operand(Json::parse(
      R"({"direction":"min","power":4,"weight":2,"target":-1,"surface_idx":3,"field_idx":null,"kind":"k","label":"x","n":[1]})"));
  EXPECT_EQ(full.power, 4u);
  EXPECT_EQ(full.weight, 2.0);
  EXPECT_EQ(full.target, -1.0);
  EXPECT_EQ(full.surface_idx, 3u);
  EXPECT_EQ(full.direction, "min");
}

TEST(JsOperand, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // An integer outside the range is an "invalid value", while a number written with a fraction or
  // exponent is an "invalid type", even when whole: 1.0 is refused as an index. 4294967296 is
  // 2^32, one past the largest u32. Null is accepted for the optional indices but not for target.
  // An empty array fails because kind has no default.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct JsOperand with 7 elements"},
      {R"(["a",null,null,0,1,2,"both",8])", "invalid length 8, expected fewer elements in array"},
      // Values are read before the length is judged.
      {R"(["a",null,null,0,1,2.5,"both",8])", "invalid type: floating point `2.5`, expected u32"},
      {R"("efl")", "invalid type: string \"efl\", expected struct JsOperand"},
      {"5", "invalid type: integer `5`, expected struct JsOperand"},
      {"null", "invalid type: null, expected struct JsOperand"},
      {"true", "invalid type: boolean `true`, expected struct JsOperand"},
      {R"({"target":1})", "missing field `kind`"},
      {R"({"kind":"efl","power":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"efl","power":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"kind":"efl","power":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"efl","target":null})", "invalid type: null, expected f64"},
      {R"({"kind":"efl","target":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"kind":"efl","field_idx":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"kind":"efl","field_idx":1e20})", "invalid type: floating point `1e+20`, expected usize"},
      {R"({"kind":"efl","field_idx":1.5e-7})", "invalid type: floating point `1.5e-07`, expected usize"},
      {R"(["efl",-2])", "invalid value: integer `-2`, expected usize"},
      {R"([3])", "invalid type: integer `3`, expected a string"},
      {R"([{"a":1}])", "invalid type: map, expected a string"},
      {R"([["x"]])", "invalid type: sequence, expected a string"},
      // Keys in request order: the first bad one is reported.
      {R"({"power":-1,"target":null,"kind":"efl"})", "invalid value: integer `-1`, expected u32"},
      {R"({"target":null,"power":-1,"kind":"efl"})", "invalid type: null, expected f64"},
      {R"({"kind":"a\"b\n"})", "read"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(read_js_operand, Json::parse(c.json)), c.message) << c.json;
  }
  // The direction is kept as any string, quotes included; the reader does not hold it to a list of
  // known words. Only a value that is not a string is refused.
  EXPECT_EQ(message_of(read_js_operand, Json::parse(R"({"kind":"efl","direction":"a\"b"})")), "read");
  EXPECT_EQ(message_of(read_js_operand, Json::parse(R"({"kind":"efl","direction":["a\"b"]})")),
            "invalid type: sequence, expected a string");
}

// All four values are required, in the array order surface_idx, param, min, max. Unlike an
// operand, an array one element short is refused rather than filled with defaults.
TEST(JsOptVar, FormsAndRefusals) {
  const JsOptVar var = read_js_opt_var(Json::parse(R"([0,"radius",-50,50])"));
  EXPECT_EQ(var.surface_idx, 0u);
  EXPECT_EQ(var.param, "radius");
  EXPECT_EQ(var.min, -50.0);
  EXPECT_EQ(var.max, 50.0);
  struct Case {
    const char* json;
    const char* message;
  };
  // When several fields are missing, the first in record order is named: an object with only min
  // and max lacks surface_idx and param, and the message gives surface_idx.
  const Case cases[] = {
      {R"([0,"radius",-50])", "invalid length 3, expected struct JsOptVar with 4 elements"},
      {R"([0,"radius",-50,50,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"surface_idx":1,"param":"radius","min":0})", "missing field `max`"},
      {R"({"min":0,"max":1})", "missing field `surface_idx`"},
      {R"({"surface_idx":3.0,"param":"radius","min":0,"max":1})",
       "invalid type: floating point `3.0`, expected usize"},
      {R"("x")", "invalid type: string \"x\", expected struct JsOptVar"},
      {R"([0,"radius",null,1])", "invalid type: null, expected f64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(read_js_opt_var, Json::parse(c.json)), c.message) << c.json;
  }
  // The same index written as 3 instead of 3.0 is read.
  EXPECT_EQ(read_js_opt_var(Json::parse(R"({"surface_idx":3,"param":"thickness","min":0,"max":1})")).surface_idx, 3u);
}

// The name and the enabled flag may be left out, giving an empty name and an enabled spec. The
// surface index, param and delta may not.
TEST(JsTolSpec, DefaultsAndRefusals) {
  const JsTolSpec spec = read_js_tol_spec(Json::parse(R"({"surface_idx":2,"param":"thickness","delta":0.05})"));
  EXPECT_EQ(spec.surface_idx, 2u);
  EXPECT_EQ(spec.param, "thickness");
  EXPECT_EQ(spec.delta, 0.05);
  EXPECT_EQ(spec.name, "");
  EXPECT_TRUE(spec.enabled);
  // Array order is surface_idx, param, delta, name, enabled.
  const JsTolSpec array = read_js_tol_spec(Json::parse(R"([1,"tilt_x",0.1,"S1 tilt",false])"));
  EXPECT_EQ(array.name, "S1 tilt");
  EXPECT_FALSE(array.enabled);
  // The default applies only when the key is absent; an explicit null is refused, not taken as
  // true.
  EXPECT_EQ(message_of(read_js_tol_spec,
                       Json::parse(R"({"surface_idx":2,"param":"thickness","delta":0.05,"enabled":null})")),
            "invalid type: null, expected a boolean");
  // Two elements stop short of delta, which has no default. The message still gives the full count
  // of five, not the three that are required.
  EXPECT_EQ(message_of(read_js_tol_spec, Json::parse(R"([1,"radius"])")),
            "invalid length 2, expected struct JsTolSpec with 5 elements");
  EXPECT_EQ(message_of(read_js_tol_spec, Json::parse(R"([1,"radius",0.1,"n",true,6])")),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(message_of(read_js_tol_spec, Json::parse(R"({"param":"radius"})")), "missing field `surface_idx`");
  EXPECT_EQ(message_of(read_js_tol_spec, Json::parse(R"({"surface_idx":0,"param":"radius"})")),
            "missing field `delta`");
}

// Through the command: the element index and the key wrap the record message.
TEST(OptimCommands, RecordMessagesReachThePage) {
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const Command* optimize = find_command("optimize");
  ASSERT_NE(optimize, nullptr);
  // Element 0 of the operands is valid and element 1 is an empty array, so the expected message
  // must carry index 1 and the record's own text.
  Json args = Json::parse(
      R"({"surfaces":[],"fields":[0],"wavelengths":[0.55],"primaryWlIdx":0,"variables":[[0,"radius",-50,50]],
          "operands":[{"kind":"efl"},[]],"method":"dls"})");
  EXPECT_EQ(run_command(*optimize, args, context).text,
            "invalid args for command 'optimize', key 'operands': element 1: invalid length 0, expected "
            "struct JsOperand with 7 elements");
  // With both lists empty the arguments bind, and the command answers with an unsuccessful result
  // instead of a binding error. That fixed reply shows below that a maxIters value was accepted.
  args["operands"] = Json::array();
  args["variables"] = Json::array();
  const std::string no_variables =
      R"({"success":false,"message":"No variables defined. Open the Variables dialog to set up optimization )"
      R"(variables.","iterations":0,"initial_merit":0.0,"final_merit":0.0,"surfaces":[],"merit_history":[0.0],)"
      R"("stopped":false,"end_reason":"","design_merit":0.0,"moved_into_bounds":[]})";
  // Null counts as not given, and 4294967295 is 2^32 - 1, the largest value that fits. Leaving the
  // key out gives the same reply.
  for (const char* good : {"null", "4294967295"}) {
    args["maxIters"] = Json::parse(good);
    EXPECT_EQ(run_command(*optimize, args, context).text, no_variables) << good;
  }
  args.erase("maxIters");
  EXPECT_EQ(run_command(*optimize, args, context).text, no_variables);
  // One past the limit is refused instead of wrapping to 0. This message is worded differently
  // from the u32 refusal inside a record, so the two texts must be kept apart.
  args["maxIters"] = 4294967296ull;
  EXPECT_EQ(run_command(*optimize, args, context).text,
            "invalid args for command 'optimize', key 'maxIters': invalid value 4294967296, expected an "
            "unsigned 32-bit integer");
  args["maxIters"] = -3;
  EXPECT_EQ(run_command(*optimize, args, context).text,
            "invalid args for command 'optimize', key 'maxIters': invalid value -3, expected an unsigned "
            "32-bit integer");
}

// The stop is the record's: the runner stops the optimisation runs as the
// request arrives, and the body answers null whatever the arguments.
TEST(OptimCommands, StopStopsTheOptimisationRunsAtOnceAndAnswersNull) {
  const Command& stop = *find_command("stop_optimization");
  EXPECT_EQ(stop.runs, Runs::at_once);
  EXPECT_EQ(stop.stops, StopGroup::optimisation);
  // A command is tied to the stop by its stopped_by group, which must equal the group the stop
  // record names.
  for (const char* name : {"optimize", "run_sensitivity", "run_monte_carlo"})
    EXPECT_EQ(find_command(name)->stopped_by, StopGroup::optimisation) << name;
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  // The unknown key is ignored: the reply is still ok.
  const Reply reply = run_command(stop, Json::parse(R"({"any":1})"), context);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, "null");
}

// Keys keep the order they were inserted in, z before a, rather than being sorted. A double keeps
// a fraction, as in 50.0, while the integer 3 is written bare. NaN and the infinities become null,
// inside lists too, since JSON has no text for them.
TEST(JsonWriter, ShortestFloatsWithFractionNonFiniteAsNullKeysInOrder) {
  Json record = Json::object();
  record["z"] = 50.0;
  record["a"] = 0.1;
  record["n"] = std::nan("");
  record["i"] = -std::numeric_limits<double>::infinity();
  record["k"] = 3;
  record["list"] = Json::array({1e-300, std::numeric_limits<double>::infinity(), 2.5e20});
  EXPECT_EQ(write_json(record),
            R"({"z":50.0,"a":0.1,"n":null,"i":null,"k":3,"list":[1e-300,null,2.5e+20]})");
  // The byte 0xFF never occurs in valid UTF-8. The failure comes back as a reply that is not ok,
  // with the error as its text, and not as an exception.
  const Reply bad = resolve(Json(std::string("\xff")));
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("UTF-8"), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace kestrum
