// The real long commands in the loopback server (run in this process): a
// Monte Carlo run, a sensitivity table, an MTF-curve run and the optimisers
// end soon after their requester goes (HTTP or socket) or after the page's
// Stop, and never to make room for another request; requests over their work budget
// are refused before they run, with the limit named, and a request whose work
// outruns its estimate ends at its limit. Meanwhile a save is answered
// without waiting for any of them. Every command runs under a meter that
// notes what its run did: a stop is judged by the work counted after it, a
// limit by the work counted at it, never by the clock, which a loaded machine
// stretches as it likes; the clock bounds only a hang, in minutes. The times
// measured are printed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "lumic/bundle.hpp"
#include "lumic/system.hpp"
#include "lumic/trace.hpp"
#include "probe_requests.hpp"
#include "router/json.hpp"
#include "router/surface_json.hpp"
#include "router/work_budget.hpp"
#include "server/loopback_server.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::eventually;
using testing::masked_text_frame;
using testing::open_socket;
using testing::own_origin;
using testing::send_bytes;

// Far above any loaded figure: only a hang goes past it.
constexpr auto kHangGuard = 5min;
// The work a run may count once stopped: the pieces under way then, one per
// thread. The largest here are a surface of a block of rays through an odd
// asphere of a thousand terms and a through-focus step, a few million
// crossings at most (5e6 in all measured on eight threads); the runs below
// that ignored their stop would count the rest of their 1e10 to 1e11.
const double kWorkAfterStop = 2e6 * std::max(4u, std::thread::hardware_concurrency());

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Json cooke_triplet() {
  struct Row {
    double radius, thick;
    const char* glass;
    double sd;
    bool stop;
  };
  const Row rows[] = {{22.01359, 3.25896, "N-SK16", 7.5, false}, {-435.76044, 6.00755, "", 7.5, false},
                      {-22.21328, 0.99997, "F2", 5.5, false},    {20.29192, 4.75041, "", 5.0, true},
                      {79.6836, 2.95208, "N-SK16", 5.5, false},  {-18.39533, 42.20778, "", 8.0, false}};
  Json surfaces = Json::array();
  for (const Row& r : rows) {
    Json s = Json::object();
    s["radius"] = r.radius;
    s["thick"] = r.thick;
    s["glass"] = r.glass;
    s["sd"] = r.sd;
    s["isSto"] = r.stop;
    surfaces.push_back(s);
  }
  Json image = Json::object();
  image["radius"] = nullptr;
  image["thick"] = 0.0;
  image["glass"] = "";
  image["sd"] = 22.0;
  image["isImg"] = true;
  surfaces.push_back(image);
  Json args = Json::object();
  args["surfaces"] = surfaces;
  args["fields"] = Json::array({0.0, 14.0, 20.0});
  args["wavelengths"] = Json::array({0.48, 0.55, 0.65});
  args["primaryWlIdx"] = 1;
  args["wavelength"] = 0.55;
  return args;
}

// The studio's largest run: 5,000 focus-compensated polychromatic samples
// (minutes of work).
std::string monte_carlo_body() {
  Json args = cooke_triplet();
  Json specs = Json::array();
  for (int s = 0; s < 6; ++s)
    for (const char* param : {"radius", "thickness", "tilt_x"}) {
      Json spec = Json::object();
      spec["surface_idx"] = s;
      spec["param"] = param;
      spec["delta"] = 0.02;
      specs.push_back(spec);
    }
  args["specs"] = specs;
  args["nSamples"] = 5000;
  args["polychromatic"] = true;
  args["focusCompensator"] = true;
  return write_json(args);
}

std::string sensitivity_body() {
  Json args = nlohmann::json::parse(monte_carlo_body());
  Json many = Json::array();
  for (int i = 0; i < 400; ++i) many.push_back(args["specs"][static_cast<std::size_t>(i % 18)]);
  args["specs"] = many;
  return write_json(args);
}

std::string mtf_curves_body(int count = 1000) {
  Json args = cooke_triplet();
  Json fields = Json::array();
  for (int i = 0; i < count; ++i) fields.push_back(20.0 * i / (count - 1));
  args["fields"] = fields;
  args["methodIdx"] = 3;  // polychromatic: every field over every wavelength
  return write_json(args);
}

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0.0;
};

