// The coating commands through the router, on the shipped coatings folder.
#include <gtest/gtest.h>

#include <cmath>

#include "materials/coating_commands.hpp"
#include "router/command.hpp"

namespace kestrum {
namespace materials_coating_commands_test {

// Sends a command through the router as a caller would. The lookup uses EXPECT with an explicit
// return because gtest's ASSERT macros need a function returning void, and the pointer must not be
// dereferenced when null.
Reply run(const char* name, const Json& args) {
  const Command* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  if (command == nullptr) return Reply{};
  NullEventSink sink;
  RunControl control;
  // The context is built from the sink and control above, so both are declared first and outlive
  // the call.
  CommandContext context{sink, control};
  return run_command(*command, args, context);
}

// Stores the sample index in n and its negative in k, so a thinned table shows which original
// samples were kept and whether n and k stayed paired.
lumic::MaterialNk table_of(std::size_t count) {
  lumic::MaterialNk t;
  for (std::size_t i = 0; i < count; ++i) {
    t.wl.push_back(0.25 + 0.001 * static_cast<double>(i));
    t.n.push_back(static_cast<double>(i));
    t.k.push_back(-static_cast<double>(i));
  }
  return t;
}

TEST(CoatingThinning, StepIsAFloorOfLengthOver200) {
  struct Case {
    std::size_t samples, kept, step;
  };
  // The step is the length divided by 200, rounded down, but at least 1. So 399 samples give step
  // 1 and all are kept, while 400 give step 2 and 200 are kept. The result can therefore exceed
  // 200 points, and an empty table stays empty.
  const Case cases[] = {{450, 225, 2}, {199, 199, 1}, {399, 399, 1}, {400, 200, 2}, {600, 200, 3}, {0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto thinned = thin_for_drawing(table_of(c.samples), "Asked");
    ASSERT_EQ(thinned.wl.size(), c.kept);
    ASSERT_EQ(thinned.n.size(), c.kept);
    ASSERT_EQ(thinned.k.size(), c.kept);
    EXPECT_EQ(thinned.name, "Asked");
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(thinned.n[i], static_cast<double>(i * c.step));
      EXPECT_EQ(thinned.k[i], -static_cast<double>(i * c.step));
    }
  }
  // Wavelengths come out multiplied by 1000. Both 0.5 and 0.625 are exact in binary, which lets
  // the next line compare with == instead of a tolerance.
  lumic::MaterialNk exact{"", {0.5, 0.625}, {1, 1}, {0, 0}};
  EXPECT_EQ(thin_for_drawing(exact, "x").wl, (std::vector<double>{500.0, 625.0}));
}

TEST(CoatingCommands, ShippedMaterialsAreListedAndLoad) {
  const Reply list = run("list_coating_materials", Json::object());
  ASSERT_TRUE(list.ok) << list.text;
  // Compares the whole text, so adding, removing or reordering a material in the shipped folder
  // means updating this list.
  EXPECT_EQ(list.text, R"(["Air","Al2O3","HfO2","MgF2","Nb2O5","SiO2","Ta2O5","TiO2","ZrO2"])");
  for (const auto& name : Json::parse(list.text)) {
    const Reply table = run("get_coating_material_nk", Json{{"name", name}});
    ASSERT_TRUE(table.ok) << table.text;
    const Json t = Json::parse(table.text);
    // Sorted keys would put "n" before "name", so this holds only while the reply's written order
    // survives parsing.
    EXPECT_EQ(t.begin().key(), "name");
    EXPECT_EQ(t["name"], name);
    EXPECT_GT(t["wl"].size(), 1u);
    EXPECT_EQ(t["wl"].size(), t["n"].size());
    // Nanometres: the visible band lies inside every table.
    EXPECT_LT(t["wl"].front().get<double>(), 400.0);
    EXPECT_GT(t["wl"].back().get<double>(), 760.0);
  }
}

TEST(CoatingCommands, MaterialLookupFailuresRejectWithTheText) {
  // The markup in the name must come back unescaped inside the error text.
  const Reply missing = run("get_coating_material_nk", Json{{"name", "<b>Unobtainium"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("read ")) << missing.text;
  EXPECT_NE(missing.text.find("<b>Unobtainium.npy: No such file or directory"), std::string::npos);
  // A name that climbs out of the folder gets its own message, without the "read " prefix of a
  // failed file read.
  const Reply escape = run("get_coating_material_nk", Json{{"name", "../glass/x"}});
  EXPECT_EQ(escape.text, "invalid material name: ../glass/x");
}

TEST(CoatingCommands, SpectrumOfAShippedStack) {
  // Covers both layer forms in one stack: an object with named fields, whose extra "note" key is
  // ignored, and a [material, thickness] pair.
  const Json args = {{"layers", Json::array({Json{{"material", "MgF2"}, {"thickness_nm", 100}, {"note", 1}},
                                             Json::array({"TiO2", 55.5})})},
                     {"wlMinNm", 380.0},
                     {"wlMaxNm", 900.0},
                     {"nPoints", 150u},
                     {"nSubstrate", 1.52}};
  const Reply reply = run("compute_coating_tmm", args);
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json result = Json::parse(reply.text);
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"wl", "r", "t"}));
  ASSERT_EQ(result["wl"].size(), 150u);
  // Both ends of the requested range are sampled exactly, so 150 points span 149 intervals.
  EXPECT_EQ(result["wl"][0].get<double>(), 380.0);
  EXPECT_EQ(result["wl"][149].get<double>(), 900.0);
  for (std::size_t i = 0; i < 150; ++i) {
    const double r = result["r"][i].get<double>(), t = result["t"][i].get<double>();
    EXPECT_GE(r, 0.0);
    // Reflected and transmitted shares may sum to less than 1 where a layer absorbs; the small
    // margin allows for rounding.
    EXPECT_LE(r + t, 1.0 + 1e-15);
  }

