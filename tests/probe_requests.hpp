#pragma once
// Requests whose work hides in one element: many aspheric terms on a surface,
// long glass names, an optimiser's many variables. The work budget's unit
// tests estimate them, the long-run tests send them.
#include <string>
#include <vector>

#include "router/json.hpp"

namespace kestrum::testing {

// `count` flat odd aspheres of `terms` terms each (powers 1 to 30) in front
// of the request's surfaces.
inline Json with_odd_surfaces(Json args, std::size_t count, std::size_t terms) {
  Json odd = Json::object();
  odd["type"] = "OddAsphere";
  odd["radius"] = nullptr;
  odd["thick"] = 1.0;
  odd["glass"] = "";
  odd["sd"] = 0.0;
  odd["oddCoeffs"] = Json::array();
  for (std::size_t t = 0; t < terms; ++t) odd["oddCoeffs"].push_back(Json::array({1 + t % 30, 0.0}));
  Json surfaces = Json(std::vector<Json>(count, odd));
  for (const Json& s : args["surfaces"]) surfaces.push_back(s);
  args["surfaces"] = surfaces;
  return args;
}

// Every glass name of the request `length` bytes long.
inline Json with_long_glass_names(Json args, std::size_t length) {
  for (Json& s : args["surfaces"])
    if (s["glass"] != "") s["glass"] = std::string(length, 'G');
  return args;
}

inline Json operands_of(const char* kind, std::size_t count) {
  Json op = Json::object();
  op["kind"] = kind;
  return Json(std::vector<Json>(count, op));
}

// An optimisation of `variables` copies of the first surface's radius (the
// default merit), for as many iterations as it takes.
inline Json optimisation(Json args, std::size_t variables, const char* method) {
  Json variable = Json::object();
  variable["surface_idx"] = 0;
  variable["param"] = "radius";
  variable["min"] = 15.0;
  variable["max"] = 30.0;
  args["variables"] = Json(std::vector<Json>(variables, variable));
  args["operands"] = Json::array();
  args["method"] = method;
  args["maxIters"] = 1000;
  args["seed"] = 1;
  return args;
}

}  // namespace kestrum::testing