// What the meter of one run counted when its body returned.
struct MeterReading {
  std::string command;
  double work = 0.0;
  double work_after_stop = 0.0;
  bool stopped = false;
  double limit = 0.0;
};

// The runs of every command, as their meters saw them: the ones under way,
// and the ones ended, in the order they ended.
class Meters {
 public:
  // `command` with a body that notes its run's meter.
  Command metered(const Command& command) {
    Command copy = command;
    copy.handler = [this, body = command.handler, name = command.name](const RequestArgs& args,
                                                                       CommandContext& context) {
      const Running running(*this, name, context.run);
      return body(args, context);
    };
    return copy;
  }

  std::vector<MeterReading> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void forget_ended() {
    std::lock_guard lock(mutex_);
    ended_.clear();
  }
  std::vector<MeterReading> ended(std::string_view command) const {
    std::vector<MeterReading> runs;
    for (const MeterReading& r : ended())
      if (r.command == command) runs.push_back(r);
    return runs;
  }
  // The runs of `command` whose body has begun, ended or not.
  int begun(std::string_view command) const {
    std::lock_guard lock(mutex_);
    const auto found = begun_.find(command);
    return found == begun_.end() ? 0 : found->second;
  }
  // The work counted so far by the runs under way.
  double work_under_way() const {
    std::lock_guard lock(mutex_);
    double work = 0.0;
    for (const RunControl* run : live_) work += run->work_done();
    return work;
  }

 private:
  // Lists a run while its body runs, and notes its meter when it returns or throws.
  class Running {
   public:
    Running(Meters& meters, std::string command, RunControl& run)
        : meters_(meters), command_(std::move(command)), run_(run) {
      std::lock_guard lock(meters_.mutex_);
      meters_.live_.push_back(&run_);
      ++meters_.begun_[command_];
    }
    ~Running() {
      std::lock_guard lock(meters_.mutex_);
      std::erase(meters_.live_, &run_);
      meters_.ended_.push_back(
          {command_, run_.work_done(), run_.work_after_stop(), run_.stop_requested(), run_.work_limit()});
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Meters& meters_;
    std::string command_;
    RunControl& run_;
  };

