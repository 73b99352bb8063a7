// The tolerancing commands through the router: answers, progress events,
// refused arguments, unseeded runs and the page's tolerance file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "files/file_commands.hpp"
#include "router/command.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace tolerance_commands_test {

// Keeps events in order of arrival. It takes no lock, so it serves one run at a time.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
  std::vector<std::pair<std::string, Json>> events;
};

// The S60 singlet as the tolerancing panels send it.
Json s60_args() {
  // Surface 0 is the front of the lens, surface 1 its back, whose thick is the gap to the image.
  // specs is empty here; tests that need tolerances overwrite it.
  return Json::parse(R"({
    "surfaces": [
      {"radius": 50, "thick": 5, "glass": "N-BK7", "sd": 1, "isImg": false, "isSto": true},
      {"radius": -78.85232614, "thick": 57.9557002764, "glass": "", "sd": 2, "isImg": false, "isSto": false},
      {"radius": null, "thick": 0, "glass": "", "sd": 2, "isImg": true, "isSto": false}],
    "fields": [0], "wavelengths": [0.5876], "primaryWlIdx": 0, "specs": []})");
}

Reply invoke(const char* name, const Json& args, EventSink& sink) {
  const Command* command = find_command(name);
  EXPECT_NE(command, nullptr) << name;
  // Control and context are made anew for each call, so runs on different threads have only the
  // sink in common.
  RunControl control;
  CommandContext context{sink, control};
  return run_command(*command, args, context);
}

Reply invoke(const char* name, const Json& args) {
  NullEventSink sink;
  return invoke(name, args, sink);
}

TEST(ToleranceCommands, SensitivityAnswersItsRecord) {
  Json args = s60_args();
  // Both spellings of a specification in one list: an object with keys, and an array of surface
  // index, parameter, delta and name.
  args["specs"] = Json::parse(R"([{"surface_idx":0,"param":"radius","delta":0.1},[1,"thickness",0.1,"gap"]])");
  const Reply reply = invoke("run_sensitivity", args);
  ASSERT_TRUE(reply.ok) << reply.text;
  const Json answer = Json::parse(reply.text);
  std::vector<std::string> keys;
  // Keys are gathered into a list, not a set, so their order is checked too.
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"nominal_merit", "rows", "rss_budget", "linear_budget"}));
  keys.clear();
  for (const auto& [key, value] : answer["rows"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "surface_idx", "param", "delta", "merit_nominal",
                                            "merit_plus", "merit_minus", "delta_merit_plus",
                                            "delta_merit_minus", "worst_case", "sensitivity"}));
  // The gap was given second and is answered first: rows do not follow the order of specs.
  EXPECT_EQ(answer["rows"][0]["name"], "gap");
  EXPECT_NEAR(answer["rows"][0]["merit_plus"].get<double>(), 1.525054e-3, 1e-9);  // independent trace
  // A specification without a name is labelled by its surface counted from one, so index 0 becomes
  // S1.
  EXPECT_EQ(answer["rows"][1]["name"], "S1 radius");
}

TEST(ToleranceCommands, HandEditedSpecificationsAreRefused) {
  for (const char* specs : {R"([{"surface_idx":0,"param":"radius","delta":"0.1"}])",
                            R"([{"surface_idx":-1,"param":"radius","delta":0.1}])"})
    for (const char* command : {"run_sensitivity", "run_monte_carlo"}) {
      Json args = s60_args();
      args["specs"] = Json::parse(specs);
      const Reply reply = invoke(command, args);
      EXPECT_FALSE(reply.ok);
      // rfind with position 0 matches only at the start of the text, so this is a "begins with"
      // test; the detail after the key is left open.
      EXPECT_EQ(reply.text.rfind("invalid args for command '" + std::string(command) + "', key 'specs'", 0), 0u)
          << reply.text;
    }
}

