// Request bodies sent to `kestrum --serve 0` on 127.0.0.1: a number out of
// range is refused wherever it stands, as the JSON library refuses it, and
// bodies of 38 MiB built to cost the most memory per byte are answered with
// the server's peak memory growing by less than five times their size.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "integration/shell_process.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace {

using testing::ServeProcess;
using testing::TempDir;

// A figure of /proc/<pid>/status in bytes: "VmHWM:" the peak resident
// memory, "VmRSS:" the present.
std::size_t memory_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size())) * 1024;
  }
  return 0;
}

// Starts the peak over from the present resident memory.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class RequestReading : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::serve_in_home(home_);
    ASSERT_TRUE(server_->wait_for_address()) << server_->output();
  }
  void TearDown() override {
    if (server_->pid() > 0) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
  }

  // "ok" for a 200, the error text of a 400, else the status; on a
  // connection of its own, so a long upload never meets an idle one's end.
  std::string answer(const std::string& name, const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(600, 0);
    client.set_write_timeout(600, 0);
    auto res = client.Post((server_->base() + "api/invoke/" + name).c_str(), body, "application/json");
    if (!res) return "no answer";
    if (res->status == 200) return "ok";
    if (res->status != 400) return "status " + std::to_string(res->status);
    return Json::parse(res->body).at("error").get<std::string>();
  }

  TempDir home_{"reading-home"};
  std::unique_ptr<ServeProcess> server_;
};

const std::string kSurface = R"({"thick":5,"glass":"","sd":5})";
const std::string kLens =
    R"([{"thick":1e10,"glass":"","sd":0},{"radius":61.07,"thick":4,"glass":"N-BK7","sd":12.5,"isSto":true},)"
    R"({"radius":-61.07,"thick":58.2,"glass":"","sd":12.5},{"thick":0,"glass":"","sd":5,"isImg":true}])";

// The lens with `note` as one more key of its first surface.
std::string lens_noting(const std::string& note) {
  std::string lens = kLens;
  const std::size_t at = lens.find(R"("sd":0})");
  return lens.insert(at + 6, R"(,"note":)" + note);
}

TEST_F(RequestReading, ANumberOutOfRangeIsRefusedWhereverItStands) {
  const std::string not_json = "invalid args for command 'paraxial_analysis': arguments are not a JSON object";
  std::string too_long = "[";
  for (int i = 0; i < 10'001; ++i) too_long += kSurface + ",";
  too_long += "1e400]";
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"surfaces":)" + kLens + R"(,"wavelength":0.5876})", "ok"},
      {R"({"surfaces":)" + kLens + R"(,"wavelength":0.5876,"note":1e400})", not_json},
      {R"({"surfaces":)" + lens_noting("1e400") + R"(,"wavelength":0.5876})", not_json},
      {R"({"surfaces":)" + lens_noting(R"([[{"a":[-1e400]}]])") + R"(,"wavelength":0.5876})", not_json},
      {R"({"surfaces":)" + too_long + R"(,"wavelength":0.5876})", not_json},
      // In range, the same keys are read past.
      {R"({"surfaces":)" + lens_noting("1e300") + R"(,"wavelength":0.5876})", "ok"},
      {R"({"surfaces":)" + lens_noting(R"([[{"a":[-1e300]}]])") + R"(,"wavelength":0.5876})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("paraxial_analysis", c.body), c.answer) << c.body.substr(0, 200);
}

// `head`, then `item` joined by commas up to 38 MiB, then `tail`.
std::string body_of(const std::string& head, const std::string& item, const std::string& tail) {
  constexpr std::size_t kBody = std::size_t{38} << 20;
  std::string body = head + item;
  body.reserve(kBody + tail.size());
  while (body.size() + item.size() + 1 + tail.size() < kBody) body += "," + item;
  return body + tail;
}

TEST_F(RequestReading, BodiesOf38MiBRaiseThePeakByLessThanFiveTimesTheirSize) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator adds red zones and keeps freed memory in its quarantine";
#endif
  const std::string design = R"({"surfaces":)" + kLens + R"(,"wavelength":0.5876,"zz":[)";
  const struct {
    const char* name;
    std::string body;
    std::string answer_start;
  } cases[] = {
      {"paraxial_analysis", body_of(design, "0", "]}"),
       "invalid args for command 'paraxial_analysis': arguments too large to read"},
      {"paraxial_analysis", body_of(design, "[[[]],[]]", "]}"),
       "invalid args for command 'paraxial_analysis': arguments too large to read"},
      {"write_bytes", body_of(R"({"path":"/nonexistent/x","data":[)", "7", ",1.5]}"),
       "invalid args for command 'write_bytes', key 'data': element "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_start);
    reset_peak(server_->pid());
    const std::size_t before = memory_figure(server_->pid(), "VmRSS:");
    EXPECT_EQ(answer(c.name, c.body).substr(0, c.answer_start.size()), c.answer_start);
    const std::size_t peak = memory_figure(server_->pid(), "VmHWM:");
    const std::size_t growth = peak > before ? peak - before : 0;
    std::printf("%-12s peak grew %6.1f MiB for a body of %.1f MiB\n", c.name, static_cast<double>(growth) / (1 << 20),
                static_cast<double>(c.body.size()) / (1 << 20));
    // The reading itself stays within four times the body (unit-tested on
    // every allocation); the server's own receiving of the body adds up to
    // about its size again.
    EXPECT_LT(growth, 5 * c.body.size());
  }
  // And the server answers on.
  EXPECT_EQ(answer("paraxial_analysis", R"({"surfaces":)" + kLens + R"(,"wavelength":0.5876})"), "ok");
}

}  // namespace
}  // namespace kestrum