  mutable std::mutex mutex_;
  std::vector<const RunControl*> live_;
  std::map<std::string, int, std::less<>> begun_;
  std::vector<MeterReading> ended_;
};

// A stop that took: the run was stopped, and counted no more than the pieces
// under way then.
void expect_stopped_soon(const std::vector<MeterReading>& runs, const std::string& label) {
  ASSERT_EQ(runs.size(), 1u) << label;
  EXPECT_TRUE(runs[0].stopped) << label << ": it ran to its end";
  EXPECT_LE(runs[0].work_after_stop, kWorkAfterStop) << label;
  std::printf("measured: %s counted %.3g crossings after its stop, %.3g in all\n", label.c_str(),
              runs[0].work_after_stop, runs[0].work);
}

// Traces the Cooke triplet over and over, counting its work, until its run
// ends it; its estimate says it is nothing. It starts tracing once `go` is
// set, so that what is sent meanwhile is answered while it holds the command
// thread, whatever the load.
Command trace_until_stopped(std::atomic<bool>& started, std::atomic<bool>& go) {
  return {.name = "trace_until_stopped",
          .handler =
              [&started, &go](const RequestArgs&, CommandContext& context) -> Reply {
                started = true;
                for (const auto give_up = Clock::now() + kHangGuard; !go && Clock::now() < give_up;)
                  std::this_thread::sleep_for(1ms);
                const Json design = cooke_triplet();
                std::vector<lumic::JsSurface> surfaces;
                for (const Json& s : design["surfaces"]) surfaces.push_back(read_js_surface(s));
                const lumic::BuiltSystem built = lumic::build_system(surfaces, &context.run);
                const lumic::RayBundle rays = lumic::make_bundle(built.system, "grid", 20000, 5.0, 0.55, 10.0);
                // About three times what the limit allows, should the meter fail.
                for (int i = 0; i < 2000; ++i) lumic::trace_bundle(built.system, rays, {.image_record_only = true});
                return reject("the meter never ended it");
              },
          .estimate = [](const UnboundArgs&) { return WorkEstimate{1.0}; },
          .fewer = "rays"};
}

class LongRunsStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.storage_file = home_.path() / "page-storage.json";
    for (const Command& command : command_table()) metered_.emplace(command.name, meters_.metered(command));
    metered_.emplace(extra_.name, meters_.metered(extra_));
    config.lookup = [this](std::string_view name) -> const Command* {
      const auto found = metered_.find(name);
      return found == metered_.end() ? nullptr : &found->second;
    };
    server_ = std::make_unique<LoopbackServer>(std::move(config));
    server_->start();
  }
  void TearDown() override {
    trace_go_ = true;
    server_->stop();
  }

  std::string path(const std::string& rest) const { return "/" + server_->token() + "/" + rest; }

  Answer post(const std::string& name, const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(300, 0);
    const auto start = Clock::now();
    auto res = client.Post(path("api/invoke/" + name).c_str(), body, "application/json");
    return res ? Answer{res->status, res->body, seconds(Clock::now() - start)} : Answer{};
  }
  // A save of a small file, as the page sends it while something else runs.
  Answer save() {
    Json args = Json::object();
    args["path"] = (home_.path() / "design.kst").string();
    args["content"] = "{\"version\":1}";
    return post("write_file", write_json(args));
  }
  std::future<Answer> post_async(const std::string& name, const std::string& body) {
    return std::async(std::launch::async, [this, name, body] { return post(name, body); });
  }
  std::size_t running() const { return server_->runner().running_tasks(); }

  // A request sent on a raw connection, left open until the caller closes it.
  int send_and_hold(const std::string& name, const std::string& body) {
    const int fd = testing::connect_loopback(server_->port());
    send_bytes(fd, "POST " + path("api/invoke/" + name) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(server_->port()) + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    return fd;
  }

  // Waits until the runs under way have counted some work: past their setup.
  void wait_until_under_way() {
    ASSERT_TRUE(eventually([this] { return meters_.work_under_way() > 0.0; }));
  }
  // Waits until the running tasks have ended after `leave`.
  void end_by(const std::function<void()>& leave) {
    leave();
    ASSERT_TRUE(eventually([this] { return running() == 0; }));
  }

  std::atomic<bool> trace_started_{false}, trace_go_{false};
  const Command extra_ = trace_until_stopped(trace_started_, trace_go_);
  Meters meters_;
  std::map<std::string, Command, std::less<>> metered_;
  testing::TempDir home_{"long-runs-stop"};
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(LongRunsStop, RunsEndSoonAfterTheirHttpRequesterCloses) {
  for (const auto& [name, body] : {std::pair{"run_monte_carlo", monte_carlo_body()},
                                   std::pair{"run_sensitivity", sensitivity_body()},
                                   std::pair{"compute_mtf_curves", mtf_curves_body()}}) {
    const int fd = send_and_hold(name, body);
    ASSERT_TRUE(eventually([this] { return running() == 1; })) << name;
    wait_until_under_way();
    end_by([fd] { ::close(fd); });
    expect_stopped_soon(meters_.ended(name), name);
  }
}

TEST_F(LongRunsStop, ARunEndsSoonAfterItsSocketCloses) {
  const auto [fd, answer] = open_socket(server_->port(), path("api/socket"), own_origin(server_->port()));
  ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  send_bytes(fd, masked_text_frame("1 run_monte_carlo\n" + monte_carlo_body()));
  ASSERT_TRUE(eventually([this] { return running() == 1; }));
  wait_until_under_way();
  end_by([fd = fd] { ::close(fd); });
  expect_stopped_soon(meters_.ended("run_monte_carlo"), "run_monte_carlo");
}

// A stopped Monte Carlo run answers the samples it finished, or says it was
// stopped when that came before its first sample (a slow sanitizer build may
// not have finished one by then).
void expect_stopped_monte_carlo(const Answer& answer) {
  if (answer.status == 200) {
    EXPECT_LT(nlohmann::json::parse(answer.body)["n_samples"].get<int>(), 5000) << answer.body;
  } else {
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("stopped"), std::string::npos) << answer.body;
  }
}

