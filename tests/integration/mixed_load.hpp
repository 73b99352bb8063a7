#pragma once
// Mixed analyses from many clients at once, as several open pages send them:
// every request the sample designs' refreshes make (the requests of the
// recorded answers), large wavefront maps, spot diagrams and Huygens MTF
// curves of the Cooke triplet, and now and then a request the router
// refuses. The idle-memory test and benchmark load the server with it.
#include <httplib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "router/json.hpp"

namespace kestrum::testing {

// Resident memory of a process, in bytes (0 when it is gone).
inline std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct LoadRequest {
  std::string name;
  std::string body;
  bool refused = false;  // the router answers 400
};

struct LoadRequests {
  std::vector<LoadRequest> start;  // a page opening on the Cooke triplet: custom glasses, then its refresh
  std::vector<LoadRequest> mix;    // what the clients pick from
  std::vector<LoadRequest> heavy;  // picked one time in five
};

inline LoadRequests mixed_load_requests(const std::string& source_dir) {
  std::ifstream file(source_dir + "/tests/fixtures/analysis_answers/requests.json");
  const Json recorded = Json::parse(file);
  LoadRequests requests;
  Json cooke;
  for (const Json& r : recorded) {
    LoadRequest request{r.at("name").get<std::string>(), r.at("body").dump()};
    const std::string sample = r.at("sample").get<std::string>();
    if (sample == "start-up" || sample == "cooke-triplet") requests.start.push_back(request);
    if (sample != "start-up") requests.mix.push_back(std::move(request));
    if (cooke.is_null() && sample == "cooke-triplet") cooke = r.at("body").at("surfaces");
  }
  const Json fields = {0, 14, 20};
  const Json wavelengths = {0.4861, 0.5876, 0.6563};
  const Json heavy[] = {
      {{"surfaces", cooke}, {"fieldAngle", 14}, {"wavelength", 0.5876}, {"gridSize", 512}, {"fNumber", 5}},
      {{"surfaces", cooke}, {"fields", fields}, {"wavelengths", wavelengths}, {"nRays", 60}, {"sampling", "hexapolar"}},
      {{"surfaces", cooke}, {"fields", fields}, {"wavelengths", wavelengths}, {"primaryWlIdx", 1}, {"methodIdx", 1}},
  };
  requests.heavy = {{"wavefront_map", heavy[0].dump()},
                    {"spot_diagram", heavy[1].dump()},
                    {"compute_mtf_curves", heavy[2].dump()},
                    {"spot_diagram", R"({"surfaces":"none"})", true}};
  return requests;
}

struct LoadFigures {
  std::atomic<int> answered{0};  // as expected: 200, or 400 where refused or stopped
  std::atomic<int> failed{0};    // anything else, or no answer
};

inline bool send(httplib::Client& client, const std::string& token, const LoadRequest& request) {
  auto res = client.Post(("/" + token + "/api/invoke/" + request.name).c_str(), request.body, "application/json");
  if (!res) return false;
  return res->status == (request.refused ? 400 : 200);
}

// `clients` connections sending requests one after another until `duration`
// has passed, each its own sequence of picks.
inline void run_mixed_load(int port, const std::string& token, const LoadRequests& requests, int clients,
                           std::chrono::steady_clock::duration duration, LoadFigures& figures) {
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(300, 0);
      std::mt19937 pick(static_cast<unsigned>(c));
      while (std::chrono::steady_clock::now() < until) {
        const std::vector<LoadRequest>& from = pick() % 5 == 0 ? requests.heavy : requests.mix;
        const bool ok = send(client, token, from[pick() % from.size()]);
        ++(ok ? figures.answered : figures.failed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Each request of the list once, in order; answers how many failed.
inline int send_each_once(int port, const std::string& token, const std::vector<LoadRequest>& list) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);
  int failed = 0;
  for (const LoadRequest& request : list) failed += send(client, token, request) ? 0 : 1;
  return failed;
}

}  // namespace kestrum::testing
