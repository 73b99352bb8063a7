#pragma once
#include "lumic/system.hpp"

namespace lumic {

// A fixed seven-surface lens (N-BK7 / SF2 triplet, stop on the fourth surface,
// image plane 40 mm behind the last lens surface) for end-to-end checks.
TracedSystem test_lens();

}  // namespace lumic
