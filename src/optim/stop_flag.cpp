#include "optim/stop_flag.hpp"

namespace kestrum {

std::atomic<bool>& optimization_stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Relaxed: the flag carries no data, only the request itself.
void request_optimization_stop() { optimization_stop_flag().store(true, std::memory_order_relaxed); }
void clear_optimization_stop() { optimization_stop_flag().store(false, std::memory_order_relaxed); }
bool optimization_stop_requested() { return optimization_stop_flag().load(std::memory_order_relaxed); }

}  // namespace kestrum
