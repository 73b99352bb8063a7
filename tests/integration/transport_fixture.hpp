#pragma once
// A test with a `kestrum --serve 0` of its own in a fresh home, stopped at the
// test's end, where it must exit 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/transport_client.hpp"

namespace kestrum::testing {

class ServedTest : public ::testing::Test {
 protected:
  // Starts the server with `settings` ("NAME=value") in its environment.
  void serve(std::vector<std::string> settings = {}) {
    server_ = serve_with(home_, std::move(settings));
    ASSERT_TRUE(server_->wait_for_address()) << server_->output();
    port_ = server_->port();
  }
  void TearDown() override {
    if (server_ && server_->pid() > 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
  }

  TempDir home_{"transport-home"};
  std::unique_ptr<ServeProcess> server_;
  int port_ = 0;
};

}  // namespace kestrum::testing
