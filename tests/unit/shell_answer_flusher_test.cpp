// The rest of slowly read answers: sent whole to a reader that keeps reading,
// failed for one that stops taking bytes past the stall limit or when the
// flusher stops, and never more held at once than its bound.
#include "shell/answer_flusher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(AnswerFlusher, SendsTheWholeAnswerToAReaderThatKeepsReadingAndGivesItsRoomBack) {
  AnswerFlusher flusher(60s);
  Pair pair;
  const std::string answer(std::size_t{8} << 20, 'a');
  ASSERT_TRUE(flusher.reserve(answer.size()));
  std::promise<bool> done;
  flusher.add(pair.fds[0], answer, answer.size(), [&](bool sent) { done.set_value(sent); });
  std::string received;
  char buffer[65536];
  while (received.size() < answer.size()) {
    const ssize_t n = ::read(pair.fds[1], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(done.get_future().get());
  EXPECT_EQ(received, answer);
  EXPECT_EQ(flusher.held(), 0u);
}

TEST(AnswerFlusher, HoldsNoMoreThanItsBound) {
  AnswerFlusher flusher(60s, 1000);
  EXPECT_TRUE(flusher.reserve(600));
  EXPECT_FALSE(flusher.reserve(401));
  EXPECT_TRUE(flusher.reserve(400));
  EXPECT_FALSE(flusher.reserve(1));
  EXPECT_EQ(flusher.held(), 1000u);
}

// A reader that takes nothing: failed once the stall limit has passed with no
// byte taken (here a short one), or at once when the flusher stops.
TEST(AnswerFlusher, FailsAReaderThatStallsAndWhatIsLeftAtTheStop) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped" : "stalled");
    AnswerFlusher flusher(by_stop ? 1h : 50ms);
    Pair pair;
    const std::string answer(std::size_t{8} << 20, 'a');  // more than the pair's buffers
    ASSERT_TRUE(flusher.reserve(answer.size()));
    std::promise<bool> done;
    flusher.add(pair.fds[0], answer, answer.size(), [&](bool sent) { done.set_value(sent); });
    if (by_stop) flusher.stop();
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(2min), std::future_status::ready);  // hang guard
    EXPECT_FALSE(result.get());
    EXPECT_EQ(flusher.held(), 0u);
  }
}

}  // namespace
}  // namespace kestrum