  Json bad_material = args;
  // Replaces the material of the second layer, the pair form, in a copy of the arguments. The
  // failure must surface as the file read error.
  bad_material["layers"][1][0] = "Nope";
  const Reply failed = run("compute_coating_tmm", bad_material);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("read ") && failed.text.find("Nope.npy") != std::string::npos) << failed.text;
}

TEST(CoatingCommands, LayerBindingRefusals) {
  const auto with_layer = [](const Json& layer) {
    return Json{{"layers", Json::array({layer})}, {"wlMinNm", 400}, {"wlMaxNm", 700}, {"nPoints", 10u},
                {"nSubstrate", 1.5}};
  };
  // Each entry breaks the layer form in one way: wrong pair length, missing field, wrong field
  // type, swapped order, or a bare string. Text such as "100" is not converted to a number.
  const Json refused[] = {
      Json::array({"MgF2", 100, 3}),
      Json::array({"MgF2"}),
      Json{{"material", "MgF2"}},
      Json{{"material", "MgF2"}, {"thickness_nm", "100"}},
      Json{{"material", 5}, {"thickness_nm", 100}},
      Json::array({100, "MgF2"}),
      Json("MgF2"),
  };
  for (const auto& layer : refused) {
    SCOPED_TRACE(layer.dump());
    const Reply reply = run("compute_coating_tmm", with_layer(layer));
    EXPECT_FALSE(reply.ok);
    // The refusal must name the command, the argument and the expected type, so a caller can find
    // the bad value.
    EXPECT_NE(reply.text.find("compute_coating_tmm"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("'layers'"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find("struct JsCoatingLayer"), std::string::npos) << reply.text;
  }
  // A valid layer through the same helper succeeds, which shows that the refusals above come from
  // the layer and not from the other arguments.
  EXPECT_TRUE(run("compute_coating_tmm", with_layer(Json::array({"MgF2", 100}))).ok);
  Json negative_points = with_layer(Json::array({"MgF2", 100}));
  // A negative count must be refused, not wrapped round to a huge unsigned number.
  negative_points["nPoints"] = -1;
  EXPECT_FALSE(run("compute_coating_tmm", negative_points).ok);
}

}  // namespace
}  // namespace kestrum
