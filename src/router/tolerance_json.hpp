#pragma once
// JSON writers of the tolerancing records: keys in declared order,
// non-finite numbers become null when written.
#include <cstdint>

#include "optim/monte_carlo.hpp"
#include "optim/sensitivity.hpp"
#include "router/json.hpp"

namespace kestrum {

Json to_json(const SensitivityRow& row);
Json to_json(const SensitivityResult& result);
Json to_json(const MonteCarloResult& result);

// The payload of one "tol-progress" event.
Json tol_progress_payload(std::uint64_t done, std::uint64_t total);

}  // namespace kestrum
