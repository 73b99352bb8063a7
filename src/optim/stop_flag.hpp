#pragma once
// The one process-wide request to stop optimising: `stop_optimization` and
// closing the window raise it, every optimiser reads it at the head of each
// iteration, and every new `optimize` run clears it.
namespace kestrum {

void request_optimization_stop();
void clear_optimization_stop();
bool optimization_stop_requested();

}  // namespace kestrum