// An absent or null count means 500. Others are held to 10 through 5000: 3 and 0 become 10, and
// 6000 becomes 5000.
TEST(ToleranceCommands, MonteCarloCountsAndProgressEvents) {
  struct Case {
    const char* n_samples;  // JSON text; empty: key absent
    std::uint64_t total;
  };
  for (const Case& c : {Case{"", 500}, Case{"null", 500}, Case{"120", 120}, Case{"3", 10}, Case{"0", 10},
                        Case{"6000", 5000}}) {
    Json args = s60_args();
    if (*c.n_samples) args["nSamples"] = Json::parse(c.n_samples);
    RecordingSink sink;
    const Reply reply = invoke("run_monte_carlo", args, sink);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(Json::parse(reply.text)["n_samples"], c.total) << c.n_samples;
    std::vector<std::uint64_t> done;
    for (const auto& [event, payload] : sink.events) {
      EXPECT_EQ(event, "tol-progress");
      // Comparing the whole dump also fixes the key order and rules out extra keys.
      EXPECT_EQ(payload.dump(), R"({"done":)" + std::to_string(payload["done"].get<std::uint64_t>()) +
                                    R"(,"total":)" + std::to_string(c.total) + "}");
      done.push_back(payload["done"]);
    }
    // One event after every 50 samples and one at the end: 120 gives 50, 100, 120, and 10 gives
    // just 10. The strict j < total keeps a total such as 500 from being listed twice.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t j = 50; j < c.total; j += 50) expected.push_back(j);
    expected.push_back(c.total);
    EXPECT_EQ(done, expected) << c.n_samples;
  }
}

TEST(ToleranceCommands, MonteCarloRefusesNegativeAndFractionalCounts) {
  for (const char* bad : {"-1", "2.5"}) {
    Json args = s60_args();
    args["nSamples"] = Json::parse(bad);
    RecordingSink sink;
    const Reply reply = invoke("run_monte_carlo", args, sink);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text.rfind("invalid args for command 'run_monte_carlo', key 'nSamples'", 0), 0u) << reply.text;
    // The count is refused before the run starts, so no progress may have been sent.
    EXPECT_TRUE(sink.events.empty());
  }
}

// Two runs at once share no state; their events interleave but each run's
// own events stay in order.
TEST(ToleranceCommands, ConcurrentMonteCarloRuns) {
  // Both threads emit into this one sink. Events are sorted by their total, the only mark that
  // tells the runs apart, so the two runs need different sample counts.
  class LockedSink final : public EventSink {
   public:
    void emit(std::string_view, const Json& payload) override {
      // Guards the map as well as the vectors, since operator[] inserts a node the first time a
      // total is seen.
      const std::lock_guard lock(mutex);
      done[payload["total"].get<std::uint64_t>()].push_back(payload["done"]);
    }
    std::mutex mutex;
    std::map<std::uint64_t, std::vector<std::uint64_t>> done;
  } sink;
  Json args = s60_args();
  args["specs"] = Json::parse(R"([[1,"thickness",0.2],[0,"decenter_y",0.05]])");
  // Sized before the threads start: each writes its own element and the vector never reallocates.
  std::vector<Reply> replies(2);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&, i] {
      // A copy for each thread, as setting nSamples on the shared args would be a data race.
      Json mine = args;
      mine["nSamples"] = i == 0 ? 120 : 100;
      replies[i] = invoke("run_monte_carlo", mine, sink);
    });
  // After the joins no thread writes any more, so replies and sink.done can be read without the
  // lock.
  for (auto& run : runs) run.join();
  EXPECT_EQ(Json::parse(replies[0].text)["n_samples"], 120);
  EXPECT_EQ(Json::parse(replies[1].text)["n_samples"], 100);
  EXPECT_EQ(sink.done[120], (std::vector<std::uint64_t>{50, 100, 120}));
  // 100 is itself a multiple of 50, so the closing event is not sent a second time.
  EXPECT_EQ(sink.done[100], (std::vector<std::uint64_t>{50, 100}));
}

