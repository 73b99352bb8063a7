#pragma once
// Jobs of several senders, taken in turn. Every job gets a round: a sender's
// job is due the round after its previous waiting one, or, when it has none
// waiting, the round after the one being served. Jobs leave by round; within
// a round those of senders that had nothing waiting go first, then by
// arrival. So each sender's jobs leave in the order it sent them, and however
// many one sender has waiting, another sender's next job leaves after at most
// one of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrum {

template <class Job>
class FairQueue {
 public:
  // Whoever sent a job; jobs of one sender share a turn.
  using Sender = const void*;

  void push(Sender sender, Job job) {
    Lane& lane = lanes_[sender];
    const bool behind = lane.waiting > 0;
    const std::uint64_t round = (behind ? std::max(lane.last_round, round_) : round_) + 1;
    lane.last_round = round;
    ++lane.waiting;
    jobs_.emplace(Key{round, behind, arrivals_++}, Entry{sender, std::move(job)});
  }

  bool empty() const { return jobs_.empty(); }
  std::size_t size() const { return jobs_.size(); }
  // Jobs of `sender` waiting.
  std::size_t waiting(Sender sender) const {
    const auto lane = lanes_.find(sender);
    return lane == lanes_.end() ? 0 : lane->second.waiting;
  }

  // The job whose turn it is; the queue must not be empty.
  Job pop() {
    auto first = jobs_.begin();
    round_ = first->first.round;
    Job job = std::move(first->second.job);
    forget(first->second.sender);
    jobs_.erase(first);
    return job;
  }

  // Takes out every job `pick` chooses, in the order they would have left.
  template <class Pick>
  std::vector<Job> take_if(Pick pick) {
    std::vector<Job> taken;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (!pick(std::as_const(it->second.job))) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second.job));
      forget(it->second.sender);
      it = jobs_.erase(it);
    }
    return taken;
  }

 private:
  struct Key {
    std::uint64_t round;
    bool behind;  // its sender had a job waiting when it came
    std::uint64_t arrival;
    bool operator<(const Key& other) const {
      if (round != other.round) return round < other.round;
      if (behind != other.behind) return !behind;
      return arrival < other.arrival;
    }
  };
  struct Entry {
    Sender sender;
    Job job;
  };
  struct Lane {
    std::uint64_t last_round = 0;
    std::size_t waiting = 0;
  };

  void forget(Sender sender) {
    const auto lane = lanes_.find(sender);
    if (--lane->second.waiting == 0) lanes_.erase(lane);
  }

  std::map<Key, Entry> jobs_;
  std::unordered_map<Sender, Lane> lanes_;
  std::uint64_t round_ = 0;  // of the job taken last
  std::uint64_t arrivals_ = 0;
};

}  // namespace kestrum
