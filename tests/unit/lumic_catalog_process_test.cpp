// The process-wide catalogue and registry. Each test runs in its own process
// (one per discovered test), so the set-once folder cell starts empty.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures/glass/temp_folder.hpp"
#include "lumic/catalog.hpp"
#include "lumic/glass_dir.hpp"

namespace lumic {
namespace lumic_catalog_process_test {

// Exercises the catalogue and registry that resolve_glass uses when it is given just a name. A
// test that wants its own tree writes the files and sets the folder override before it resolves
// anything. This file text gives a glass with B1 = 1.25, which marks an answer as coming from that
// tree.
constexpr const char* kFile = "DATA:\n  - type: formula 2\n    coefficients: 0 1.25 0.01\n";

TEST(GlassFolderCell, DefaultIsTheRepositoryDatabase) {
  EXPECT_FALSE(glass_dir_override());
  EXPECT_EQ(glass_dir(), std::string(KESTRUM_SOURCE_DIR) + "/lumic/database/glass");
  EXPECT_EQ(coatings_dir(), std::string(KESTRUM_SOURCE_DIR) + "/lumic/database/coatings");
}

TEST(GlassFolderCell, SetOnceAndReadOnFirstAccess) {
  kestrum_test::TempFolder tree;
  tree.write("schott/ONLY-HERE.yml", kFile);
  EXPECT_TRUE(set_glass_dir_override(tree.path().string()));
  // The second call is refused and leaves the first folder standing.
  EXPECT_FALSE(set_glass_dir_override("/elsewhere"));
  EXPECT_EQ(glass_dir(), tree.path().string());
  const auto coeffs = resolve_glass("only-here");
  ASSERT_TRUE(coeffs);
  EXPECT_EQ(coeffs->b1, 1.25);
  EXPECT_FALSE(resolve_glass("N-SK15"));  // only in the repository's database
}

TEST(ProcessRegistry, ConcurrentRegistrationsAndResolutions) {
  kestrum_test::TempFolder tree;
  tree.write("schott/G.yml", kFile);
  ASSERT_TRUE(set_glass_dir_override(tree.path().string()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread rewrites its own key with the same value while reading shared glasses, so the
    // final contents do not depend on timing.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        register_custom_glass("c" + std::to_string(t), SellmeierCoeffs{double(t), 0, 0, 0.01, 1, 1});
        EXPECT_TRUE(resolve_glass("G"));
        EXPECT_TRUE(resolve_glass("bk7"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Registered as "c0" and asked for as "C0": registry keys are upper-cased.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(resolve_glass("C" + std::to_string(t))->b1, double(t));
}

}  // namespace
}  // namespace lumic
