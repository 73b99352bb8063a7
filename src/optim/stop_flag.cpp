#include "optim/stop_flag.hpp"

#include <atomic>

namespace kestrum {
namespace {
std::atomic<bool> stop_flag{false};
}

// Relaxed: the flag carries no data, only the request itself.
void request_optimization_stop() { stop_flag.store(true, std::memory_order_relaxed); }
void clear_optimization_stop() { stop_flag.store(false, std::memory_order_relaxed); }
bool optimization_stop_requested() { return stop_flag.load(std::memory_order_relaxed); }

}  // namespace kestrum
