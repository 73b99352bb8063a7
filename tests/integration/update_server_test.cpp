// The update commands against an update server on 127.0.0.1, with curl
// replaced on PATH by a wrapper that logs its arguments and runs the real one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "run/command_runner.hpp"
#include "unit/update_test_support.hpp"
#include "update/update_commands.hpp"

namespace kestrum {
namespace {

using testing::TestPublisher;
namespace fs = std::filesystem;
using testing::UpdateSandbox;
using testing::read_bytes;
using testing::write_bytes_to;

// The explicit length of 16 is needed because the literal holds a zero byte: without it
// std::string would stop after "installer". With the 100000 'x' the installer is 100016 bytes, and
// the zero and 0xff bytes show up a download that treats the body as text.
const std::string kInstaller = std::string("installer\0bytes\xff", 16) + std::string(100000, 'x');

// The size cap of the tests' downloads: the installer above fits under it.
constexpr std::size_t kTestCap = 256 * 1024;

// Serves the manifest as set, and at every other path the installer (its
// signature at "<path>.sig"). Paths holding "missing" answer 404 pages, as
// do signatures of paths holding "unsigned"; "forbidden" answers 403.
// "/sized-<n>" serves n bytes with their length announced, "/streamed-<n>"
// n bytes in chunks without it, both with 64-byte signatures; the signature
// of "/bigsig.bin" is one byte over the signature cap.
class UpdateServer {
 public:
  // The signature is made once, over the same bytes the catch-all route serves. The routes are
  // registered before the listening thread starts, and httplib takes the first route that matches,
  // so the special paths have to stand before ".*".
  explicit UpdateServer(const TestPublisher& publisher) : signature_(publisher.sign(kInstaller)) {
    server_.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's threads while a test may call set_manifest, so body and
      // status are read under one lock.
      const std::lock_guard lock(mutex_);
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    // Without this route the signature of a sized or streamed path would fall through to ".*" and
    // be answered with the installer's signature. Tests of the installer cap need only a signature
    // that fits its own cap.
    server_.Get(R"(/(sized|streamed)-\d+\.sig)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64, 'g'), "application/octet-stream");
    });
    server_.Get("/bigsig.bin.sig", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxSignatureBytes + 1, 'g'), "application/octet-stream");
    });
    server_.Get(R"(/sized-(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 's'), "application/octet-stream");
    });
    server_.Get(R"(/streamed-(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // For 262145 bytes the provider is called 17 times: 16 chunks of 16384 and a last one of a
      // single byte. `offset` counts what has been sent so far.
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream",
                                       [total](std::size_t offset, httplib::DataSink& sink) {
                                         const std::string chunk(std::min<std::size_t>(16384, total - offset), 'c');
                                         sink.write(chunk.data(), chunk.size());
                                         // Chunked content has no announced end, so done() has to
                                         // be called with the last chunk, or the client would go
                                         // on waiting for more.
                                         if (offset + chunk.size() == total) sink.done();
                                         return true;
                                       });
    });
    // A manifest that never ends and an installer of n bytes (announced)
    // that come a little at a time, for as long as the client stays.
    server_.Get("/trickle/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        // The first piece is 14 bytes and each later one a single byte, so the offset passes 200
        // after 188 pieces, or about 19 seconds. That is well beyond curl's limit of 10 s, yet it
        // lets the handler end by itself if the client stays.
        if (offset > 200) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++trickled_;
        return sink.write(offset == 0 ? "{\"version\":\"0." : "9", offset == 0 ? 14 : 1);
      });
    });
    server_.Get(R"(/trickle-(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // `length` is what is still to be sent. At 1024 bytes every 50 ms, 200000 bytes take about
      // 10 seconds and 400000 about 20, which leaves a test time to stop the transfer midway.
      res.set_content_provider(std::stoul(req.matches[1]), "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 const std::string chunk(std::min<std::size_t>(1024, length), 't');
                                 (void)offset;
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    // The order of the checks matters: "missing" and "forbidden" come before the plain ".sig"
    // case, so signatures under those paths get the error too. "unsigned" counts only together
    // with ".sig", so the installer there is served and its signature alone fails.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("missing") != std::string::npos ||
          (req.path.find("unsigned") != std::string::npos && req.path.ends_with(".sig"))) {
        res.status = 404;
        res.set_content("<html>404 Not Found</html>", "text/html");
      } else if (req.path.find("forbidden") != std::string::npos) {
        res.status = 403;
        res.set_content("<html>403 Forbidden</html>", "text/html");
      } else if (req.path.ends_with(".sig")) {
        res.set_content(signature_, "application/octet-stream");
      } else {
        res.set_content(kInstaller, "application/octet-stream");
      }
    });
    // Binding to a free port comes before the thread starts, so port_ is settled before a handler
    // or base() can read it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The constructor
    // returns only once the loop is running, so a test's first request finds the server up.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which lets join() finish. The join has to happen here,
  // before the members the handlers use are destroyed; destroying a thread that is still joinable
  // would end the process.
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }
  // Body and status change under the same lock, so a request sees either the old pair or the new
  // one. The status goes back to 200 unless it is given, so an earlier 404 does not carry over to
  // the next manifest.
  void set_manifest(std::string body, int status = 200) {
    const std::lock_guard lock(mutex_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string manifest_url() const { return base() + "/updates/latest.json"; }
  // The pieces of the never-ending manifest sent so far.
  int trickled() const { return trickled_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  // Guards manifest_ and manifest_status_. signature_ and port_ need no lock, as they are set
  // before the thread starts and not changed afterwards.
  std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string signature_;
  int port_ = 0;
  // Counted by a handler thread and polled by the test's thread, hence atomic.
  std::atomic<int> trickled_{0};
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, the address asks for port 0, which lets the system pick a free one.
  // getsockname then reads which port it was, and closing the socket without ever listening leaves
  // a port that refuses connections.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Version and address are pasted in unescaped, so neither may hold a quote or a backslash. The
// fixed date and notes are the values the first test expects back; the markup in the notes has to
// come through unchanged.
std::string manifest(const std::string& version, const std::string& url) {
  return R"({"version":")" + version + R"(","release_date":1764900000,"download_url":")" + url +
         R"(","notes":"Faster <b>traces</b>"})";
}