// The studio's Stop: a Monte Carlo run answers the samples it has, a
// sensitivity table says it was stopped.
TEST_F(LongRunsStop, ThePagesStopEndsMonteCarloAndSensitivity) {
  auto monte_carlo = post_async("run_monte_carlo", monte_carlo_body());
  auto sensitivity = post_async("run_sensitivity", sensitivity_body());
  ASSERT_TRUE(eventually([this] { return running() == 2; }));
  wait_until_under_way();
  end_by([this] { EXPECT_EQ(post("stop_optimization", "{}").body, "null"); });
  expect_stopped_soon(meters_.ended("run_monte_carlo"), "run_monte_carlo");
  expect_stopped_soon(meters_.ended("run_sensitivity"), "run_sensitivity");

  expect_stopped_monte_carlo(monte_carlo.get());
  const Answer sens = sensitivity.get();
  EXPECT_EQ(sens.status, 400);
  EXPECT_NE(sens.body.find("stopped"), std::string::npos) << sens.body;
}

// The page's Stop is for optimisation and tolerancing: an MTF refresh goes on.
TEST_F(LongRunsStop, ThePagesStopLeavesAnMtfRunAlone) {
  auto curves = post_async("compute_mtf_curves", mtf_curves_body(100));
  ASSERT_TRUE(eventually([this] { return meters_.begun("compute_mtf_curves") == 1; }));
  EXPECT_EQ(post("stop_optimization", "{}").body, "null");
  const Answer answer = curves.get();
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body)[3].size(), 100u);
}

// A stopped MTF run answers as every stopped command does, never with empty
// curves that a page would draw as a lens without contrast.
TEST_F(LongRunsStop, AStoppedMtfRunIsRejectedAsStopped) {
  auto requester = std::make_shared<Requester>();
  std::promise<Reply> answered;
  server_->runner().submit("compute_mtf_curves", mtf_curves_body(),
                           [&answered](Reply reply) { answered.set_value(std::move(reply)); }, requester);
  // The body itself must have begun: a run that holds a thread may still
  // find its requester gone before it starts, and is then not run at all.
  ASSERT_TRUE(eventually([this] { return meters_.begun("compute_mtf_curves") == 1; }));
  requester->leave();
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(kHangGuard), std::future_status::ready);
  expect_stopped_soon(meters_.ended("compute_mtf_curves"), "compute_mtf_curves");
  const Reply stopped = reply.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.text, "command 'compute_mtf_curves' was stopped before it finished");
}

// A page's optimisation is never stopped to make room: with a DLS running,
// sixteen quick analyses from two other pages (a refresh of a few panels in
// two tabs) are all answered while it runs on, and it ends on the Stop alone.
TEST_F(LongRunsStop, ARunningOptimisationRunsOnThroughABurstOfQuickAnalyses) {
  auto dls = post_async("optimize", write_json(testing::optimisation(cooke_triplet(), 1000, "dls")));
  ASSERT_TRUE(eventually([this] { return running() == 1; }));
  std::string tab;
  int id = 0;
  for (int method = 0; method < 4; ++method) {
    Json args = cooke_triplet();
    args["methodIdx"] = method;
    tab += masked_text_frame(std::to_string(++id) + " compute_mtf_curves\n" + write_json(args));
  }
  for (const double field : {0.0, 7.0, 14.0, 20.0}) {
    Json args = cooke_triplet();
    args["fieldAngle"] = field;
    args["targetFrequency"] = 30.0;
    args["defocusRange"] = 0.2;
    args["nSteps"] = 21;
    args["gridSize"] = 32;
    args["fNumber"] = 5.0;
    tab += masked_text_frame(std::to_string(++id) + " through_focus_mtf\n" + write_json(args));
  }
  std::vector<int> tabs;
  for (int t = 0; t < 2; ++t) {
    const auto [fd, handshake] = open_socket(server_->port(), path("api/socket"), own_origin(server_->port()));
    ASSERT_EQ(handshake.rfind("HTTP/1.1 101", 0), 0u) << handshake;
    tabs.push_back(fd);
  }
  for (const int fd : tabs) send_bytes(fd, tab);
  for (const int fd : tabs) {
    const auto answers = testing::receive_answers(fd, static_cast<std::size_t>(id), 120);
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(id));
    for (const auto& [answer_id, answer] : answers) {
      EXPECT_EQ(answer.substr(0, 4), "200\n") << answer_id << ": " << answer.substr(0, 300);
    }
  }
  // The optimisation still runs, unstopped, until the page's Stop (the
  // analyses leave the pool just after their answers).
  EXPECT_TRUE(eventually([this] { return running() == 1; }));
  EXPECT_EQ(dls.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(post("stop_optimization", "{}").body, "null");
  ASSERT_EQ(dls.wait_for(kHangGuard), std::future_status::ready);
  expect_stopped_soon(meters_.ended("optimize"), "the DLS");
  const Answer stopped = dls.get();
  ASSERT_EQ(stopped.status, 200) << stopped.body.substr(0, 300);
  const Json result = nlohmann::json::parse(stopped.body);
  EXPECT_TRUE(result.at("stopped").get<bool>());
  std::printf("measured: the DLS ran on through %d quick analyses and stopped on the Stop after %s iterations\n",
              2 * id, result.contains("iterations") ? result["iterations"].dump().c_str() : "?");
  for (const int fd : tabs) ::close(fd);
}

