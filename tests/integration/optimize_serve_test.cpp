// `optimize` and `stop_optimization` over HTTP against `kestrum --serve 0`:
// a stop sent while a long run computes is answered at once, the run ends
// within a generation, and its progress reaches the event stream.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "integration/shell_process.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ServeProcess;
using testing::TempDir;

// A run that only the stop can end early: every cost is negative (the
// thickness enters with weight −1), so the population's spread never falls
// below its threshold, and 100000 generations of 1000 traced members take
// minutes even on eight threads.
const char* kLongRun = R"({
  "surfaces":[{"radius":50,"thick":5,"glass":"N-BK7","sd":1,"isSto":true},
              {"radius":-200,"thick":57.9557002764,"glass":"","sd":2},
              {"radius":null,"thick":0,"glass":"","sd":2,"isImg":true}],
  "fields":[0],"wavelengths":[0.5876],"primaryWlIdx":0,
  "variables":[{"surface_idx":1,"param":"radius","min":-500,"max":-30},
               [1,"thickness",40,80]],
  "operands":[{"kind":"rms_spot"},["center_thickness",null,1,0,-1,1]],
  "method":"de","maxIters":100000,"popSize":1000,"seed":11})";

class OptimizeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::serve_in_home(home_);
    ASSERT_TRUE(server_->wait_for_address()) << server_->output();
  }
  void TearDown() override { EXPECT_EQ(server_->stop(), 0) << server_->output(); }

  httplib::Result post(const std::string& name, const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(120, 0);
    return client.Post((server_->base() + "api/invoke/" + name).c_str(), body, "application/json");
  }

  TempDir home_{"optimize-home"};
  std::unique_ptr<ServeProcess> server_;
};