class UpdateAgainstServer : public ::testing::Test {
 protected:
  // server_ signs the installer with publisher_ while it is built, and the settings get the
  // matching public key, so a download from this server verifies. The settings point at the server
  // only in the body, once its port is known.
  UpdateAgainstServer() : server_(publisher_) {
    sandbox_.settings().manifest_url = server_.manifest_url();
    sandbox_.settings().public_key_base64 = publisher_.public_key_base64();
    sandbox_.settings().max_installer_bytes = kTestCap;
  }
  // The exact arguments of a manifest fetch, in order. Tests compare the whole list, so an added
  // or moved option in the update code has to be changed here as well.
  std::vector<std::string> manifest_fetch() const {
    return {"-s", "-S", "--fail", "-w", kStatusLine, "-L", "--max-time", "10", server_.manifest_url()};
  }
  std::size_t files_in_downloads() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(sandbox_.downloads()), fs::directory_iterator()));
  }

  // curl's write-out format of the status line, with curl's own escapes.
  static constexpr const char* kStatusLine = R"(\nkestrum-http-status:%{http_code}\n)";

  // The order of these members counts: server_ takes publisher_ in its constructor, so the
  // publisher has to be declared first. Destruction runs the other way, and the server is stopped
  // while the sandbox still exists.
  UpdateSandbox sandbox_;
  TestPublisher publisher_;
  UpdateServer server_;
};

TEST_F(UpdateAgainstServer, FetchesOnceAnHourAndSavesTheManifest) {
  server_.set_manifest(manifest("0.3.0", server_.base() + "/k.bin"));
  const UpdateInfo info = update_check(sandbox_.settings());
  EXPECT_TRUE(info.has_update);
  EXPECT_EQ(info.latest_version, "0.3.0");
  EXPECT_EQ(info.release_date_unix, 1764900000.0);
  EXPECT_EQ(info.notes, "Faster <b>traces</b>");
  EXPECT_EQ(sandbox_.curl_runs(), std::vector<std::vector<std::string>>{manifest_fetch()});
  const auto saved = load_update_cache();
  ASSERT_TRUE(saved);
  // The cache fields are, in order, version, release date, download address, notes, time of the
  // last check and path of the downloaded installer. The path is empty because nothing has been
  // downloaded yet.
  EXPECT_EQ(*saved, (UpdateCache{"0.3.0", 1764900000, server_.base() + "/k.bin", "Faster <b>traces</b>",
                                 sandbox_.now, ""}));

  // The time of the first fetch is kept because sandbox_.now, the clock the update code sees here,
  // is moved. The two steps lie on either side of the limit: 3599 s still answers from the cache,
  // 3600 s fetches again.
  const double fetched = sandbox_.now;
  sandbox_.now = fetched + 3599;
  update_check(sandbox_.settings());
  EXPECT_EQ(sandbox_.curl_runs().size(), 1u) << "younger than an hour: no fetch";
  sandbox_.now = fetched + 3600;
  update_check(sandbox_.settings());
  EXPECT_EQ(sandbox_.curl_runs().size(), 2u);
  EXPECT_EQ(load_update_cache()->last_checked, fetched + 3600);
}