TEST_F(LongRunsStop, RequestsOverTheirBudgetAreRefusedBeforeTheyRun) {
  struct Case {
    std::string command;
    Json args;
    std::string limit;
  };
  Json huge = cooke_triplet();
  Json fields = Json::array();
  Json wavelengths = Json::array();
  for (int i = 0; i < 1000; ++i) {
    fields.push_back(i * 0.02);
    wavelengths.push_back(0.45 + i * 0.0002);
  }
  huge["fields"] = fields;
  huge["wavelengths"] = wavelengths;
  huge["nRays"] = 500;
  Json monte_carlo = nlohmann::json::parse(monte_carlo_body());
  monte_carlo["fields"] = fields;
  monte_carlo["wavelengths"] = wavelengths;
  const Case cases[] = {{"spot_diagram", huge, "1e+08 allowed"},
                        {"ray_fan", huge, "1e+08 allowed"},
                        {"run_monte_carlo", monte_carlo, "1e+12 allowed"}};
  for (const Case& c : cases) {
    const Answer answer = post(c.command, write_json(c.args));
    EXPECT_EQ(answer.status, 400) << c.command;
    EXPECT_NE(answer.body.find("asks for too much work"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(c.limit), std::string::npos) << answer.body;
  }
  EXPECT_EQ(meters_.ended().size(), 0u) << "a body ran";
}

// A pupil-grid request (wavefront, through focus) on 24 odd aspheres of
// 1,000 terms each.
Json odd_pupil_request() {
  Json args = testing::with_odd_surfaces(cooke_triplet(), 24, 1000);
  args["fieldAngle"] = 14.0;
  args["gridSize"] = 64;
  args["nSteps"] = 21;
  args["targetFrequency"] = 30.0;
  args["defocusRange"] = 0.2;
  args["fNumber"] = 4.5;
  return args;
}

TEST_F(LongRunsStop, RequestsThatAskForTooMuchAreRefusedAtOnce) {
  const Json page_spot = [] {
    Json args = cooke_triplet();
    args["nRays"] = 6;
    return args;
  }();
  Json long_names = cooke_triplet();
  long_names["surfaces"] = testing::with_long_glass_names(cooke_triplet(), 65536)["surfaces"];
  Json copies = cooke_triplet();
  copies["surfaces"] = Json::array();
  const Json one = cooke_triplet()["surfaces"];
  for (int i = 0; i < 1428; ++i)
    for (const Json& s : one) copies["surfaces"].push_back(s);
  Json thousand_fields = testing::with_odd_surfaces(cooke_triplet(), 12, 8);
  thousand_fields["fields"] = Json::array();
  for (int i = 0; i < 1000; ++i) thousand_fields["fields"].push_back(i * 0.02);
  Json evolution = testing::optimisation(long_names, 4, "de");
  evolution["popSize"] = 10000;
  Json odd = testing::with_odd_surfaces(cooke_triplet(), 240, 1000);
  odd["nRays"] = 21;
  odd["nRings"] = 3;
  odd["nPoints"] = 51;
  odd["maxField"] = 20.0;
  const Json odd_pupil = odd_pupil_request();
  const struct {
    std::string command;
    Json args;
  } cases[] = {
      {"spot_diagram", testing::with_odd_surfaces(page_spot, 240, 1000)},
      {"ray_fan", odd},
      {"find_best_focus_rms", [&] { Json a = odd; a["defocusRange"] = 1.0; return a; }()},
      {"distortion_curve", odd},
      {"wavefront_map", odd_pupil},
      {"get_operand_values", [&] { Json a = long_names; a["operands"] = testing::operands_of("efl", 10000); return a; }()},
      {"get_operand_values", [&] { Json a = copies; a["operands"] = testing::operands_of("axial_color", 10000); return a; }()},
      {"optimize", testing::optimisation(cooke_triplet(), 2000, "dls")},
      {"optimize", testing::optimisation(cooke_triplet(), 4000, "dls")},
      {"optimize", testing::optimisation(thousand_fields, 3, "dls")},
      {"optimize", testing::optimisation(cooke_triplet(), 10000, "nelder-mead")},
      {"optimize", evolution},
  };
  for (const auto& c : cases) {
    const std::string body = write_json(c.args);
    const Answer answer = post(c.command, body);
    std::printf("measured: %s (%zu bytes) refused in %.3f s\n", c.command.c_str(), body.size(), answer.seconds);
    EXPECT_EQ(answer.status, 400) << c.command;
    EXPECT_NE(answer.body.find("asks for too much work"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(meters_.ended().size(), 0u) << "a body ran";
}

// A request the estimate lets through but whose work outruns it (here a test
// command that traces until it is stopped) ends at the meter's limit, having
// counted no more than the pieces under way then; a save and a stop are
// answered while it holds the command thread, the next analysis after it.
TEST_F(LongRunsStop, ARequestThatOutrunsItsEstimateEndsAtItsLimit) {
  auto outrun = post_async("trace_until_stopped", "{}");
  ASSERT_TRUE(eventually([this] { return trace_started_.load(); }));
  const Answer saved = save();
  const Answer stop = post("stop_optimization", "{}");
  trace_go_ = true;
  const Answer paraxial = post("paraxial_analysis", write_json(cooke_triplet()));
  const Answer ended = outrun.get();
  std::printf("measured: a request ended by its limit after %.3f s; save %.3f s, stop %.3f s, next analysis %.3f s\n",
              ended.seconds, saved.seconds, stop.seconds, paraxial.seconds);
  EXPECT_EQ(ended.status, 400);
  EXPECT_EQ(nlohmann::json::parse(ended.body).value("error", ""),
            "command 'trace_until_stopped' reached its work limit of 1e+08 ray-surface crossings before it "
            "finished; use fewer rays");
  const std::vector<MeterReading> runs = meters_.ended("trace_until_stopped");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].stopped) << "a limit is not a stop, nor is the optimisers' Stop";
  EXPECT_EQ(runs[0].limit, kCommandWorkLimit);
  EXPECT_GT(runs[0].work, runs[0].limit);
  EXPECT_LE(runs[0].work, runs[0].limit + kWorkAfterStop);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stop.body, "null");
  EXPECT_EQ(paraxial.status, 200);
  const std::vector<MeterReading> all = meters_.ended();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].command, "write_file");
  EXPECT_EQ(all[1].command, "stop_optimization");
  EXPECT_EQ(all[2].command, "trace_until_stopped");
  EXPECT_EQ(all[3].command, "paraxial_analysis") << "the next analysis waits for the command thread";
}

