// The update checker's costs: verifying a large installer (streamed SHA-256
// then one Ed25519 check), a check answered from a fresh cache, and running
// a trivial child process to its end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/child_process.hpp"
#include "update/installer_check.hpp"
#include "update/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrum;

// The static's initializer runs once, on the first call, so the folder is created and its removal
// registered a single time however often the benchmarks ask for it. The process id in the name
// keeps two runs at the same time apart.
fs::path bench_folder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("kestrum-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    // The handler builds the path again instead of using `folder`: it is registered before that
    // static is fully constructed, so at exit the static is destroyed first and the handler runs
    // after it.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("kestrum-update-bench-" + std::to_string(::getpid()))); });
    return path;
  }();
  return folder;
}

void BM_VerifyInstaller(benchmark::State& state) {
  // The argument is in MiB: 200 << 20 is 209,715,200 bytes. The file is written in whole 1 MiB
  // pieces, so its length is exactly `size`.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path installer = bench_folder() / "installer.bin";
  {
    std::ofstream out(installer, std::ios::binary);
    std::string piece(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t written = 0; written < size; written += piece.size()) out << piece;
  }
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::optional<Sha256Digest> digest = sha256_of_file(installer);
  std::array<unsigned char, 64> signature{};
  std::size_t signature_length = signature.size();
  // What is signed is the 32-byte SHA-256 digest, not the file itself. Ed25519 takes no separate
  // hash, hence the null digest type, and it signs in one call.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(context, signature.data(), &signature_length, digest->data(), digest->size());
  EVP_MD_CTX_free(context);
  std::ofstream(installer.string() + ".sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature_length));
  std::array<unsigned char, 32> raw{};
  std::size_t raw_length = raw.size();
  EVP_PKEY_get_raw_public_key(key, raw.data(), &raw_length);
  // 32 key bytes become 44 Base64 characters and a terminating zero, which the string constructor
  // below relies on.
  std::array<unsigned char, 64> text{};
  EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw_length));
  EVP_PKEY_free(key);
  const std::string public_key(reinterpret_cast<const char*>(text.data()));

  for (auto _ : state) {
    const auto refusal = verify_installer(installer.string(), public_key);
    if (refusal) state.SkipWithError(refusal->c_str());
    benchmark::DoNotOptimize(refusal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  fs::remove(installer);
  fs::remove(installer.string() + ".sig");
}
BENCHMARK(BM_VerifyInstaller)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateCheckFreshCache(benchmark::State& state) {
  const fs::path home = bench_folder() / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // A fixed clock: the cache's times are counted back from it and the checker reads it too, so the
  // cache stays 60 s old however long the loop runs.
  const double now = 1'765'000'000;
  save_update_cache(UpdateCache{"1.0.0", now - 86400, "https://h/k.bin", "notes", now - 60, ""});
  UpdateSettings settings;
  settings.manifest_url = "http://127.0.0.1:9/updates/latest.json";
  settings.now = [now] { return now; };
  settings.curl_program = "kestrum-no-such-program";  // a fetch would show as a failure below
  for (auto _ : state) {
    const UpdateInfo info = update_check(settings);
    if (!info.has_update) state.SkipWithError("the fresh cache was not used");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_UpdateCheckFreshCache)->Unit(benchmark::kMicrosecond);

void BM_SpawnAndReapTrivialChild(benchmark::State& state) {
  for (auto _ : state) {
    const auto result = run_program("true", {}, 1024);
    if (!std::holds_alternative<ProgramResult>(result)) state.SkipWithError("true could not be started");
    benchmark::DoNotOptimize(result);
  }
}
// Wall time, because the process's own processor time leaves out the wait for the child.
BENCHMARK(BM_SpawnAndReapTrivialChild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