TEST_F(UpdateAgainstServer, AnEmptyVersionFetchesEveryTime) {
  server_.set_manifest("not found", 404);
  // The cache was checked just now, so its age alone would prevent a fetch; the empty version is
  // what forces one. The 404 stores nothing, so the second check meets the same cache and has to
  // fetch again.
  sandbox_.seed_cache(UpdateCache{"", 0, "", "", sandbox_.now, ""});
  update_check(sandbox_.settings());
  update_check(sandbox_.settings());
  EXPECT_EQ(sandbox_.curl_runs().size(), 2u);
}

TEST_F(UpdateAgainstServer, ABadManifestLeavesTheCacheAsItWas) {
  // Last checked 7200 s ago, this cache is past the hour and each case really fetches. Its release
  // lies 86400 s, one day, back, and the 6.0 days remaining expected below are what is left of
  // seven.
  const UpdateCache stale{"0.3.0", sandbox_.now - 86400, "https://h/k.bin", "old", sandbox_.now - 7200,
                          "/somewhere/k.bin"};
  const struct {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"404 page", "<html>404 Not Found</html>", 404},
      {"date as text", R"({"version":"0.4.0","release_date":"1","download_url":"","notes":""})", 200},
      {"repeated key", R"({"version":"0.4.0","version":"0.5.0","release_date":1,"download_url":"","notes":""})", 200},
      {"notes missing", R"({"version":"0.4.0","release_date":1,"download_url":""})", 200},
      {"text after", R"({"version":"0.4.0","release_date":1,"download_url":"","notes":""}x)", 200},
      {"over 1 MiB", "{\"notes\":\"" + std::string(std::size_t{1} << 20, 'n') + "\"}", 200},
  };
  for (const auto& c : cases) {
    // Seeded anew for each case, so that a case which did damage the cache would not spoil the
    // ones after it. The file is compared byte by byte, which also catches a change in its layout.
    sandbox_.seed_cache(stale);
    const std::string before = read_bytes(sandbox_.cache_file());
    server_.set_manifest(c.body, c.status);
    const UpdateInfo info = update_check(sandbox_.settings());
    EXPECT_EQ(read_bytes(sandbox_.cache_file()), before) << c.what;
    EXPECT_EQ(info.latest_version, "0.3.0") << c.what;
    EXPECT_EQ(info.days_remaining, 6.0) << c.what;
  }
  // One curl run for each case shows that the old answer came after a real fetch and not from
  // skipping it.
  EXPECT_EQ(sandbox_.curl_runs().size(), std::size(cases));
}

TEST_F(UpdateAgainstServer, ANewVersionForgetsTheDownloadedInstaller) {
  for (const auto& [fetched, kept] : {std::pair{"0.3.0", true}, std::pair{"0.3.1", false}}) {
    // A last check at time 0 makes the cache old enough to be fetched again. The recorded path
    // survives when the fetched version is still 0.3.0 and is emptied when it is 0.3.1, since the
    // file belongs to the older version.
    sandbox_.seed_cache(UpdateCache{"0.3.0", 1, "u", "n", 0, "/d/k.bin"});
    server_.set_manifest(manifest(fetched, "u"));
    update_check(sandbox_.settings());
    EXPECT_EQ(load_update_cache()->downloaded_path, kept ? "/d/k.bin" : "") << fetched;
  }
}

