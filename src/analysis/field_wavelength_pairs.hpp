#pragma once
// Answers made of one entry per field and wavelength, computed in parallel.
#include <tbb/parallel_for.h>

#include <cstddef>
#include <vector>

namespace kestrum {

// Fills `Result::fields` (field_angle, per_wavelength) with `compute(field,
// wavelength)` for every pair. The pairs run on the TBB pool, each into its
// own slot, so the answer does not depend on the number of threads.
template <class Result, class Compute>
Result for_each_field_and_wavelength(const std::vector<double>& fields,
                                     const std::vector<double>& wavelengths, Compute compute) {
  Result result;
  result.fields.resize(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    result.fields[f].field_angle = fields[f];
    result.fields[f].per_wavelength.resize(wavelengths.size());
  }
  const std::size_t n_wavelengths = wavelengths.size();
  tbb::parallel_for(std::size_t{0}, fields.size() * n_wavelengths, [&](std::size_t pair) {
    const std::size_t f = pair / n_wavelengths, w = pair % n_wavelengths;
    result.fields[f].per_wavelength[w] = compute(fields[f], wavelengths[w]);
  });
  return result;
}

}  // namespace kestrum
