// The command thread serves its clients in turn: a page with forty
// budget-sized operand evaluations queued on its socket holds another
// client's paraxial analysis behind at most one of them, while its own are
// answered in the order it sent them. The server runs in this process with
// the program's commands, each recording when it starts, so the order is
// read from the server itself, not from the clock.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/mixed_load.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "probe_requests.hpp"
#include "router/json.hpp"
#include "router/work_budget.hpp"
#include "server/loopback_server.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::masked_text_frame;
using testing::send_bytes;

std::mutex started_mutex;
// Command names in the order they began, and "arrived <name>" each time the
// server looked a name up: the last before a command began is its arrival
// at the runner.
std::vector<std::string> started;

std::size_t started_count() {
  std::lock_guard lock(started_mutex);
  return started.size();
}

// The program's command, recording its start.
Command recorded(std::string_view name) {
  Command command = *find_command(name);
  command.handler = [inner = command.handler, name = command.name](const RequestArgs& args, CommandContext& context) {
    {
      std::lock_guard lock(started_mutex);
      started.push_back(name);
    }
    return inner(args, context);
  };
  return command;
}

// The Cooke triplet's request of `command`, as the page opening on it sends it.
Json page_request(std::string_view command) {
  for (const testing::LoadRequest& r : testing::mixed_load_requests(KESTRUM_SOURCE_DIR).start) {
    if (r.name == command) return Json::parse(r.body);
  }
  return Json();
}

// Spot-size operands of the design, over as many rays as the command
// thread's budget lets one request ask for (about a second and a half of one
// core). A count past its list's limit reads as the least it could be, so
// an estimate below the page's own is no fit either.
std::string budget_sized_operand_values(const Command& command, Json args) {
  args["operands"] = testing::operands_of("rms_spot", 4096);
  args["primaryWlIdx"] = 1;
  const auto estimate = [&](std::size_t rays) {
    args["nRays"] = rays;
    const auto read = read_arguments(command, write_json(args));
    return read.has_value() && !over_work_budget(command, *read) ? estimate_work(command, *read).total : 0.0;
  };
  const double page_estimate = estimate(args.value("nRays", std::size_t{6}));
  const auto fits = [&](std::size_t rays) { return estimate(rays) >= page_estimate; };
  std::size_t fit = args.value("nRays", std::size_t{6}), over = 2 * fit;
  while (fits(over)) {
    fit = over;
    over *= 2;
  }
  while (over - fit > 1) {
    const std::size_t middle = fit + (over - fit) / 2;
    (fits(middle) ? fit : over) = middle;
  }
  args["nRays"] = fit;
  return write_json(args);
}

class CommandTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    started.clear();
    ServerConfig config;
    config.storage_file = home_.path() / "page-storage.json";
    config.lookup = [this](std::string_view name) -> const Command* {
      if (name == "paraxial_analysis") {
        std::lock_guard lock(started_mutex);
        started.push_back("arrived paraxial_analysis");
      }
      for (const Command& c : commands_) {
        if (c.name == name) return &c;
      }
      return find_command(name);
    };
    server_ = std::make_unique<LoopbackServer>(std::move(config));
    server_->start();
  }
  void TearDown() override { server_->stop(); }

  std::string path(const std::string& rest) const { return "/" + server_->token() + "/" + rest; }

  const std::vector<Command> commands_ = {recorded("get_operand_values"), recorded("paraxial_analysis")};
  testing::TempDir home_{"command-turns"};
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(CommandTurns, AnotherClientsRequestWaitsForAtMostOneOfAPagesQueuedRequests) {
  constexpr std::size_t kQueued = 40;
  const Json paraxial = page_request("paraxial_analysis");
  const Json spots = page_request("spot_diagram");
  ASSERT_TRUE(paraxial.is_object() && spots.is_object());
  // The spot operands trace the spot diagram's rays at each of its fields.
  const std::string operand_values = budget_sized_operand_values(commands_[0], spots);
  RecordProperty("operand_values_body_bytes", static_cast<int>(operand_values.size()));

  const auto [page, handshake] =
      testing::open_socket(server_->port(), path("api/socket"), testing::own_origin(server_->port()));
  ASSERT_EQ(handshake.rfind("HTTP/1.1 101", 0), 0u) << handshake;
  std::string frames;
  for (std::size_t id = 1; id <= kQueued; ++id) {
    frames += masked_text_frame(std::to_string(id) + " get_operand_values\n" + operand_values);
  }
  send_bytes(page, frames);
  // A long queue in hand: one running, many waiting their turn.
  ASSERT_TRUE(eventually([this] { return started_count() >= 1 && server_->runner().held() >= kQueued / 2; }));

  httplib::Client other("127.0.0.1", server_->port());
  other.set_read_timeout(300, 0);
  auto answer = other.Post(path("api/invoke/paraxial_analysis").c_str(), write_json(paraxial), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body.substr(0, 300);

  std::vector<std::string> order;
  {
    std::lock_guard lock(started_mutex);
    order = started;
  }
  const auto at = std::find(order.begin(), order.end(), "paraxial_analysis");
  ASSERT_NE(at, order.end());
  // Counted from its arrival, not from before it was sent: a loaded machine
  // may take as long as several of the page's requests to deliver it.
  const auto arrived = std::find(std::make_reverse_iterator(at), order.rend(), "arrived paraxial_analysis").base();
  ASSERT_NE(arrived, order.begin()) << "never looked up";
  const auto before = std::count(order.begin(), arrived, "get_operand_values");
  const auto ahead = std::count(arrived, at, "get_operand_values");
  EXPECT_LE(ahead, 1) << "started before it: " << before << " + " << ahead << " of " << kQueued;
  RecordProperty("operand_values_before_the_other_client", static_cast<int>(before + ahead));

  // The page's own answers come in the order it sent its requests.
  const std::string received = testing::receive_until(
      page, [](const std::string& r) { return !testing::server_frames(r).empty(); }, 120);
  std::vector<int> ids;
  for (const std::string& frame : testing::server_frames(received)) {
    ids.push_back(std::stoi(frame.substr(0, frame.find(' '))));
    EXPECT_EQ(frame.compare(frame.find(' ') + 1, 4, "200\n"), 0) << frame.substr(0, 300);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), 1);
  ::close(page);
  EXPECT_TRUE(eventually([this] { return server_->runner().held() == 0; }));
}

}  // namespace
}  // namespace kestrum
