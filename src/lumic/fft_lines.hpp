#pragma once
// One-dimensional FFTW transforms of many lines at once, and the aligned
// storage they run on: the PSF/MTF transforms and the Strehl ratio's search
// share them.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <complex>
#include <cstddef>

namespace lumic {

using Complex = std::complex<double>;

// Rows of M complex values in FFTW-aligned storage, fresh for every call: the
// program's allocator keeps the memory of one call's rows for the next, so
// they fault no pages in, and none sit idle on a thread after the call.
class AlignedLines {
 public:
  AlignedLines() = default;
  AlignedLines(const AlignedLines&) = delete;
  AlignedLines& operator=(const AlignedLines&) = delete;
  ~AlignedLines();

  // Room for `count` values (the earlier ones are not kept).
  Complex* reserve(std::size_t count);

 private:
  void* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Elements from one line of M to the next: whole 64-byte units, so that every
// line starts as aligned as the first.
std::size_t line_stride(std::size_t m);

// Unscaled transforms of `rows` lines of M, `line_stride(m)` apart, from `in`
// to `out` (the same lines or, faster, others; `in` is then left undefined);
// forward uses exp(-2 pi i jk / M).
void transform_lines(Complex* in, Complex* out, std::size_t m, std::size_t rows, bool forward);

// In-place unscaled 2-D transform of a row-major M x M array of any alignment.
void transform_square(Complex* data, std::size_t m, bool forward);

// The smallest length at least `m` with no prime factor above 7.
std::size_t fft_friendly(std::size_t m);

// body(begin, end) over [0, count) in chunks of `per_task` on the pool. The
// chunks are fixed, so the transforms they cut do not depend on the number
// of threads.
template <class Body>
void for_chunks(std::size_t count, std::size_t per_task, const Body& body) {
  tbb::parallel_for(std::size_t{0}, (count + per_task - 1) / per_task, [&](std::size_t chunk) {
    const std::size_t begin = chunk * per_task;
    body(begin, std::min(count, begin + per_task));
  });
}

}  // namespace lumic
