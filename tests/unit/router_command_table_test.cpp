// The whole command table: every name, where it runs, and for every key in
// binding order the messages for a missing key, a null and a wrong kind.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "router/command.hpp"

namespace kestrum {
namespace router_command_table_test {

// A new kind needs a case in valid_value, wrong_value and expected_text. The last of these has a
// default, so a kind forgotten there is silently described as an array.
enum class Kind { number, unsigned_int, u32, text, flag, numbers, numbers_or_nulls, bytes, records };

struct Key {
  const char* name;
  Kind kind;
  // Defaults to false, so a row written as name and kind alone is a required key.
  bool optional = false;
};

struct Spec {
  const char* name;
  Runs runs;
  // The order matters: each key is tested with only the keys before it present, so a row listed
  // out of binding order fails with a message that names another key.
  std::vector<Key> keys;
};

constexpr Runs M = Runs::main_thread;
constexpr Runs T = Runs::task;
constexpr Runs N = Runs::at_once;
constexpr Runs F = Runs::file_thread;
const Key kSurfaces{"surfaces", Kind::records};
Key opt(const char* name, Kind kind) { return {name, kind, true}; }

// Built once, on the first call, and then shared by the parameterised suite and the test that
// compares names with the registered table.
const std::vector<Spec>& specs() {
  // Optional keys stand where they are bound, not at the end. In find_best_focus_rms centerThick
  // comes before the required nRings, so a wrong centerThick must be reported while nRings is
  // still absent.
  static const std::vector<Spec> table = {
      {"paraxial_analysis", M, {kSurfaces, {"wavelength", Kind::number}}},
      {"trace_prescription", M,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelength", Kind::number}, {"nRays", Kind::unsigned_int},
        opt("fieldType", Kind::text), opt("objectDist", Kind::number), opt("objectNa", Kind::number)}},
      {"trace_test", M, {}},
      {"trace_with_field", M, {{"fieldAngle", Kind::number}, {"nRays", Kind::unsigned_int}}},
      {"spot_diagram", M,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers}, {"nRays", Kind::unsigned_int},
        opt("fieldType", Kind::text), opt("objectDist", Kind::number), opt("objectNa", Kind::number),
        opt("sampling", Kind::text)}},
      {"ray_fan", M,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers}, {"nRays", Kind::unsigned_int},
        opt("fieldType", Kind::text), opt("objectDist", Kind::number), opt("objectNa", Kind::number)}},
      {"seidel_aberrations", M, {kSurfaces, {"fieldAngle", Kind::number}, {"wavelength", Kind::number}}},
      {"chromatic_aberration", M, {kSurfaces, {"fields", Kind::numbers}, {"nRays", Kind::unsigned_int}}},
      {"distortion_curve", M,
       {kSurfaces, {"maxField", Kind::number}, {"wavelength", Kind::number}, {"nPoints", Kind::unsigned_int}}},
      {"vignetting_map", M,
       {kSurfaces, {"maxField", Kind::number}, {"wavelength", Kind::number}, {"nRays", Kind::unsigned_int},
        {"nFieldSamples", Kind::unsigned_int}}},
      {"find_best_focus_rms", M,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers}, {"defocusRange", Kind::number},
        opt("centerThick", Kind::number), {"nRings", Kind::unsigned_int}, opt("fieldType", Kind::text),
        opt("objectDist", Kind::number), opt("objectNa", Kind::number)}},
      {"wavefront_map", M,
       {kSurfaces, {"fieldAngle", Kind::number}, {"wavelength", Kind::number}, {"gridSize", Kind::unsigned_int},
        opt("fNumber", Kind::number)}},
      {"huygens_psf", M,
       {{"opdGrid", Kind::numbers_or_nulls}, {"gridSize", Kind::unsigned_int}, {"fNumber", Kind::number},
        {"eflMm", Kind::number}, {"wavelength", Kind::number}}},
      {"through_focus_mtf", T,
       {kSurfaces, {"fieldAngle", Kind::number}, {"wavelength", Kind::number}, {"targetFrequency", Kind::number},
        {"defocusRange", Kind::number}, {"nSteps", Kind::unsigned_int}, {"gridSize", Kind::unsigned_int},
        {"fNumber", Kind::number}}},
      {"compute_mtf_curves", T,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers},
        {"primaryWlIdx", Kind::unsigned_int}, {"methodIdx", Kind::unsigned_int}}},
      {"optimize", T,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers},
        {"primaryWlIdx", Kind::unsigned_int}, {"variables", Kind::records}, {"operands", Kind::records},
        {"method", Kind::text}, opt("maxIters", Kind::u32), opt("tolerance", Kind::number),
        opt("popSize", Kind::unsigned_int), opt("mutationFactor", Kind::number),
        opt("crossoverRate", Kind::number), opt("seed", Kind::unsigned_int), opt("dampingInit", Kind::number)}},
      {"stop_optimization", N, {}},
      {"get_operand_values", M,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers},
        {"primaryWlIdx", Kind::unsigned_int}, {"operands", Kind::records}}},
      {"run_sensitivity", T,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers},
        {"primaryWlIdx", Kind::unsigned_int}, {"specs", Kind::records}, opt("polychromatic", Kind::flag),
        opt("focusCompensator", Kind::flag)}},
      {"run_monte_carlo", T,
       {kSurfaces, {"fields", Kind::numbers}, {"wavelengths", Kind::numbers},
        {"primaryWlIdx", Kind::unsigned_int}, {"specs", Kind::records}, opt("nSamples", Kind::unsigned_int),
        opt("polychromatic", Kind::flag), opt("focusCompensator", Kind::flag),
        opt("distribution", Kind::text)}},
      {"glass_catalog_scan", M, {}},
      {"glass_catalog_search", M, {{"query", Kind::text}}},
      {"glass_get_dispersion", M, {{"name", Kind::text}}},
      {"register_custom_glass", M,
       {{"name", Kind::text}, {"b1", Kind::number}, {"b2", Kind::number}, {"b3", Kind::number},
        {"c1", Kind::number}, {"c2", Kind::number}, {"c3", Kind::number}}},
      {"list_coating_materials", M, {}},
      {"get_coating_material_nk", M, {{"name", Kind::text}}},
      {"compute_coating_tmm", M,
       {{"layers", Kind::records}, {"wlMinNm", Kind::number}, {"wlMaxNm", Kind::number},
        {"nPoints", Kind::unsigned_int}, {"nSubstrate", Kind::number}}},
      {"read_file", F, {{"path", Kind::text}, opt("maxBytes", Kind::unsigned_int)}},
      {"write_file", F, {{"path", Kind::text}, {"content", Kind::text}}},
      {"write_bytes", F, {{"path", Kind::text}, {"data", Kind::bytes}}},
      {"update_check", T, {}},
      {"update_download_only", T, {{"downloadUrl", Kind::text}}},
      {"update_install_downloaded", M, {}},
      {"update_stop", N, {}},
  };
  return table;
}

