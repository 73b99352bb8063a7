/*
 * Times file work at three levels: single reads and writes called directly, a byte export sent
 * through the command router, and the complete demo export. Each benchmark prepares its data
 * before the loop and puts its files in the shared scratch folder under a name of its own, so none
 * disturbs another's. The read and write benchmarks report bytes per second, which lets files of
 * different sizes be compared; the demo export reports shares of its total time instead.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "demo/demo_export.hpp"
#include "files/file_commands.hpp"
#include "router/command.hpp"
#include "support/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

using bench::scratch_folder;

// Lines of 80 letters and a newline: the newlines fall at 80, 161, 242 and so on, so a text of 100
// bytes has one. Up to 80 bytes there is none.
std::string text_of_size(std::size_t bytes) {
  std::string text(bytes, 'a');
  for (std::size_t i = 80; i < bytes; i += 81) text[i] = '\n';
  return text;
}

// A design file the user picked: read whole and checked as UTF-8.
void BM_ReadFile64MiB(benchmark::State& state) {
  const fs::path path = scratch_folder() / "read.kst";
  const std::string text = text_of_size(std::size_t{64} << 20);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first read.
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    // The result holds either the text or an error, so success is told by which alternative is
    // present.
    auto result = kestrum::read_file(path.string());
    if (!std::holds_alternative<std::string>(result)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadFile64MiB)->Unit(benchmark::kMillisecond);

// A PNG export as the page sends it: binding the byte list and the atomic write.
void BM_WriteBytes4MiB(benchmark::State& state) {
  const std::size_t size = std::size_t{4} << 20;
  kestrum::Json args;
  args["path"] = (scratch_folder() / "export.png").string();
  kestrum::Json data = kestrum::Json::array();
  // Reserving through the underlying array spares regrowth over four million pushes.
  data.get_ref<kestrum::Json::array_t&>().reserve(size);
  // 131 is odd, so the low byte runs through all 256 values before repeating (0, 131, 6, 137,
  // ...). The list thus mixes one-, two- and three-digit numbers.
  for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<unsigned>((i * 131) & 0xFF));
  args["data"] = std::move(data);
  const kestrum::Command* command = kestrum::find_command("write_bytes");
  kestrum::NullEventSink sink;
  kestrum::RunControl control;
  kestrum::CommandContext context{sink, control};
  for (auto _ : state) {
    const kestrum::Reply reply = kestrum::run_command(*command, args, context);
    if (!reply.ok) state.SkipWithError(reply.text.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_WriteBytes4MiB)->Unit(benchmark::kMillisecond);

// The atomic replace against the least a durable in-place write costs.
void BM_AtomicWrite16MiB(benchmark::State& state) {
  const std::string text = text_of_size(std::size_t{16} << 20);
  const std::string path = (scratch_folder() / "atomic.kst").string();
  for (auto _ : state) {
    // write_file's result is true when there is an error to report, hence the test without a
    // negation.
    if (kestrum::write_file(path, text)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AtomicWrite16MiB)->Unit(benchmark::kMillisecond);

// The baseline for BM_AtomicWrite16MiB: same text size and folder, but the file is truncated and
// rewritten in place, with one fsync per iteration.
void BM_PlainWriteAndFsync16MiB(benchmark::State& state) {
  const std::string text = text_of_size(std::size_t{16} << 20);
  const std::string path = (scratch_folder() / "plain.kst").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t done = 0;
    while (done < text.size()) {
      // write may accept fewer bytes than asked, so the loop resumes after the last byte taken.
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlainWriteAndFsync16MiB)->Unit(benchmark::kMillisecond);

// Drops the progress lines, so terminal output doesn't enter the export's timing.
class SilentLines final : public kestrum::ProgressLines {
 public:
  void line(std::string_view) override {}
};

// The whole headless export, single-threaded as the command line runs it;
// the counters give the share spent writing JSON text and files.
void BM_DemoExport(benchmark::State& state) {
  // Must outlive the loop, since the limit ends with the object.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  SilentLines lines;
  kestrum::ExportTimings timings;
  for (auto _ : state) kestrum::export_demo_data((scratch_folder() / "demo").string(), lines, &timings);
  state.counters["json_share"] = timings.json / timings.total;
  state.counters["file_share"] = timings.files / timings.total;
}
// A fixed count keeps the library from repeating this long benchmark until its minimum time is
// reached.
BENCHMARK(BM_DemoExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