TEST_F(UpdateAgainstServer, DownloadsTheInstallerAndItsSignature) {
  const UpdateCache seeded{"0.3.0", 5, "https://h/k.bin", "n", 6, ""};
  sandbox_.seed_cache(seeded);
  // The scheme is in capitals to show that it is matched without regard to case. The port is what
  // follows the last colon of base(), and the address is expected to reach curl exactly as
  // written.
  const std::string url = "HTTP://127.0.0.1:" + server_.base().substr(server_.base().rfind(':') + 1) + "/k.bin";
  const auto result = update_download_only(sandbox_.settings(), url);
  // The error text is streamed only if the assertion fails, and then the variant does hold an
  // UpdateError. Evaluated at any other time, std::get would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<UpdateError>(result).message;
  const fs::path installer = sandbox_.downloads() / "k.bin";
  EXPECT_EQ(std::get<std::string>(result), installer.string());
  EXPECT_EQ(read_bytes(installer), kInstaller);
  EXPECT_EQ(read_bytes(installer.string() + ".sig"), publisher_.sign(kInstaller));
  // Masked with `all`, the mode has to be exactly 0700: the owner may do everything, group and
  // others nothing.
  EXPECT_EQ(fs::status(sandbox_.downloads()).permissions() & fs::perms::all, fs::perms::owner_all);
  // A download may change only the path in the cache. Copying the seeded record and setting that
  // one field checks that version, dates, address and notes stay as they were.
  UpdateCache expected = seeded;
  expected.downloaded_path = installer.string();
  EXPECT_EQ(load_update_cache(), expected);
  const auto runs = sandbox_.curl_runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> head{"-s", "-S", "--fail", "-w", kStatusLine, "-L", "--max-filesize"};
  // Seven fixed options, then ten arguments: the cap, "-o" and its file, "-D" and its file, and
  // the five compared as a block at the end. The size is asserted first because the checks below
  // index into the list.
  ASSERT_EQ(runs[0].size(), head.size() + 10);
  EXPECT_EQ(std::vector(runs[0].begin(), runs[0].begin() + 7), head);
  EXPECT_EQ(runs[0][7], std::to_string(kTestCap));
  EXPECT_EQ(runs[0][8], "-o");
  // Only the start of the temporary names is compared, since their endings are not fixed. They lie
  // beside the final file, and the headers go to a file of their own.
  EXPECT_TRUE(runs[0][9].starts_with(installer.string() + ".part-")) << runs[0][9];
  EXPECT_EQ(runs[0][10], "-D");
  EXPECT_TRUE(runs[0][11].starts_with(installer.string() + ".head.part-")) << runs[0][11];
  EXPECT_EQ(std::vector(runs[0].begin() + 12, runs[0].end()),
            (std::vector<std::string>{"--max-time", "120", "--retry", "2", url}));
  EXPECT_EQ(runs[1][7], "65536") << "a signature is capped far lower";
  EXPECT_EQ(runs[1].back(), url + ".sig");
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.downloads()), fs::directory_iterator()), 2)
      << "no temporary file is left";

  // Downloaded and signed: the installer is launched.
  EXPECT_FALSE(update_install_downloaded(sandbox_.settings()));
  EXPECT_EQ(sandbox_.wait_open_runs(1), (std::vector<std::vector<std::string>>{{installer.string()}}));

  // Without a cache the record is the empty cache plus the path.
  fs::remove(sandbox_.cache_file());
  // k.bin exists from the first download, and the path expected below is the same one: a second
  // download takes the place of the first rather than choosing a new name.
  ASSERT_TRUE(std::holds_alternative<std::string>(update_download_only(sandbox_.settings(), url)));
  UpdateCache only_path;
  only_path.downloaded_path = installer.string();
  EXPECT_EQ(load_update_cache(), only_path);
}

TEST_F(UpdateAgainstServer, AddressesWithoutANameSaveTheFallbackName) {
  // The last part of the first address is empty and that of the second is "..", and neither can
  // name a file in the downloads folder. The server's catch-all route answers both with the
  // installer and a matching signature.
  for (const char* tail : {"/dir/", "/dir/.."}) {
    const auto result = update_download_only(sandbox_.settings(), server_.base() + tail);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << tail;
    EXPECT_EQ(std::get<std::string>(result), (sandbox_.downloads() / "Kestrum_update.dmg").string());
  }
}