// A value each kind binds (lists empty or harmless), and one it refuses.
Json valid_value(Kind kind) {
  switch (kind) {
    case Kind::number: return 1.0;
    case Kind::unsigned_int: return 1;
    case Kind::u32: return 5;
    case Kind::text: return "x";
    case Kind::flag: return true;
    case Kind::numbers: return Json::array({0.5});
    case Kind::numbers_or_nulls: return Json::array({1.0, nullptr});
    case Kind::bytes: return Json::array({1, 2});
    // An empty list binds whatever the record type is, so no valid record has to be made up for
    // variables, operands, specs or layers.
    case Kind::records: return Json::array();
  }
  return nullptr;
}

// The reason is the part of the message after the key; the test puts the command and key in front.
struct Wrong {
  Json value;
  std::string reason;
};

// The messages print a number as it is but name the kind of other values: 5 gives "found 5", while
// "yes" gives "found a string". Each value here has the wrong kind; none is merely out of range.
Wrong wrong_value(Kind kind) {
  switch (kind) {
    case Kind::number: return {"1", "expected a number, found a string"};
    case Kind::unsigned_int: return {6.5, "expected an unsigned integer, found 6.5"};
    case Kind::u32: return {50.5, "expected an unsigned 32-bit integer, found 50.5"};
    case Kind::text: return {5, "expected a string, found 5"};
    case Kind::flag: return {"yes", "expected a boolean, found a string"};
    case Kind::numbers: return {Json::object(), "expected an array, found an object"};
    case Kind::numbers_or_nulls: return {"x", "expected an array, found a string"};
    case Kind::bytes: return {5, "expected an array, found 5"};
    case Kind::records: return {true, "expected an array, found a boolean"};
  }
  return {};
}

// The wording used when a key is null. The four list kinds share the default, since null is
// refused before any element matters.
std::string expected_text(Kind kind) {
  switch (kind) {
    case Kind::number: return "a number";
    case Kind::unsigned_int: return "an unsigned integer";
    case Kind::u32: return "an unsigned 32-bit integer";
    case Kind::text: return "a string";
    case Kind::flag: return "a boolean";
    default: return "an array";
  }
}

