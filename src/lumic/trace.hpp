#pragma once
// The sequential real-ray tracer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lumic/bundle.hpp"
#include "lumic/paraxial.hpp"
#include "lumic/system.hpp"
#include "lumic/test_lens.hpp"

namespace lumic {

// An allocator whose `resize` leaves new numbers unset: the parallel tracer
// sizes the records and then writes every element, and zero-filling tens of
// megabytes first costs a tenth of the trace. `resize(n, 0)` still fills.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using RecordColumn = std::vector<T, UnfilledAllocator<T>>;

// The rays at one surface, in that surface's local frame: the point where each
// ray meets it and the direction arriving there (before refraction).
struct SurfaceTrace {
  RecordColumn<double> x, y, z;
  RecordColumn<double> dx, dy, dz;
  RecordColumn<std::uint8_t> valid;  // 1: alive and inside the aperture here

  std::size_t size() const { return x.size(); }
  // Every column n long, the new elements unset: for a writer of all of them.
  void size_for_overwrite(std::size_t n);
  void reserve(std::size_t n);
};

struct TraceOptions {
  // Clip rays outside the semi-diameters (never at a stop, the last surface
  // or sd ≤ 0). Off for rays that only locate the pupil or the chief ray.
  bool apertures = true;
  // Trace fixed blocks of rays on the TBB pool; the records equal the serial ones.
  bool parallel = false;
  // Keep only the last surface's record (the others stay empty): for callers
  // that look at the image alone.
  bool image_record_only = false;
};

// The build of the tracer's block passes that this CPU runs: "x86-64-v4
// (AVX-512)", "AVX2" or "baseline x86-64" (or "portable" off x86-64).
const char* trace_kernel_path();

// One record per surface, in order. Never fails: a lost ray keeps its place
// with its flag off from the surface where it was lost.
std::vector<SurfaceTrace> trace_bundle(const TracedSystem& system, const RayBundle& bundle,
                                       const TraceOptions& options = {});

// What a caller that traces batch after batch keeps between the batches: the
// records and the tracer's working columns (one set per thread), grown to the
// largest batch and reused, so that later batches allocate nothing and touch
// no fresh memory. One trace at a time per object.
class TraceBuffers {
 public:
  TraceBuffers();
  ~TraceBuffers();
  TraceBuffers(TraceBuffers&&) noexcept;
  TraceBuffers& operator=(TraceBuffers&&) noexcept;

  // The last trace's records, as trace_bundle answers them.
  const std::vector<SurfaceTrace>& records() const { return records_; }

 private:
  friend const std::vector<SurfaceTrace>& trace_bundle(const TracedSystem&, const RayBundle&,
                                                       const TraceOptions&, TraceBuffers&);
  friend std::vector<SurfaceTrace> trace_bundle(const TracedSystem&, const RayBundle&,
                                                const TraceOptions&);
  struct Workspaces;  // the tracer's working columns
  std::vector<SurfaceTrace> records_;
  std::unique_ptr<Workspaces> workspaces_;
};

// The same trace into `buffers`; answers their records.
const std::vector<SurfaceTrace>& trace_bundle(const TracedSystem& system, const RayBundle& bundle,
                                              const TraceOptions& options, TraceBuffers& buffers);

}  // namespace lumic