TEST_F(UpdateAgainstServer, AFailedDownloadKeepsTheExistingFileAndCache) {
  write_bytes_to(sandbox_.downloads() / "k.bin", "the user's own file");
  sandbox_.seed_cache(UpdateCache{"0.3.0", 5, "u", "n", 6, "/d/old.bin"});
  const std::string cache_before = read_bytes(sandbox_.cache_file());
  // Nothing listens on the port, so curl fails with its code 7 before a byte arrives. The user's
  // file of the same name must survive, which is why a download may not open its final path early.
  const auto result =
      update_download_only(sandbox_.settings(), "http://127.0.0.1:" + std::to_string(closed_port()) + "/k.bin");
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  const std::string& message = std::get<UpdateError>(result).message;
  EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
  EXPECT_NE(message.find("curl: (7)"), std::string::npos) << message;
  EXPECT_EQ(read_bytes(sandbox_.downloads() / "k.bin"), "the user's own file");
  EXPECT_EQ(read_bytes(sandbox_.cache_file()), cache_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.downloads()), fs::directory_iterator()), 1);
}

TEST_F(UpdateAgainstServer, ErrorStatusesAndOversizedFilesLeaveNothingBehind) {
  write_bytes_to(sandbox_.downloads() / "k.bin", "the user's own file");
  sandbox_.seed_cache(UpdateCache{"0.3.0", 5, "u", "n", 6, "/d/old.bin"});
  const std::string cache_before = read_bytes(sandbox_.cache_file());
  const std::string base = server_.base();
  const std::string cap = "256 KiB";  // kTestCap
  // 262145 is 256 * 1024 + 1. A sized answer announces that in its headers, while a streamed one
  // shows it only as the bytes arrive, so the two take different ways to the same message. In the
  // unsigned and bigsig cases the installer itself arrives whole and has to be discarded because
  // of its signature.
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {base + "/missing/k.bin", "Download failed: the server answered HTTP 404 for " + base + "/missing/k.bin"},
      {base + "/forbidden/k.bin", "Download failed: the server answered HTTP 403 for " + base + "/forbidden/k.bin"},
      // The installer is there, its signature is not.
      {base + "/unsigned/k.bin", "Download failed: the server answered HTTP 404 for " + base + "/unsigned/k.bin.sig"},
      // One byte over the cap, announced or not.
      {base + "/sized-262145", "Download failed: " + base + "/sized-262145 is larger than " + cap},
      {base + "/streamed-262145", "Download failed: " + base + "/streamed-262145 is larger than " + cap},
      {base + "/streamed-4194304", "Download failed: " + base + "/streamed-4194304 is larger than " + cap},
      // A signature over its own far smaller cap.
      {base + "/bigsig.bin", "Download failed: " + base + "/bigsig.bin.sig is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    const auto result = update_download_only(sandbox_.settings(), c.url);
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result)) << c.url;
    EXPECT_EQ(std::get<UpdateError>(result).message, c.message);
    // The one file left is the user's own k.bin, written before the loop.
    EXPECT_EQ(files_in_downloads(), 1u) << c.url << ": no partial file is left";
    EXPECT_EQ(read_bytes(sandbox_.downloads() / "k.bin"), "the user's own file") << c.url;
    EXPECT_EQ(read_bytes(sandbox_.cache_file()), cache_before) << c.url;
  }
  EXPECT_TRUE(sandbox_.open_runs().empty());
}

TEST_F(UpdateAgainstServer, FilesUpToTheCapAreKept) {
  // The cap is inclusive: 262144 bytes are exactly kTestCap and are kept, announced or streamed,
  // while the test above refuses one byte more.
  for (const std::string path : {"/sized-262144", "/streamed-262144"}) {
    const auto result = update_download_only(sandbox_.settings(), server_.base() + path);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << path << ": " << std::get<UpdateError>(result).message;
    EXPECT_EQ(fs::file_size(std::get<std::string>(result)), kTestCap) << path;
  }
}