TEST_F(OptimizeServe, StopIsServedWhileARunComputesAndEndsIt) {
  // Listen to the events first, counting "opt-progress" frames.
  std::atomic<int> progress_frames{0};
  std::atomic<bool> listening{true};
  std::thread listener([&] {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(2, 0);
    while (listening) {
      client.Get((server_->base() + "api/events").c_str(), [&](const char* data, std::size_t length) {
        const std::string text(data, length);
        for (std::size_t at = text.find("event: opt-progress"); at != std::string::npos;
             at = text.find("event: opt-progress", at + 1)) {
          ++progress_frames;
        }
        return listening.load();
      });
    }
  });

  Clock::time_point run_answered;
  auto run = std::async(std::launch::async, [&] {
    auto answer = post("optimize", kLongRun);
    run_answered = Clock::now();
    return answer;
  });
  // Let a few generations pass.
  const auto wait_until = Clock::now() + std::chrono::minutes(2);
  while (progress_frames < 2 && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(progress_frames.load(), 2) << "no progress reached the event stream";

  const auto sent = Clock::now();
  const auto stop = post("stop_optimization", "{}");
  const auto stop_answered = Clock::now();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_EQ(stop->body, "null");
  RecordProperty("stop_latency_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_answered - sent).count()));

  // The limit alone would take minutes: an answer now means the stop ended the run.
  ASSERT_EQ(run.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const auto result = run.get();
  listening = false;
  listener.join();
  ASSERT_TRUE(result);
  RecordProperty("run_end_after_stop_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(run_answered - sent).count()));
  ASSERT_EQ(result->status, 200) << result->body;
  const Json answer = Json::parse(result->body);
  EXPECT_TRUE(answer["success"].get<bool>());
  EXPECT_EQ(answer["message"].get<std::string>().rfind("DE stopped: ", 0), 0u);
  const std::size_t history = answer["merit_history"].size();
  EXPECT_EQ(answer["iterations"].get<std::size_t>() + 1, history);  // the start, then one per generation
  EXPECT_TRUE(answer["stopped"].get<bool>());
  EXPECT_LT(history, 100001u);  // ended by the stop, before the limit
  EXPECT_EQ(answer["surfaces"].size(), 3u);
  EXPECT_EQ(answer["surfaces"][0].size(), 15u);

  // The next run clears the flag and runs to its limit.
  const auto next = post("optimize", R"({
    "surfaces":[{"radius":50,"thick":5,"glass":"N-BK7","sd":1,"isSto":true},
                {"radius":-78.85232614,"thick":59.9557002764,"glass":"","sd":2},
                {"thick":0,"glass":"","sd":2,"isImg":true}],
    "fields":[0],"wavelengths":[0.5876],"primaryWlIdx":0,
    "variables":[[1,"thickness",40,80]],"operands":[],"method":"nelder-mead","maxIters":3,"tolerance":-1})");
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(next->body)["iterations"].get<int>(), 3);
}

TEST_F(OptimizeServe, BindingFailuresAreRejected) {
  const auto res = post("optimize", R"({"surfaces":[],"fields":[0],"wavelengths":[0.55],"primaryWlIdx":0,
      "variables":[],"operands":[[]],"method":"dls"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["error"].get<std::string>(),
            "invalid args for command 'optimize', key 'operands': element 0: invalid length 0, expected "
            "struct JsOperand with 7 elements");
}

// The field keys of the analyses reach the optimisation commands: the merit
// of a finite-conjugate design is the spot diagram's over the same rays.
TEST_F(OptimizeServe, FieldKeysSelectTheSpotDiagramsRays) {
  const std::string design = R"("surfaces":[{"radius":50,"thick":5,"glass":"N-BK7","sd":4,"isSto":true},
              {"radius":-78.85232614,"thick":120,"glass":"","sd":6},
              {"radius":null,"thick":0,"glass":"","sd":8,"isImg":true}],
    "fields":[0,3],"wavelengths":[0.5876],"primaryWlIdx":0)";
  struct Case {
    const char* keys;  // appended to both requests
  };
  for (const Case c : {Case{""}, Case{R"(,"fieldType":null,"objectDist":5,"objectNa":0.5)"},
                       Case{R"(,"fieldType":"OBJECT_HEIGHT","objectDist":150,"objectNa":0.02)"},
                       Case{R"(,"fieldType":"object_height")"}}) {
    const auto spots = post("spot_diagram", "{" + design + R"(,"nRays":64,"sampling":"polar")" + c.keys + "}");
    const auto values = post("get_operand_values",
                             "{" + design + R"(,"operands":[["rms_spot",0],["rms_spot",1]])" + c.keys + "}");
    ASSERT_TRUE(spots && values) << c.keys;
    ASSERT_EQ(values->status, 200) << values->body;
    const Json spot = Json::parse(spots->body);
    const Json merit = Json::parse(values->body);
    for (std::size_t f = 0; f < 2; ++f) {
      const double radius = spot["fields"][f]["per_wavelength"][0]["rms_radius"].get<double>();
      EXPECT_NEAR(merit[f].get<double>(), radius, 1e-12) << c.keys << " field " << f;
    }
  }
  // An object-height design's tolerancing merit: the pooled RMS radius of the
  // same spots.
  const std::string finite = R"(,"fieldType":"object_height","objectDist":150,"objectNa":0.02)";
  const auto spots = post("spot_diagram", "{" + design + R"(,"nRays":64,"sampling":"polar")" + finite + "}");
  const auto sensitivity = post("run_sensitivity", "{" + design + R"(,"specs":[[0,"radius",0.5]])" + finite + "}");
  ASSERT_TRUE(spots && sensitivity);
  double squares = 0.0, rays = 0.0;
  const Json spot_answer = Json::parse(spots->body);
  for (const Json& field : spot_answer["fields"]) {
    const Json& spot = field["per_wavelength"][0];
    const double radius = spot["rms_radius"].get<double>();
    squares += radius * radius * spot["n_valid"].get<double>();
    rays += spot["n_valid"].get<double>();
  }
  const Json table = Json::parse(sensitivity->body);
  EXPECT_NEAR(table["nominal_merit"].get<double>(), std::sqrt(squares / rays), 1e-12) << sensitivity->body;
  EXPECT_TRUE(table["rows"][0]["merit_plus"].is_number()) << sensitivity->body;

  const auto bad = post("optimize", "{" + design + R"(,"variables":[],"operands":[],"method":"dls","objectNa":"wide"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(Json::parse(bad->body)["error"].get<std::string>().find("'objectNa'"), std::string::npos) << bad->body;
}

}  // namespace
}  // namespace kestrum