// The long runs of the probe that the estimate lets through end soon after
// the page's Stop: each reads it inside every piece (a merit, a generation's
// member, a row of the pivoted solve), not once per iteration.
TEST_F(LongRunsStop, LongRunsEndSoonAfterThePagesStop) {
  Json evolution = testing::optimisation(cooke_triplet(), 4, "de");
  evolution["popSize"] = 10000;
  Json thousand_fields = cooke_triplet();
  for (int i = 0; i < 997; ++i) thousand_fields["fields"].push_back(i * 0.02);
  const struct {
    std::string label;
    Json args;
  } cases[] = {
      {"differential evolution of 10,000 members", evolution},
      {"damped least squares of 1,000 variables", testing::optimisation(cooke_triplet(), 1000, "dls")},
      {"Nelder-Mead of 3,000 variables", testing::optimisation(cooke_triplet(), 3000, "nelder-mead")},
      {"hybrid over 1,000 fields", testing::optimisation(thousand_fields, 4, "hybrid")},
  };
  for (const auto& c : cases) {
    meters_.forget_ended();
    auto run = post_async("optimize", write_json(c.args));
    ASSERT_TRUE(eventually([this] { return running() == 1; })) << c.label;
    wait_until_under_way();
    // Answered while the run goes on: the stop comes only after it.
    const Answer saved = save();
    EXPECT_EQ(saved.status, 200);
    end_by([this] { EXPECT_EQ(post("stop_optimization", "{}").body, "null"); });
    const Answer answer = run.get();
    std::printf("measured: %s; a save meanwhile %.3f s\n", c.label.c_str(), saved.seconds);
    expect_stopped_soon(meters_.ended("optimize"), c.label);
    // Stopped before its first merit, or with the best design so far.
    if (answer.status == 200) {
      EXPECT_TRUE(nlohmann::json::parse(answer.body).at("stopped").get<bool>()) << c.label;
    } else {
      EXPECT_NE(answer.body.find("was stopped"), std::string::npos) << answer.body;
    }
  }
}