TEST_F(UpdateAgainstServer, AFailedCheckSaysWhyAndKeepsTheLastAnswer) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/updates/latest.json";
  const struct {
    const char* what;
    std::string manifest_url;
    std::string body;
    int status;
    // Only the start is compared, because the rest of curl's message after its code is curl's own
    // wording.
    std::string reason_start;
  } cases[] = {
      {"404", server_.manifest_url(), "<html>404 Not Found</html>", 404, "The update server answered HTTP 404"},
      {"503", server_.manifest_url(), "busy", 503, "The update server answered HTTP 503"},
      {"no manifest", server_.manifest_url(), "<html>hello</html>", 200, std::string(kNotAManifestText)},
      {"nobody listening", closed, "", 200, "The update server could not be reached: curl: (7) "},
  };
  // Two hours old, so the seeded cache is due for a fetch and the failure really happens.
  const double last_fetch = sandbox_.now - 7200;
  for (const auto& c : cases) {
    sandbox_.settings().manifest_url = c.manifest_url;
    server_.set_manifest(c.body, c.status);
    // Each failure is tried without a cache and with one. Without one the answer falls back to
    // version 0.2.0, no update and a last check of 0; with one it still offers 0.3.0 and keeps the
    // old time, so a failed attempt does not count as a check.
    for (const bool ever_checked : {false, true}) {
      if (ever_checked) {
        sandbox_.seed_cache(UpdateCache{"0.3.0", sandbox_.now - 86400, "https://h/k.bin", "old", last_fetch, ""});
      } else {
        fs::remove(sandbox_.cache_file());
      }
      const UpdateInfo info = update_check(sandbox_.settings());
      EXPECT_TRUE(info.check_error.starts_with(c.reason_start)) << c.what << ": " << info.check_error;
      EXPECT_EQ(info.has_update, ever_checked) << c.what;
      EXPECT_EQ(info.last_checked, ever_checked ? last_fetch : 0.0) << c.what;
      EXPECT_EQ(info.latest_version, ever_checked ? "0.3.0" : "0.2.0") << c.what;
    }
  }
  // A check that succeeds has nothing to say.
  sandbox_.settings().manifest_url = server_.manifest_url();
  // The cache left by the last pass of the loop is still two hours old, so this check fetches too.
  server_.set_manifest(manifest("0.3.0", "u"));
  const UpdateInfo info = update_check(sandbox_.settings());
  EXPECT_EQ(info.check_error, "");
  EXPECT_EQ(info.last_checked, sandbox_.now);
}

// A stop ends a trickling transfer and leaves nothing behind; the download
// reports its bytes and its announced size meanwhile. The stop, not curl's
// own limit of 10 s, ends the check: that would answer curl's time-out.
TEST_F(UpdateAgainstServer, AStopEndsATricklingCheckOrDownloadAtOnce) {
  RunControl check_run;
  UpdateWatch watch;
  watch.run = &check_run;
  sandbox_.settings().manifest_url = server_.base() + "/trickle/latest.json";
  // Waits for two pieces, about 0.2 s into the transfer, so that the stop meets a running curl and
  // not one about to start. After two minutes it asks for the stop anyway, so join() below cannot
  // hang.
  std::thread stopper([this, &check_run] {
    // Once the manifest has begun to come; the check has its minutes anyway.
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         server_.trickled() < 2 && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    check_run.request_stop();
  });
  const UpdateInfo info = update_check(sandbox_.settings(), watch);
  // Joined before anything is checked: the thread refers to check_run, and it must not still be
  // joinable when it goes out of scope.
  stopper.join();
  EXPECT_EQ(info.check_error, kCheckStoppedText);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  RunControl download_run;
  // A fresh control is needed, because check_run has already been asked to stop and would end the
  // download at once.
  watch.run = &download_run;
  // Four pieces of 1024 bytes reach the 4096 at which the stop is requested, about 0.2 s into a
  // transfer of about 10 s. The request comes from inside the callback, so a progress callback has
  // to be able to stop its own download.
  watch.progress = [&](std::uint64_t received, std::uint64_t total) {
    reports.emplace_back(received, total);
    if (received >= 4096) download_run.request_stop();
  };
  const auto result = update_download_only(sandbox_.settings(), server_.base() + "/trickle-200000", watch);
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).message, kDownloadStoppedText);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().second, 200000u);
  EXPECT_GE(reports.back().first, 4096u);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  EXPECT_EQ(files_in_downloads(), 0u);
}

