/*
 * Copies the tolerancing results and the progress counts into JSON objects, one key per field
 * under the field's own name. A sensitivity result nests its rows through the row writer, so a
 * change to a row's keys shows up in both. Nothing is computed or checked here.
 */
#include "router/tolerance_json.hpp"

namespace kestrum {

Json to_json(const SensitivityRow& row) {
  Json out = Json::object();
  out["name"] = row.name;
  out["surface_idx"] = row.surface_idx;
  out["param"] = row.param;
  out["delta"] = row.delta;
  out["merit_nominal"] = row.merit_nominal;
  out["merit_plus"] = row.merit_plus;
  out["merit_minus"] = row.merit_minus;
  out["delta_merit_plus"] = row.delta_merit_plus;
  out["delta_merit_minus"] = row.delta_merit_minus;
  out["worst_case"] = row.worst_case;
  out["sensitivity"] = row.sensitivity;
  return out;
}

Json to_json(const SensitivityResult& result) {
  Json out = Json::object();
  out["nominal_merit"] = result.nominal_merit;
  // The lambda settles which overload is meant, as the bare name `to_json` stands for three
  // functions.
  out["rows"] = json_list(result.rows, [](const SensitivityRow& row) { return to_json(row); });
  out["rss_budget"] = result.rss_budget;
  out["linear_budget"] = result.linear_budget;
  return out;
}

Json to_json(const MonteCarloResult& result) {
  Json out = Json::object();
  out["n_samples"] = result.n_samples;
  out["nominal_merit"] = result.nominal_merit;
  out["mean"] = result.mean;
  out["std_dev"] = result.std_dev;
  out["p80"] = result.p80;
  out["p90"] = result.p90;
  out["p95"] = result.p95;
  out["p99"] = result.p99;
  out["hist_bins"] = json_list(result.hist_bins);
  out["hist_counts"] = json_list(result.hist_counts);
  out["n_bins"] = result.n_bins;
  out["n_requested"] = result.n_requested;
  out["n_run"] = result.n_run;
  out["stopped"] = result.stopped;
  return out;
}

// Both counts go out as given, with no ratio taken, so a total of 0 needs no special case.
Json tol_progress_payload(std::uint64_t done, std::uint64_t total) {
  Json out = Json::object();
  out["done"] = done;
  out["total"] = total;
  return out;
}

}  // namespace kestrum