// One MTF field, or one through-focus step traced finer, on odd aspheres is
// a long piece of work: it ends soon after its requester leaves, not when the
// field or the step is done.
TEST_F(LongRunsStop, DiffractionRunsOnAsphericSurfacesEndSoonAfterTheirRequesterLeaves) {
  Json mtf = testing::with_odd_surfaces(cooke_triplet(), 200, 1000);
  mtf["fields"] = Json::array({14.0});
  mtf["methodIdx"] = 0;
  const Json focus = odd_pupil_request();
  for (const auto& [name, args] : {std::pair{"compute_mtf_curves", mtf}, std::pair{"through_focus_mtf", focus}}) {
    const int fd = send_and_hold(name, write_json(args));
    ASSERT_TRUE(eventually([this] { return running() == 1; })) << name;
    wait_until_under_way();
    end_by([fd] { ::close(fd); });
    expect_stopped_soon(meters_.ended(name), name);
  }
}

// A large design a person makes: 60 weak lenses' surfaces, 12 fields and 12
// wavelengths.
Json large_design() {
  Json surfaces = Json::array();
  for (int i = 0; i < 60; ++i) {
    Json s = Json::object();
    s["radius"] = i == 59 ? Json(nullptr) : Json(i % 2 == 0 ? 2000.0 : -2000.0);
    s["thick"] = 2.0;
    s["glass"] = i % 2 == 0 && i < 59 ? "N-BK7" : "";
    s["sd"] = 200.0;
    if (i == 0) s["isSto"] = true;
    if (i == 59) s["isImg"] = true;
    surfaces.push_back(s);
  }
  Json args = Json::object();
  args["surfaces"] = surfaces;
  args["fields"] = Json::array();
  args["wavelengths"] = Json::array();
  for (int i = 0; i < 12; ++i) {
    args["fields"].push_back(0.05 * i);
    args["wavelengths"].push_back(0.45 + 0.02 * i);
  }
  args["primaryWlIdx"] = 5;
  args["wavelength"] = 0.55;
  return args;
}

