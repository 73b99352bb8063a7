#pragma once
// The one process-wide request to stop optimising: `stop_optimization` and
// closing the window raise it, every optimiser reads it at the head of each
// iteration, and every new `optimize` run clears it.
#include <atomic>

namespace kestrum {

void request_optimization_stop();
void clear_optimization_stop();
bool optimization_stop_requested();

// The flag itself, for the optimisers, which take it by reference (tests hand
// them a flag of their own). Read and written relaxed.
std::atomic<bool>& optimization_stop_flag();

}  // namespace kestrum