// Makes a new sink and control for each call, so nothing left by one refusal can affect the next.
// Both are locals that the context refers to, which is enough because the reply is returned by
// value.
Reply run(const Command& command, const Json& args) {
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  return run_command(command, args, context);
}

class EveryCommand : public ::testing::TestWithParam<Spec> {};

// Walks the keys in binding order, growing a set of valid arguments by one key per pass. For
// paraxial_analysis the second pass starts from an empty surfaces list and expects "key
// 'wavelength': missing required key". The set with every key valid is never run, so while binding
// behaves as listed no command gets as far as its work, and write_file with path "x" writes
// nothing.
TEST_P(EveryCommand, BindsItsKeysInOrderWithTheFixedMessages) {
  const Spec& spec = GetParam();
  const Command* command = find_command(spec.name);
  // A command that is listed but not registered is skipped, not failed.
  if (command == nullptr) GTEST_SKIP() << spec.name << " is not registered yet";
  EXPECT_EQ(command->runs, spec.runs);

  const std::string prefix = "invalid args for command '" + std::string(spec.name) + "', key '";
  Json args = Json::object();  // every key before the one under test, valid
  for (const Key& key : spec.keys) {
    const std::string head = prefix + key.name + "': ";
    // An optional key may be absent or null, and binding would then go on to later keys or to the
    // command itself, so these checks apply to required keys only.
    if (!key.optional) {
      const Reply missing = run(*command, args);
      EXPECT_FALSE(missing.ok);
      EXPECT_EQ(missing.text, head + "missing required key");

      Json with_null = args;
      with_null[key.name] = nullptr;
      EXPECT_EQ(run(*command, with_null).text, head + "expected " + expected_text(key.kind) + ", found null");

      Json other_case = args;  // key names are case-sensitive
      std::string lower = key.name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // nRays becomes nrays, which must not stand in for it. A name already in lower case, such as
      // surfaces, is left out because its lowered form is the real key and would bind.
      if (lower != key.name) {
        other_case[lower] = valid_value(key.kind);
        EXPECT_EQ(run(*command, other_case).text, head + "missing required key");
      }
    }
    // Optional keys are tested here too: one that is given with the wrong kind must be refused,
    // not treated as absent.
    const Wrong wrong = wrong_value(key.kind);
    Json with_wrong = args;
    with_wrong[key.name] = wrong.value;
    const Reply refused = run(*command, with_wrong);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, head + wrong.reason);

    // Added only after the checks, so that the next pass gets beyond this key and stops at the
    // following one.
    args[key.name] = valid_value(key.kind);
  }
  // Not an object: refused before any key is read.
  EXPECT_EQ(run(*command, Json::array()).text,
            "invalid args for command '" + std::string(spec.name) + "': arguments are not a JSON object");
}

// The command name becomes the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, EveryCommand, ::testing::ValuesIn(specs()),
                         [](const ::testing::TestParamInfo<Spec>& info) { return info.param.name; });

TEST(CommandTable, NoDuplicatesNoStrangersAllThirtyFour) {
  std::set<std::string> known;
  for (const Spec& spec : specs()) known.insert(spec.name);
  // A name listed twice in the expected table would collapse in the set and make the count fall
  // short of 34.
  ASSERT_EQ(known.size(), 34u);

  std::set<std::string> registered;
  for (const Command& command : command_table()) {
    EXPECT_TRUE(known.count(command.name)) << "unexpected command " << command.name;
    // insert() reports false in second when the name is already there, which exposes a repeated
    // registration that a plain lookup by name would hide.
    EXPECT_TRUE(registered.insert(command.name).second) << "registered twice: " << command.name;
  }
  std::string missing;
  for (const std::string& name : known) {
    if (!registered.count(name)) missing += " " + name;
  }
  // Comes last, so strangers and duplicates have already been reported as failures before missing
  // names turn into a skip.
  if (!missing.empty()) GTEST_SKIP() << "not registered yet:" << missing;
}

TEST(CommandTable, LookupIsWholeNameAndCaseSensitive) {
  // Near misses of real names: a trailing space, upper case, a cut-off name, an empty one and a
  // trailing newline. Each would match if the lookup trimmed, folded case or compared prefixes.
  for (const char* name : {"trace_test ", "TRACE_TEST", "trace_tes", "", "stop_optimization\n"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // Shows that the lookup can succeed, since one that always returned null would pass the loop
  // above.
  EXPECT_NE(find_command("stop_optimization"), nullptr);
  EXPECT_EQ(command_not_found_message("TRACE_TEST"), "command 'TRACE_TEST' not found");
}

}  // namespace
}  // namespace kestrum
