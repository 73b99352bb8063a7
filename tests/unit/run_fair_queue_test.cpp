// Jobs of several senders taken in turn: each sender's in its own order, and
// another sender's next job behind at most one of each sender's.
#include "run/fair_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kestrum {
namespace run_fair_queue_test {

// A script of pushes ("A" pushes the next job of sender A) and pops ("-"),
// and the jobs in the order they left (sender letter and number, "A1").
struct Script {
  const char* label;
  std::vector<std::string> steps;
  std::vector<std::string> left;
};

std::vector<std::string> play(const std::vector<std::string>& steps) {
  static const char senders[] = "ABCD";
  FairQueue<std::string> queue;
  std::map<char, int> sent;
  std::vector<std::string> left;
  for (const std::string& step : steps) {
    if (step == "-") {
      left.push_back(queue.pop());
      continue;
    }
    for (const char sender : step) {
      queue.push(&senders[sender - 'A'], std::string(1, sender) + std::to_string(++sent[sender]));
    }
  }
  while (!queue.empty()) left.push_back(queue.pop());
  return left;
}

TEST(FairQueue, SendersTakeTurnsEachInItsOwnOrder) {
  const Script scripts[] = {
      {"one sender keeps its order", {"AAAA"}, {"A1", "A2", "A3", "A4"}},
      {"two senders' queues alternate", {"AAA", "BBB"}, {"A1", "B1", "A2", "B2", "A3", "B3"}},
      {"a sender that comes while another's first runs goes next",
       {"AAAAAA", "-", "B"},
       {"A1", "B1", "A2", "A3", "A4", "A5", "A6"}},
      {"senders that come during one turn keep their order, ahead of the long queue",
       {"AAAA", "-", "B", "C"},
       {"A1", "B1", "C1", "A2", "A3", "A4"}},
      {"a job due this round stays ahead of a newcomer",
       {"AAA", "B", "-", "C"},
       {"A1", "B1", "C1", "A2", "A3"}},
      {"a sender's second job waits for the others' first",
       {"AA", "BB", "C"},
       {"A1", "B1", "C1", "A2", "B2"}},
      {"a sender whose queue ran dry comes back as a newcomer",
       {"A", "BBBB", "-", "-", "A"},
       {"A1", "B1", "A2", "B2", "B3", "B4"}},
      {"three queues take one each per round",
       {"AAA", "BBB", "CCC"},
       {"A1", "B1", "C1", "A2", "B2", "C2", "A3", "B3", "C3"}},
  };
  for (const Script& s : scripts) EXPECT_EQ(play(s.steps), s.left) << s.label;
}

TEST(FairQueue, CountsWhatEachSenderHasWaiting) {
  FairQueue<int> queue;
  const int a = 0, b = 0;
  for (int i = 0; i < 3; ++i) queue.push(&a, i);
  queue.push(&b, 10);
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.waiting(&a), 3u);
  EXPECT_EQ(queue.waiting(&b), 1u);
  EXPECT_EQ(queue.pop(), 0);
  EXPECT_EQ(queue.pop(), 10);
  EXPECT_EQ(queue.waiting(&a), 2u);
  EXPECT_EQ(queue.waiting(&b), 0u);
}

TEST(FairQueue, TakesOutThePickedJobsAndKeepsTheRestInTurn) {
  FairQueue<int> queue;
  const int a = 0, b = 0;
  for (int i = 1; i <= 4; ++i) queue.push(&a, i);
  for (int i = 11; i <= 13; ++i) queue.push(&b, i);
  EXPECT_EQ(queue.take_if([](int job) { return job % 2 == 0; }), (std::vector<int>{2, 12, 4}));
  EXPECT_EQ(queue.waiting(&a), 2u);
  EXPECT_EQ(queue.waiting(&b), 2u);
  std::vector<int> left;
  while (!queue.empty()) left.push_back(queue.pop());
  EXPECT_EQ(left, (std::vector<int>{1, 11, 3, 13}));
  EXPECT_TRUE(queue.take_if([](int) { return true; }).empty());
}

// Random pushes and pops of four senders, checked against the two promises
// by counting: every sender's jobs leave in the order it sent them, and from
// the moment a job comes to a sender with nothing waiting until it leaves, at
// most one job of each other sender leaves.
TEST(FairQueue, RandomTrafficKeepsBothPromises) {
  struct Job {
    int sender;
    int number;
  };
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    FairQueue<Job> queue;
    const int senders[4] = {};
    int sent[4] = {};
    int next_to_leave[4] = {};
    // For a job that came to an empty lane: what left of each sender since.
    std::map<std::pair<int, int>, std::array<int, 4>> watched;
    for (int step = 0; step < 300; ++step) {
      if (random() % 3 != 0 || queue.empty()) {
        const int s = static_cast<int>(random() % 4);
        if (queue.waiting(&senders[s]) == 0) watched[{s, sent[s]}] = {};
        queue.push(&senders[s], {s, sent[s]++});
        continue;
      }
      const Job job = queue.pop();
      ASSERT_EQ(job.number, next_to_leave[job.sender]++) << "sender " << job.sender;
      watched.erase({job.sender, job.number});
      for (auto& [watched_job, left] : watched) {
        if (watched_job.first == job.sender) continue;
        ASSERT_LE(++left[static_cast<std::size_t>(job.sender)], 1)
            << "sender " << job.sender << " went twice ahead of job " << watched_job.second << " of sender "
            << watched_job.first;
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
