// The tracer works on blocks of rays with vector instructions and masks. A
// ray's fate may never depend on its neighbours, its place in a vector or in
// the remainder of a block: every ray traced inside bundles of many sizes must
// come out bit for bit as when traced alone, through every edge the scalar
// path knows (lost at an aperture, total internal reflection, a surface it
// misses, NaN and infinite inputs, a ray parallel to a plane).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lumic/trace.hpp"

namespace lumic {
namespace lumic_trace_blocks_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A strong N-BK7 sphere (R 5) and a flat back face limited to sd 3: rays
// high on the sphere are bent so far that the back face reflects them
// totally (height 4.99: 86.6° in, 41.7° in the glass, 44.9° at the flat
// face, beyond the critical 41.3°); above 5 mm there is no real root and the
// sphere's continuation beyond its edge decides.
TracedSystem block_system() {
  std::vector<JsSurface> list(3);
  list[0].radius = 5.0;
  list[0].thick = 2.0;
  list[0].glass = "N-BK7";
  list[1].thick = 10.0;
  list[1].sd = 3.0;
  list[2].isImg = true;
  return build_system(list).system;
}

struct Ray {
  double x, y, dx, dy, dz;
  const char* what;
};

const std::vector<Ray>& edge_rays() {
  static const std::vector<Ray> rays = {
      {0.0, 0.0, 0.0, 0.0, 1.0, "axis"},
      {0.3, 1.0, 0.0, 0.05, std::sqrt(1.0 - 0.0025), "inside the aperture"},
      {0.0, 2.9, 0.0, 0.0, 1.0, "bent inside the flat face's aperture"},
      {0.0, 3.8, 0.0, 0.0, 1.0, "lost at the flat face's aperture"},
      {0.0, 4.99, 0.0, 0.0, 1.0, "totally reflected at the flat face"},
      {0.0, 6.0, 0.0, 0.0, 1.0, "beyond the sphere's edge"},
      {kNaN, 0.5, 0.0, 0.0, 1.0, "NaN position"},
      {0.0, 0.5, 0.0, kNaN, 1.0, "NaN direction"},
      {kInf, 0.0, 0.0, 0.0, 1.0, "infinite position"},
      {0.0, 0.5, 0.0, 1.0, 1e-17, "parallel to the vertex plane"},
  };
  return rays;
}

RayBundle bundle_of(std::size_t n, std::size_t offset) {
  RayBundle b;
  b.resize(n);
  const auto& rays = edge_rays();
  for (std::size_t j = 0; j < n; ++j) {
    const Ray& r = rays[(j + offset) % rays.size()];
    b.x[j] = r.x;
    b.y[j] = r.y;
    b.z[j] = 0.0;
    b.dx[j] = r.dx;
    b.dy[j] = r.dy;
    b.dz[j] = r.dz;
    b.wavelength[j] = 0.55;
    b.weight[j] = 1.0;
    b.valid[j] = 1;
  }
  return b;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Field by field, bit for bit (NaNs of either sign count as equal).
void expect_same_ray(const SurfaceTrace& block, std::size_t j, const SurfaceTrace& alone,
                     const char* what, std::size_t surface, std::size_t n, std::size_t k = 0) {
  const auto same = [](double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); };
  SCOPED_TRACE(testing::Message() << what << ", surface " << surface << ", ray " << j << " of " << n);
  EXPECT_EQ(block.valid[j], alone.valid[k]);
  EXPECT_TRUE(same(block.x[j], alone.x[k])) << block.x[j] << " vs " << alone.x[k];
  EXPECT_TRUE(same(block.y[j], alone.y[k])) << block.y[j] << " vs " << alone.y[k];
  EXPECT_TRUE(same(block.z[j], alone.z[k])) << block.z[j] << " vs " << alone.z[k];
  EXPECT_TRUE(same(block.dx[j], alone.dx[k]));
  EXPECT_TRUE(same(block.dy[j], alone.dy[k]));
  EXPECT_TRUE(same(block.dz[j], alone.dz[k]));
}

TEST(TraceBlocks, EveryEdgeRayIsTracedAsAloneWhateverItsPlaceInTheBlock) {
  const TracedSystem system = block_system();
  const auto& rays = edge_rays();
  std::vector<std::vector<SurfaceTrace>> alone;
  for (std::size_t k = 0; k < rays.size(); ++k) alone.push_back(trace_bundle(system, bundle_of(1, k)));

  // The fates the table promises, so the comparison below is not vacuous.
  const auto& image = [&](std::size_t k) -> const SurfaceTrace& { return alone[k].back(); };
  EXPECT_EQ(image(0).valid[0], 1);
  EXPECT_EQ(image(2).valid[0], 1);
  EXPECT_EQ(alone[3][1].valid[0], 0);
  EXPECT_EQ(alone[4][0].valid[0], 1);  // reaches the sphere ...
  EXPECT_EQ(image(4).valid[0], 0);     // ... but never leaves the glass
  for (std::size_t k = 6; k < rays.size(); ++k) EXPECT_EQ(image(k).valid[0], 0) << rays[k].what;

  for (const std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 2047u, 2048u, 2049u, 4100u}) {
    for (const std::size_t offset : {0u, 3u}) {
      for (const bool parallel : {false, true}) {
        const auto records = trace_bundle(system, bundle_of(n, offset), {.parallel = parallel});
        ASSERT_EQ(records.size(), system.size());
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t k = (j + offset) % rays.size();
          for (std::size_t i = 0; i < records.size(); ++i) {
            expect_same_ray(records[i], j, alone[k][i], rays[k].what, i, n);
            if (testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

TEST(TraceBlocks, ImageRecordOnlyKeepsTheSameImageAndNothingElse) {
  const TracedSystem system = block_system();
  const RayBundle bundle = bundle_of(2049, 1);
  const auto every = trace_bundle(system, bundle);
  for (const bool parallel : {false, true}) {
    const auto image = trace_bundle(system, bundle, {.parallel = parallel, .image_record_only = true});
    ASSERT_EQ(image.size(), system.size());
    for (std::size_t i = 0; i + 1 < image.size(); ++i) EXPECT_EQ(image[i].size(), 0u);
    EXPECT_EQ(image.back().valid, every.back().valid);
    for (std::size_t j = 0; j < bundle.size(); ++j)
      expect_same_ray(image.back(), j, every.back(), "image record", image.size() - 1, bundle.size(), j);
  }
}

// A caller tracing batch after batch into the same buffers gets, batch by
// batch, the records a fresh trace gives: never a ray of an earlier, larger
// batch, never a record the options leave out; and a batch no larger than an
// earlier one writes into the memory that one left.
TEST(TraceBlocks, BuffersReusedFromBatchToBatchGiveTheRecordsOfAFreshTrace) {
  const TracedSystem blocks = block_system();
  const TracedSystem lens = test_lens();
  const struct {
    const TracedSystem* system;
    std::size_t n;
    TraceOptions options;
  } batches[] = {
      {&blocks, 4100, {.parallel = true}},
      {&blocks, 33, {}},
      {&blocks, 2049, {.image_record_only = true}},
      {&blocks, 2049, {.parallel = true, .image_record_only = true}},
      {&lens, 3000, {.parallel = true}},
      {&blocks, 0, {}},
      {&blocks, 17, {.parallel = true}},
  };
  TraceBuffers buffers;
  for (std::size_t b = 0; b < std::size(batches); ++b) {
    const auto& batch = batches[b];
    SCOPED_TRACE(testing::Message() << "batch " << b);
    const RayBundle bundle = bundle_of(batch.n, b);
    const auto fresh = trace_bundle(*batch.system, bundle, batch.options);
    const auto& reused = trace_bundle(*batch.system, bundle, batch.options, buffers);
    EXPECT_EQ(&reused, &buffers.records());
    ASSERT_EQ(reused.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(reused[i].size(), fresh[i].size()) << "surface " << i;
      for (std::size_t j = 0; j < fresh[i].size(); ++j)
        expect_same_ray(reused[i], j, fresh[i], "reused buffers", i, batch.n, j);
    }
    if (testing::Test::HasFailure()) return;
  }
  const double* image = buffers.records().back().x.data();
  trace_bundle(blocks, bundle_of(1000, 0), {.parallel = true}, buffers);
  EXPECT_EQ(buffers.records().back().x.data(), image) << "a smaller batch allocated afresh";
}

TEST(TraceBlocks, AnEmptyBundleGivesEmptyRecords) {
  const auto records = trace_bundle(block_system(), RayBundle{});
  ASSERT_EQ(records.size(), 3u);
  for (const SurfaceTrace& r : records) EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace lumic
