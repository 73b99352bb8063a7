// Child programs: their output and their messages are read apart, and a
// watcher that asks to stop ends the child at once.
#include <gtest/gtest.h>

#include "update/child_process.hpp"

namespace kestrum {
namespace update_child_process_test {

ProgramResult run_shell(const std::string& script, const ChildWatch& watch = {}) {
  auto run = run_program("sh", {"-c", script}, 1024, std::nullopt, watch);
  EXPECT_TRUE(std::holds_alternative<ProgramResult>(run));
  return std::get<ProgramResult>(run);
}

TEST(ChildProcess, OutputAndMessagesAreReadApart) {
  const ProgramResult result = run_shell("printf body; printf 'curl: (28) timed out' >&2; printf more; exit 28");
  EXPECT_EQ(result.output, "bodymore");
  EXPECT_EQ(result.errors, "curl: (28) timed out");
  EXPECT_EQ(result.exit_status, 28);
  EXPECT_FALSE(result.stopped);
  EXPECT_FALSE(result.output_cut);

  // Messages beyond their cap are dropped; the child still runs to its end.
  const ProgramResult chatty = run_shell("head -c 100000 /dev/zero | tr '\\0' e >&2; printf done");
  EXPECT_EQ(chatty.errors, std::string(kErrorLimit, 'e'));
  EXPECT_EQ(chatty.output, "done");
  EXPECT_EQ(chatty.exit_status, 0);
}

// The watcher is the child's only clock: it is asked while the child runs,
// and its first "stop" kills the child (SIGKILL, not the end of its sleep)
// with nothing asked after it.
TEST(ChildProcess, AWatcherThatAsksToStopEndsTheChild) {
  int asked = 0;
  const ProgramResult result = run_shell("printf started; exec sleep 600", [&] { return ++asked < 3; });
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.output, "started");
  EXPECT_EQ(result.exit_status, 128 + 9) << "killed, not ended by itself";
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace kestrum
