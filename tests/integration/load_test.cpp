// A few seconds (and at least fifty answers) of mixed analyses from pages on command sockets and over
// HTTP, with dropped connections, bodies over the limits and a wrong token
// thrown in: every well-formed request is answered, and the server is alive
// afterwards. (The minute-long run with its figures is a benchmark:
// bench/server_load_bench.cpp.)
#include <gtest/gtest.h>
#include <httplib.h>

#include "integration/load_driver.hpp"
#include "integration/shell_process.hpp"

namespace kestrum {
namespace {

TEST(Load, MixedAnalysesWithFaultsAreAllAnsweredAndTheServerGoesOn) {
  testing::TempDir home("load-home");
  auto server = testing::serve_in_home(home);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  testing::LoadDriver driver(server->port(), server->token(), testing::sample_batches(KESTRUM_SOURCE_DIR));
  // Six seconds at least, and on until there is enough load to judge by, on a
  // loaded machine too.
  const testing::LoadReport figures = driver.run(6, 2, std::chrono::seconds(6), {.answered = 51, .faults = 51});
  EXPECT_EQ(figures.errors, 0u) << ::testing::PrintToString(figures.error_samples);
  EXPECT_GT(figures.answered, 50u);
  EXPECT_GT(figures.faults, 50u);
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(30, 0);
  auto alive = client.Post((server->base() + "api/invoke/trace_test").c_str(), "{}", "application/json");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(server->stop(), 0) << server->output();
}

}  // namespace
}  // namespace kestrum
