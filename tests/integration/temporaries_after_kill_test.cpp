// `kestrum --serve 0` killed (SIGKILL) in the middle of a large save leaves
// no temporary file beside the user's file: the save's is unnamed while it
// is written. The page store's temporary files that a killed writer left in
// the config folder are removed at the next start.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "files/private_file.hpp"
#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/test_support.hpp"
#include "process_files.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace temporaries_after_kill_test {

namespace fs = std::filesystem;

bool unnamed_files_allowed(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The names in `folder` that begin with `prefix` and end with `suffix`.
std::set<std::string> names_like(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(prefix) && name.ends_with(suffix)) names.insert(name);
  }
  return names;
}

TEST(TemporariesAfterKill, NoTemporaryFileOutlivesAKilledWriter) {
  testing::TempDir home("kill-home");
  testing::TempDir files("kill-files");
  const fs::path design = files.path() / "design.kst";
  std::ofstream(design) << "old design";
  const bool unnamed_allowed = unnamed_files_allowed(files.path());

  auto server = testing::serve_in_home(home);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  const std::string body =
      Json{{"path", design.string()}, {"content", std::string(std::size_t{60} << 20, 'n')}}.dump();
  const std::string request = "POST " + server->base() + "api/invoke/write_file HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server->port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int connection = testing::connect_loopback(server->port());
  ASSERT_GE(connection, 0);
  std::thread sender([&] { (void)testing::send_bytes(connection, request); });
  // The save has its temporary file open: it is being written.
  const bool writing = testing::eventually([&] { return testing::holds_file_in(server->pid(), files.path()); });
  ::kill(server->pid(), SIGKILL);
  server->wait_exit();
  sender.join();
  ::close(connection);
  ASSERT_TRUE(writing) << "the save never began";
  EXPECT_EQ(testing::file_bytes(design), "old design");
  if (unnamed_allowed) {
    EXPECT_EQ(names_like(files.path(), ".kestrum-write-", ""), std::set<std::string>{});
  }

  // What a store write killed before its rename leaves.
  const fs::path store = home.path() / ".config" / "kestrum" / "page-storage.json";
  fs::create_directories(store.parent_path());
  const std::string stale = private_temporary_names(store).fresh();
  std::ofstream(store.parent_path() / stale) << R"({"theme":"half writ)";
  ASSERT_EQ(names_like(store.parent_path(), ".page-storage.json.", ".tmp"), std::set<std::string>{stale});
  server = testing::serve_in_home(home);
  ASSERT_TRUE(server->wait_for_address()) << server->output();
  httplib::Client client("127.0.0.1", server->port());
  const auto items = client.Get((server->base() + "api/storage").c_str());  // the store has started
  ASSERT_TRUE(items);
  EXPECT_EQ(items->status, 200);
  EXPECT_EQ(names_like(store.parent_path(), ".page-storage.json.", ".tmp"), std::set<std::string>{});
  EXPECT_EQ(server->stop(), 0) << server->output();

  if (!unnamed_allowed) {
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files: only the store was checked";
  }
}

}  // namespace temporaries_after_kill_test
}  // namespace kestrum
