// Glass catalogue and coating calculator timings on the shipped data.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "lumic/catalog.hpp"
#include "lumic/coating.hpp"
#include "lumic/glass_listing.hpp"
#include "materials/coating_commands.hpp"
#include "materials/glass_commands.hpp"

namespace {

// The source path is compiled in, so the benchmarks find the data from any working directory. It
// must stay above the two paths built from it: globals in one file are initialised from top to
// bottom.
const std::filesystem::path kSource(KESTRUM_SOURCE_DIR);
const std::filesystem::path kGlass = kSource / "lumic/database/glass";
const std::filesystem::path kCoatings = kSource / "lumic/database/coatings";

void BM_SellmeierIndex(benchmark::State& state) {
  // Order is B1, B2, B3, then C1, C2, C3, with C in µm²; at 0.5876 µm this glass gives about
  // 1.5168.
  const lumic::SellmeierCoeffs bk7{1.03961212, 0.231792344, 1.01046945, 0.00600069867, 0.0200179144, 103.560653};
  double wavelength = 0.5876;
  for (auto _ : state) {
    // Makes the compiler assume the wavelength may have changed; otherwise it could work out the
    // index once and time an empty loop.
    benchmark::DoNotOptimize(wavelength);
    benchmark::DoNotOptimize(lumic::sellmeier_index(bk7, wavelength));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SellmeierIndex);

// Uses a catalogue and registry of its own, so glasses registered elsewhere in the process can't
// affect the lookup.
void BM_ResolveCachedCatalogueGlass(benchmark::State& state) {
  lumic::GuardedGlassCatalog catalog(kGlass);
  lumic::CustomGlassRegistry customs;
  lumic::resolve_glass("N-BK7", customs, catalog);  // prime the parsed-glass cache
  for (auto _ : state) benchmark::DoNotOptimize(lumic::resolve_glass("N-BK7", customs, catalog));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveCachedCatalogueGlass);

void BM_ResolveCustomGlass(benchmark::State& state) {
  lumic::GuardedGlassCatalog catalog(kGlass);
  lumic::CustomGlassRegistry customs;
  // Added in upper case and asked for in lower case, so the timed lookup has to deal with the
  // difference in spelling.
  customs.add("MY-GLASS", {1.2, 0, 0, 0.01, 1, 1});
  for (auto _ : state) benchmark::DoNotOptimize(lumic::resolve_glass("my-glass", customs, catalog));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveCustomGlass);

// Each iteration loads the catalogue afresh; asking for the index size keeps the work from being
// dropped.
void BM_IndexBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lumic::glass_db_load(kGlass).index().size());
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

// The catalogue is new in each iteration, so nothing from an earlier scan can help. Loading it is
// timed as well; BM_IndexBuild shows that part alone.
void BM_FirstScan(benchmark::State& state) {
  for (auto _ : state) {
    lumic::GlassCatalog catalog = lumic::glass_db_load(kGlass);
    benchmark::DoNotOptimize(lumic::glass_scan(catalog).size());
  }
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LaterScan(benchmark::State& state) {
  lumic::GlassCatalog catalog = lumic::glass_db_load(kGlass);
  // The first scan is done outside the loop, so only repeat scans of the same catalogue are timed.
  lumic::glass_scan(catalog);
  for (auto _ : state) benchmark::DoNotOptimize(lumic::glass_scan(catalog).size());
}
BENCHMARK(BM_LaterScan)->Unit(benchmark::kMicrosecond);

void BM_CoatingCacheHit(benchmark::State& state) {
  lumic::CoatingLibrary library(kCoatings);
  // Loads the material beforehand, so the loop meets a library that has already seen it.
  library.load_material_nk("MgF2");
  for (auto _ : state) benchmark::DoNotOptimize(library.load_material_nk("MgF2"));
}
BENCHMARK(BM_CoatingCacheHit)->Unit(benchmark::kMicrosecond);

void BM_CoatingFirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    lumic::CoatingLibrary library(kCoatings);  // a fresh, empty cache each time
    benchmark::DoNotOptimize(library.load_material_nk("MgF2"));
  }
}
BENCHMARK(BM_CoatingFirstLoad)->Unit(benchmark::kMicrosecond);

void BM_ColdMirrorSpectrum(benchmark::State& state) {
  const double thicknesses[] = {17.23, 111.87, 54.15, 44.34, 45.28, 89.33, 48.83, 83.21, 46.12, 61.88, 41.71,
                                89.65, 52.98, 89.1,  42.84, 56.71, 44.77, 88.68, 58.47, 111.4, 63.55, 101.86,
                                65.87, 113.12, 62.93, 99.94, 65.79, 111.2, 59.96, 90.99, 43.46};
  std::vector<lumic::JsCoatingLayer> layers;
  // Even positions are Nb2O5 and odd ones SiO2, so the 31 layers begin and end with Nb2O5: 16 of
  // it and 15 of SiO2.
  for (std::size_t i = 0; i < std::size(thicknesses); ++i) {
    layers.push_back({i % 2 == 0 ? "Nb2O5" : "SiO2", thicknesses[i]});
  }
  kestrum::compute_coating_tmm(layers, 380, 900, 500, 1.52);  // load the tables once
  for (auto _ : state) {
    auto result = kestrum::compute_coating_tmm(layers, 380, 900, 500, 1.52);
    benchmark::DoNotOptimize(result);
  }
  // 31 layers at 500 wavelengths make 15,500 steps per iteration. Both numbers are written out by
  // hand, so they must follow any change to the thickness list or the sample count.
  state.SetItemsProcessed(state.iterations() * 31 * 500);  // layer-wavelength steps
}
BENCHMARK(BM_ColdMirrorSpectrum)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
