// A request head has one deadline, counted from its first byte: a client
// that dribbles a byte every few hundred milliseconds, with the token in its
// path or before any token can be seen, is closed without an answer once it
// has passed, however many bytes it still sends. The deadline is shortened
// here (KESTRUM_HEAD_DEADLINE_MS); each dribble would take twenty times as
// long to finish.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/transport_client.hpp"
#include "integration/transport_fixture.hpp"

namespace kestrum {
namespace deadline_tests {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr auto kHeadDeadline = 3s;
constexpr auto kDribblePause = 300ms;

class TransportDeadlines : public testing::ServedTest {
 protected:
  void SetUp() override {
    serve({"KESTRUM_HEAD_DEADLINE_MS=" + std::to_string(std::chrono::milliseconds(kHeadDeadline).count())});
  }
};

struct Dribbled {
  bool closed = false;   // by the server, before the last byte was sent
  std::string answered;  // what the server sent, if anything
};

// Sends `head` a byte at a time with a pause after each, until the server
// answers or closes the connection, or every byte is sent.
Dribbled dribble(int port, const std::string& head) {
  RawConnection connection(port);
  Dribbled result;
  for (std::size_t i = 0; connection.connected() && i < head.size(); ++i) {
    const bool sent = connection.send(std::string_view(head).substr(i, 1));
    // The pause between bytes is a wait for the server's word.
    const std::string heard = connection.receive(kDribblePause);
    if (heard == "<silent>" && sent) continue;
    result.answered = heard == "<silent>" ? "" : heard;
    result.closed = (heard.empty() || !sent) && i + 1 < head.size();
    break;
  }
  return result;
}

TEST_F(TransportDeadlines, AHeadDribbledPastItsDeadlineIsClosedWithoutAnAnswer) {
  const int port = port_;
  const std::size_t bytes = 20 * (kHeadDeadline / kDribblePause);
  const std::string tokened_line = "GET " + server_->base() + "index.html HTTP/1.1\r\n";
  const std::string tokened = tokened_line + testing::host_line(port) + "X-Dribble: " +
                              std::string(bytes - tokened_line.size(), 'd') + "\r\n\r\n";
  // A request line whose target never ends: no token can be judged in it.
  const std::string tokenless = "GET /" + std::string(bytes, 'x') + " HTTP/1.1\r\n\r\n";
  const struct {
    const char* what;
    std::string head;
  } rows[] = {{"with the token", tokened}, {"before any token", tokenless}};
  // Side by side: a server that re-arms its deadline on every byte keeps both
  // to their last byte.
  std::vector<std::future<Dribbled>> dribbles;
  for (const auto& row : rows) dribbles.push_back(std::async(std::launch::async, dribble, port, row.head));
  for (std::size_t i = 0; i < dribbles.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Dribbled result = dribbles[i].get();
    EXPECT_TRUE(result.closed) << "still open after its last byte";
    EXPECT_EQ(result.answered, "");
  }
}

// A head that comes whole is answered, and so is the next one on its
// connection: the deadline is for a head in progress.
TEST_F(TransportDeadlines, AWholeHeadIsAnsweredUnderAShortDeadline) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  const std::string request = "GET " + server_->base() + "api/shell-info HTTP/1.1\r\n" + testing::host_line(port_) + "\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connection.send(request));
    const auto received = testing::receive_while(
        connection, [](const std::string& r) { return !testing::http_answers(r).answers.empty(); });
    const auto split = testing::http_answers(received.bytes);
    ASSERT_EQ(split.answers.size(), 1u) << received.bytes.substr(0, 300);
    EXPECT_EQ(split.answers[0].status, 200);
  }
}

}  // namespace
}  // namespace deadline_tests
}  // namespace kestrum
