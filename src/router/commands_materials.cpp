// Glass and coating commands: argument binding and the records' JSON form.
#include "router/args.hpp"
#include "router/command_areas.hpp"
#include "materials/coating_commands.hpp"
#include "materials/glass_commands.hpp"

namespace kestrum {
namespace {

// Both catalogue commands answer their entries through this one converter, by way of
// summaries_json, so a key renamed or added here changes the scan and the search alike.
Json summary_json(const lumic::GlassSummary& s) {
  Json out = Json::object();
  out["name"] = s.name;
  out["catalog"] = s.catalog;
  out["nd"] = s.nd;
  out["vd"] = s.vd;
  return out;
}

Json summaries_json(const std::vector<lumic::GlassSummary>& list) {
  return json_list(list, summary_json);
}

// Each sample becomes a two-element list, so two samples answer as [[w1, n1], [w2, n2]]. Because
// out starts as an array, an empty curve answers [] and not null.
Json curve_json(const lumic::DispersionCurve& curve) {
  Json out = Json::array();
  for (const auto& [wavelength, index] : curve) out.push_back(Json::array({wavelength, index}));
  return out;
}

void add_glass_commands(std::vector<Command>& table) {
  // The scan reads no keys: any argument object will do.
  table.push_back({"glass_catalog_scan", Runs::main_thread,
                   [](const RequestArgs&, CommandContext&) { return resolve(summaries_json(glass_catalog_scan())); }});
  // The entries here are filled by position, so the name, the Runs value and the handler must stay
  // in the order in which Command declares them.
  table.push_back({"glass_catalog_search", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                     const ArgReader r(args, "glass_catalog_search");
                     const std::string query = r.text("query");
                     return resolve(summaries_json(glass_catalog_search(query)));
                   }});
  table.push_back({"glass_get_dispersion", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                     const ArgReader r(args, "glass_get_dispersion");
                     const std::string name = r.text("name");
                     auto curve = glass_get_dispersion(name);
                     // The failure text becomes the rejection. The value may be taken only after
                     // this test, since a failed result holds no curve.
                     if (!curve) return reject(curve.error());
                     return resolve(curve_json(curve.value()));
                   }});
  table.push_back({"register_custom_glass", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                     const ArgReader r(args, "register_custom_glass");
                     const std::string name = r.text("name");
                     // The six coefficients are read by key but passed on by position. All are
                     // doubles, so the compiler would not notice two of them swapped: keep this
                     // order the same as in the call below.
                     const double b1 = r.number("b1");
                     const double b2 = r.number("b2");
                     const double b3 = r.number("b3");
                     const double c1 = r.number("c1");
                     const double c2 = r.number("c2");
                     const double c3 = r.number("c3");
                     // A filled optional means the glass was refused, and its text is moved into
                     // the rejection. An empty one is the success case and falls through to the
                     // null answer.
                     if (auto refusal = register_custom_glass(name, b1, b2, b3, c1, c2, c3)) {
                       return reject(std::move(*refusal));
                     }
                     return resolve(Json(nullptr));
                   }});
}

Json numbers_json(const std::vector<double>& values) { return json_list(values); }

// The material answers as separate columns wl, n and k, unlike the dispersion curve, whose samples
// are pairs. A reader of the answer has to match the columns by index.
Json material_json(const lumic::MaterialNk& m) {
  Json out = Json::object();
  out["name"] = m.name;
  out["wl"] = numbers_json(m.wl);
  out["n"] = numbers_json(m.n);
  out["k"] = numbers_json(m.k);
  return out;
}

Json coating_result_json(const CoatingResult& result) {
  Json out = Json::object();
  out["wl"] = numbers_json(result.wl);
  out["r"] = numbers_json(result.r);
  out["t"] = numbers_json(result.t);
  return out;
}

// A layer is {"material": text, "thickness_nm": number} (other keys ignored)
// or the list [material, thickness_nm].
lumic::JsCoatingLayer read_coating_layer(const Json& value) {
  // The outer try puts the record's name before every RecordError raised below, whichever form the
  // layer came in. A one-element list is thus refused with "struct JsCoatingLayer: invalid length
  // 1, expected 2 elements".
  try {
    if (value.is_array()) {
      // The length is checked before value[0] and value[1] are touched. It must be exactly two: a
      // third element is refused, whereas the object form ignores extra keys.
      if (value.size() != 2) {
        throw RecordError("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
      }
      lumic::JsCoatingLayer layer;
      // Each element has its own try so that the message says which one was bad. The text nests
      // from the outside in: "struct JsCoatingLayer: element 0 (material): " and then the reader's
      // own words.
      try {
        layer.material = read::text(value[0]);
      } catch (const RecordError& e) {
        throw RecordError(std::string("element 0 (material): ") + e.what());
      }
      try {
        layer.thickness_nm = read::number(value[1]);
      } catch (const RecordError& e) {
        throw RecordError(std::string("element 1 (thickness_nm): ") + e.what());
      }
      return layer;
    }
    // Every value that is not a list takes this path, a bare number or null included, so it is the
    // field reader that meets those.
    const FieldReader fields(value);
    lumic::JsCoatingLayer layer;
    layer.material = fields.text("material");
    layer.thickness_nm = fields.number("thickness_nm");
    return layer;
  } catch (const RecordError& e) {
    // Only RecordError is caught and renamed; an exception of another type leaves this function
    // unchanged.
    throw RecordError(std::string("struct JsCoatingLayer: ") + e.what());
  }
}

void add_coating_commands(std::vector<Command>& table) {
  table.push_back({"list_coating_materials", Runs::main_thread, [](const RequestArgs&, CommandContext&) {
                     // Starting from an empty array keeps the answer a list even when there are no
                     // materials.
                     Json names = Json::array();
                     for (const auto& name : list_coating_materials()) names.push_back(name);
                     return resolve(names);
                   }});
  table.push_back({"get_coating_material_nk", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                     const ArgReader r(args, "get_coating_material_nk");
                     const std::string name = r.text("name");
                     // This local table is the material's data. It hides the command table of the
                     // enclosing function, which the lambda does not capture and could not use.
                     auto table = get_coating_material_nk(name);
                     if (!table) return reject(table.error());
                     return resolve(material_json(table.value()));
                   }});
  table.push_back({"compute_coating_tmm", Runs::main_thread, [](const RequestArgs& args, CommandContext&) {
                     const ArgReader r(args, "compute_coating_tmm");
                     // The reader function is handed over by address and turns the elements of
                     // "layers" into records, so both layer forms are accepted here.
                     const auto layers = r.records<lumic::JsCoatingLayer>("layers", &read_coating_layer);
                     const double wl_min = r.number("wlMinNm");
                     const double wl_max = r.number("wlMaxNm");
                     const std::uint64_t n_points = r.unsigned_int("nPoints");
                     const double n_substrate = r.number("nSubstrate");
                     // Every argument is bound before the computation starts. The two wavelength
                     // limits and the substrate index are all doubles passed by position, so their
                     // order matters.
                     auto result = compute_coating_tmm(layers, wl_min, wl_max, n_points, n_substrate);
                     if (!result) return reject(result.error());
                     return resolve(coating_result_json(result.value()));
                   }});
}

}  // namespace

void add_materials_commands(std::vector<Command>& table) {
  add_glass_commands(table);
  add_coating_commands(table);
}

}  // namespace kestrum