// The largest value of every setting the page offers, on that design: each
// request is accepted and answers (the optimisers for one iteration; the
// tolerancing runs at their largest take minutes, see the manual test below).
TEST_F(LongRunsStop, ThePagesLargestSettingsAreAcceptedAndFinish) {
  const Json large = large_design();
  const auto with = [&](std::initializer_list<std::pair<const char*, Json>> extra) {
    Json args = large;
    for (const auto& [key, value] : extra) args[key] = value;
    return args;
  };
  Json variables = Json::array();
  for (int s = 0; s < 59; ++s)
    for (const char* param : {"radius", "thickness", "conic"}) {
      Json v = Json::object();
      v["surface_idx"] = s;
      v["param"] = param;
      v["min"] = -5000.0;
      v["max"] = 5000.0;
      variables.push_back(v);
    }
  const std::pair<std::string, Json> requests[] = {
      {"paraxial_analysis", large},
      {"trace_prescription", with({{"nRays", 9}})},
      {"spot_diagram", with({{"nRays", 10}})},
      {"spot_diagram", with({{"nRays", 500}, {"sampling", "grid"}})},
      {"ray_fan", with({{"nRays", 101}})},
      {"chromatic_aberration", with({{"nRays", 200}})},
      {"seidel_aberrations", with({{"fieldAngle", 0.55}})},
      {"distortion_curve", with({{"maxField", 0.55}, {"nPoints", 51}})},
      {"vignetting_map", with({{"maxField", 0.55}, {"nRays", 500}, {"nFieldSamples", 51}})},
      {"find_best_focus_rms", with({{"defocusRange", 2.0}, {"nRings", 6}})},
      {"wavefront_map", with({{"fieldAngle", 0.55}, {"gridSize", 128}})},
      {"through_focus_mtf", with({{"fieldAngle", 0.55}, {"targetFrequency", 30.0}, {"defocusRange", 0.2},
                                  {"nSteps", 61}, {"gridSize", 32}, {"fNumber", 8.0}})},
      {"compute_mtf_curves", with({{"methodIdx", 3}})},
      {"optimize", with({{"variables", variables}, {"operands", Json::array()}, {"method", "dls"}, {"maxIters", 1}})},
      {"optimize", with({{"variables", variables}, {"operands", Json::array()}, {"method", "nelder-mead"}, {"maxIters", 1}})},
      {"optimize", with({{"variables", variables}, {"operands", Json::array()}, {"method", "de"}, {"maxIters", 1}})},
      {"optimize", with({{"variables", variables}, {"operands", Json::array()}, {"method", "hybrid"}, {"maxIters", 2}})},
  };
  for (const auto& [name, args] : requests) {
    const Answer answer = post(name, write_json(args));
    std::printf("measured: %s at the page's largest settings answered in %.3f s\n", name.c_str(), answer.seconds);
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body.substr(0, 300);
  }
}

// Run by hand (--gtest_also_run_disabled_tests): the tolerancing runs at the
// page's largest settings on that design take minutes of every core.
TEST_F(LongRunsStop, DISABLED_ThePagesLargestTolerancingFinishes) {
  Json specs = Json::array();
  for (const char* param : {"radius", "thickness", "index_n", "decenter_x", "decenter_y", "tilt_x", "tilt_y"})
    for (int s = 0; s < 59; ++s) {
      Json spec = Json::object();
      spec["surface_idx"] = s;
      spec["param"] = param;
      spec["delta"] = 0.01;
      specs.push_back(spec);
    }
  Json args = large_design();
  args["specs"] = specs;
  args["polychromatic"] = true;
  args["focusCompensator"] = true;
  args["nSamples"] = 5000;
  for (const char* name : {"run_sensitivity", "run_monte_carlo"}) {
    const Answer answer = post(name, write_json(args));
    std::printf("measured: %s at the page's largest settings answered in %.1f s\n", name, answer.seconds);
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  }
}

// Run by hand (--gtest_also_run_disabled_tests): the probe's requests at
// their full size, each refused at once.
TEST_F(LongRunsStop, DISABLED_TheProbesAtFullSizeAreRefusedAtOnce) {
  Json page_spot = cooke_triplet();
  page_spot["nRays"] = 6;
  Json long_names = cooke_triplet();
  long_names["surfaces"] = testing::with_long_glass_names(cooke_triplet(), 1 << 20)["surfaces"];
  long_names["operands"] = testing::operands_of("efl", 10000);
  Json evolution = testing::optimisation(long_names, 4, "de");
  evolution["popSize"] = 10000;
  const std::pair<std::string, Json> requests[] = {
      {"spot_diagram", testing::with_odd_surfaces(page_spot, 2397, 1000)},
      {"get_operand_values", long_names},
      {"optimize", testing::optimisation(cooke_triplet(), 3000, "dls")},
      {"optimize", testing::optimisation(cooke_triplet(), 4000, "dls")},
      {"optimize", evolution},
  };
  for (const auto& [name, args] : requests) {
    const std::string body = write_json(args);
    const Answer answer = post(name, body);
    std::printf("measured: %s (%zu bytes) answered %d in %.3f s\n", name.c_str(), body.size(), answer.status,
                answer.seconds);
    EXPECT_EQ(answer.status, 400);
    // The design of a thousand terms a surface is too large even to read.
    const bool refused = answer.body.find("asks for too much work") != std::string::npos ||
                         answer.body.find("arguments too large to read") != std::string::npos;
    EXPECT_TRUE(refused) << answer.body.substr(0, 300);
  }
}

}  // namespace
}  // namespace kestrum