// Unseeded runs: the statistics of a random image gap within ±0.5 mm fall in
// the bands of merit(p) integrated over the density of p (independent trace).
TEST(ToleranceCommands, UnseededMonteCarloRunsFallInTheBands) {
  Json args = s60_args();
  args["specs"] = Json::parse(R"([{"surface_idx":1,"param":"thickness","delta":0.5}])");
  // The largest count a run accepts, to keep the scatter small. For the uniform mean the standard
  // error is about 1.883e-3 / sqrt(5000) = 2.7e-5, against a band of 0.03 * 3.2606e-3 = 9.8e-5.
  args["nSamples"] = 5000;
  for (int run = 0; run < 2; ++run) {
    args["distribution"] = "uniform";
    const Json uniform = Json::parse(invoke("run_monte_carlo", args).text);
    EXPECT_NEAR(uniform["mean"].get<double>(), 3.2606e-3, 0.03 * 3.2606e-3);
    EXPECT_NEAR(uniform["std_dev"].get<double>(), 1.8830e-3, 0.04 * 1.8830e-3);
    EXPECT_NEAR(uniform["p90"].get<double>(), 5.859e-3, 0.03 * 5.859e-3);
    // Without the key the draws are normal. They gather nearer the nominal gap, hence the lower
    // mean and p90.
    args.erase("distribution");
    const Json normal = Json::parse(invoke("run_monte_carlo", args).text);
    EXPECT_NEAR(normal["mean"].get<double>(), 1.7430e-3, 0.04 * 1.7430e-3);
    EXPECT_NEAR(normal["p90"].get<double>(), 3.588e-3, 0.05 * 3.588e-3);
  }
}

TEST(ToleranceCommands, MonteCarloWithoutAnyRayAnswersEmptyStatistics) {
  // Having no usable sample is an answer, not an error: n_samples is 0 although n_run is 10, the
  // nominal merit is null, and the statistics are zeros with an empty histogram.
  const Json args = Json::parse(R"({
    "surfaces": [{"thick": 10, "glass": "", "sd": 1, "isSto": true}, {"thick": 10, "glass": "", "sd": 1},
                 {"thick": 0, "glass": "", "sd": 5, "isImg": true}],
    "fields": [30], "wavelengths": [0.5876], "primaryWlIdx": 0,
    "specs": [[1, "thickness", 0.1]], "nSamples": 10, "focusCompensator": true})");
  const Reply reply = invoke("run_monte_carlo", args);
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text,
            R"({"n_samples":0,"nominal_merit":null,"mean":0.0,"std_dev":0.0,"p80":0.0,"p90":0.0,"p95":0.0,)"
            R"("p99":0.0,"hist_bins":[],"hist_counts":[],"n_bins":0,"n_requested":10,"n_run":10,"stopped":false})");
}

// The page saves its list with JSON.stringify(list, null, 2) and sends what it
// loads back as `specs`.
TEST(ToleranceCommands, ToleranceFileRoundTrip) {
  const std::string text = R"([
  {
    "surface_idx": 0,
    "param": "radius",
    "delta": 0.1,
    "name": "S2 Radius",
    "enabled": true
  },
  {
    "surface_idx": 1,
    "param": "thickness",
    "delta": 0.1,
    "name": "",
    "enabled": true
  },
  {
    "surface_idx": 0,
    "param": "index_n",
    "delta": 0.002,
    "name": "Brechzahl Δn — Linse ①",
    "enabled": true
  },
  {
    "surface_idx": 1,
    "param": "tilt_x",
    "delta": 0.001,
    "name": "",
    "enabled": false
  }
])";
  // The process id keeps test processes running side by side from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrum-tolerance-" + std::to_string(::getpid()) + ".tol.json");
  ASSERT_FALSE(write_file(path.string(), text).has_value());
  const auto read = read_file(path.string());
  // Removed before the assertions below, so that a failure there leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  // Byte for byte, including the line breaks and the non-ASCII name.
  EXPECT_EQ(std::get<std::string>(read), text);

  Json from_file = s60_args();
  from_file["specs"] = Json::parse(std::get<std::string>(read));
  Json from_list = s60_args();
  // The same four tolerances as arrays. The second leaves out name and enabled, which must act
  // like the file's "" and true.
  from_list["specs"] = Json::parse(R"([[0,"radius",0.1,"S2 Radius"],[1,"thickness",0.1],
      [0,"index_n",0.002,"Brechzahl Δn — Linse ①",true],[1,"tilt_x",0.001,"",false]])");
  const Reply a = invoke("run_sensitivity", from_file);
  const Reply b = invoke("run_sensitivity", from_list);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, b.text);
  const Json answer = Json::parse(a.text);
  // Four specifications give three rows, because the disabled tilt_x is left out.
  ASSERT_EQ(answer["rows"].size(), 3u);
  EXPECT_EQ(answer["rows"][0]["name"], "Brechzahl Δn — Linse ①");
  EXPECT_EQ(answer["rows"][1]["name"], "S2 thickness");
}

}  // namespace
}  // namespace kestrum
