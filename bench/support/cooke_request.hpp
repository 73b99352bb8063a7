#pragma once
// The Cooke triplet's surfaces as the page sends them in a request.
#include "../../tests/unit/fixtures_diffraction.hpp"
#include "router/json.hpp"

namespace bench {

inline kestrum::Json cooke_request_surfaces() {
  kestrum::Json surfaces = kestrum::Json::array();
  for (const lumic::JsSurface& s : fixtures::cooke_triplet()) {
    kestrum::Json row = kestrum::Json::object();
    row["type"] = "Standard";
    row["radius"] = s.radius ? kestrum::Json(*s.radius) : kestrum::Json(nullptr);
    row["thick"] = s.thick;
    row["glass"] = s.glass;
    row["sd"] = s.sd;
    row["isImg"] = s.isImg;
    row["isSto"] = s.isSto;
    surfaces.push_back(std::move(row));
  }
  return surfaces;
}

}  // namespace bench
