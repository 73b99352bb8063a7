#include "lumic/fft_lines.hpp"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>

namespace lumic {
namespace {

// FFTW's planner is not thread-safe; plans are made once per shape and
// direction under this lock and executed concurrently with the new-array
// interface.
struct PlanKey {
  std::size_t m;       // transform length (side of a 2-D transform)
  std::size_t rows;    // 0: one M x M transform; else that many 1-D lines of M
  std::size_t stride;  // elements from one line to the next
  bool forward;
  bool in_place;
  auto operator<=>(const PlanKey&) const = default;
};

class PlanCache {
 public:
  fftw_plan get(const PlanKey& key) {
    std::lock_guard lock(mutex_);
    auto it = plans_.find(key);
    if (it != plans_.end()) return it->second;
    const int side = static_cast<int>(key.m);
    const int sign = key.forward ? FFTW_FORWARD : FFTW_BACKWARD;
    const std::size_t count = key.rows == 0 ? key.m * key.m : key.stride * key.rows;
    auto* scratch = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * count));
    auto* target = key.in_place
                       ? scratch
                       : static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * count));
    fftw_plan plan = nullptr;
    if (key.rows == 0) {
      // UNALIGNED: the 2-D plan runs on std::vector storage of any alignment.
      plan = fftw_plan_dft_2d(side, side, scratch, target, sign, FFTW_ESTIMATE | FFTW_UNALIGNED);
    } else {
      // Line plans run on `AlignedLines` only (every line starting on a
      // 64-byte boundary), so they keep FFTW's SIMD codelets.
      const int stride = static_cast<int>(key.stride);
      plan = fftw_plan_many_dft(1, &side, static_cast<int>(key.rows), scratch, nullptr, 1, stride,
                                target, nullptr, 1, stride, sign, FFTW_ESTIMATE);
    }
    if (target != scratch) fftw_free(target);
    fftw_free(scratch);
    plans_.emplace(key, plan);
    return plan;
  }

 private:
  std::mutex mutex_;
  std::map<PlanKey, fftw_plan> plans_;
};

PlanCache& plan_cache() {
  // Plans live until the process ends; never destroyed, so no thread still
  // running an FFT at exit meets a destroyed plan.
  static PlanCache& cache = *new PlanCache;
  return cache;
}

}  // namespace

AlignedLines::~AlignedLines() { fftw_free(data_); }

Complex* AlignedLines::reserve(std::size_t count) {
  if (count > capacity_) {
    fftw_free(data_);
    data_ = fftw_malloc(sizeof(fftw_complex) * count);
    if (data_ == nullptr) {
      capacity_ = 0;
      throw std::bad_alloc();
    }
    capacity_ = count;
  }
  return static_cast<Complex*>(data_);
}

std::size_t line_stride(std::size_t m) { return (m + 3) / 4 * 4; }

void transform_lines(Complex* in, Complex* out, std::size_t m, std::size_t rows, bool forward) {
  auto* from = reinterpret_cast<fftw_complex*>(in);
  auto* to = reinterpret_cast<fftw_complex*>(out);
  fftw_execute_dft(plan_cache().get({m, rows, line_stride(m), forward, in == out}), from, to);
}

void transform_square(Complex* data, std::size_t m, bool forward) {
  auto* buffer = reinterpret_cast<fftw_complex*>(data);
  fftw_execute_dft(plan_cache().get({m, 0, 0, forward, true}), buffer, buffer);
}

std::size_t fft_friendly(std::size_t m) {
  if (m == 0) return 0;
  for (std::size_t candidate = m;; ++candidate) {
    std::size_t rest = candidate;
    for (std::size_t p : {2, 3, 5, 7})
      while (rest % p == 0) rest /= p;
    if (rest == 1) return candidate;
  }
}

}  // namespace lumic