// curl's message comes from its standard error; what it received of the
// body never reaches the answer.
TEST_F(UpdateAgainstServer, ACurlFailureNamesNoReceivedBytes) {
  const fs::path fake = sandbox_.home() / "timing-out-curl";
  // The script writes the start of a manifest to standard output, a time-out message to standard
  // error, and exits with curl's code 28. SECRET stands in the body only, so finding it in an
  // error would show that received bytes had leaked into the message.
  testing::write_script(fake, "#!/bin/sh\nprintf '{\"version\":\"SECRET'\n"
                       "echo 'curl: (28) Operation timed out after 10000 milliseconds with 18 bytes received' >&2\n"
                       "exit 28\n");
  sandbox_.settings().curl_program = fake.string();
  const UpdateInfo info = update_check(sandbox_.settings());
  EXPECT_EQ(info.check_error,
            "The update server could not be reached: curl: (28) Operation timed out after 10000 milliseconds with "
            "18 bytes received");
  const auto result = update_download_only(sandbox_.settings(), server_.base() + "/k.bin");
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).message.find("SECRET"), std::string::npos);
}

// Counts the events of one name, from any thread.
class CountingSink final : public EventSink {
 public:
  // Other events pass through unnoticed. The counter is atomic because emit may run on the
  // download's thread while the test reads it.
  void emit(std::string_view event, const Json&) override {
    if (event == "update-progress") ++progress;
  }
  std::atomic<int> progress{0};
};

// The answer of a request without arguments, waited for.
Reply answer_of(CommandRunner& runner, std::string_view name) {
  // The callback holds the promise by reference; get() blocks until the reply has come and so
  // keeps this frame alive for it. A command that does not answer would block the test here.
  std::promise<Reply> answered;
  runner.submit(name, "{}", [&answered](Reply reply) { answered.set_value(std::move(reply)); });
  return answered.get_future().get();
}

// The download is a task: the command thread answers meanwhile, and
// `update_stop` or the requester's leaving ends it.
TEST_F(UpdateAgainstServer, ADownloadRunsBesideTheCommandThreadUntilStopped) {
  // The sink is declared before the runner that refers to it, so it is destroyed after the runner.
  CountingSink events;
  CommandRunner runner(events);
  const std::string body = R"({"downloadUrl":")" + server_.base() + R"(/trickle-400000"})";
  for (const bool by_leaving : {false, true}) {
    events.progress = 0;
    auto requester = std::make_shared<Requester>();
    // Shared with the callback, since a failing ASSERT can leave the test while the download is
    // still running and its reply is yet to come.
    auto answered = std::make_shared<std::promise<Reply>>();
    std::future<Reply> download = answered->get_future();
    runner.submit("update_download_only", body, [answered](Reply r) { answered->set_value(std::move(r)); }, requester);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (events.progress == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(events.progress, 0) << "the download reports its progress";
    // Nothing has been installed or recorded in this sandbox, so the command answers that there is
    // no installer. That it answers at all during the download shows that the command thread is
    // free.
    const Reply other = answer_of(runner, "update_install_downloaded");
    EXPECT_EQ(other.text, kNoInstallerText);
    // A wait of zero only looks at the state: a timeout means that the reply has not come. The
    // whole transfer would take about 20 s, so the download is still under way.
    EXPECT_EQ(download.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still downloading";
    if (by_leaving) {
      requester->leave();
    } else {
      EXPECT_EQ(answer_of(runner, "update_stop").text, "null");
    }
    // Waiting with a limit before get() turns a stop that has no effect into a failure instead of
    // a hang.
    ASSERT_EQ(download.wait_for(std::chrono::minutes(2)), std::future_status::ready) << by_leaving;
    const Reply reply = download.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, kDownloadStoppedText);
  }
  EXPECT_EQ(files_in_downloads(), 0u);
}

TEST(AnnouncedLength, TheLastAnswersContentLength) {
  // The text holds the headers of every answer in turn, redirects included, and the last answer
  // decides. The 5 of a redirect must not stand in for a chunked answer without a length, which
  // gives 0. Case and the space after the colon do not matter, and a value that is no number also
  // gives 0.
  const struct {
    const char* headers;
    std::uint64_t length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 200 OK\r\ncontent-length:77\r\n\r\n", 77},
      {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nHTTP/2 200\r\ncontent-length: 900\r\n\r\n", 900},
      {"HTTP/1.1 200 OK\r\nContent-Length: lots\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_length(c.headers), c.length) << c.headers;
}

}  // namespace
}  // namespace kestrum
