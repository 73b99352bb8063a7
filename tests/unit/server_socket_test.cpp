// The messages of the page's command socket.
#include <gtest/gtest.h>

#include <string>

#include "server/invoke_message.hpp"

namespace kestrum {
namespace server_socket_test {

TEST(InvokeMessage, MessagesSplitIntoIdNameAndBody) {
  // The id ends at the space and the name at the line break. The body's \\n is a backslash and an
  // n, so it is no line break and stays as it is.
  const auto parts = split_invoke_message("12 paraxial_analysis\n{\"a\":\"x\\ny\"}");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id, "12");
  EXPECT_EQ(parts->name, "paraxial_analysis");
  EXPECT_EQ(parts->body, "{\"a\":\"x\\ny\"}");
  // In turn: no line break, an empty id, no space, an empty name.
  for (const char* bad : {"12 name", " name\n{}", "12\n{}", "12 \n{}"}) EXPECT_FALSE(split_invoke_message(bad)) << bad;
}

TEST(InvokeMessage, AnswersAndEventsCarryTheirId) {
  EXPECT_EQ(socket_answer_head("7", true), "7 200\n");
  EXPECT_EQ(socket_answer_head("7", false), "7 400\n");
  EXPECT_EQ(socket_event_message("7", "opt-progress", Json{{"step", 1}}), "7 event opt-progress\n{\"step\":1}");
  // JSON has no NaN, so the library writes null and the message stays parseable.
  EXPECT_EQ(socket_event_message("7", "opt-progress", Json(std::nan(""))), "7 event opt-progress\nnull");
  EXPECT_EQ(as_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The byte 0xFF never occurs in UTF-8, so this text cannot come back unchanged, while the valid
  // one above must.
  EXPECT_NE(as_utf8("bad \xFF"), "bad \xFF");
}

}  // namespace
}  // namespace kestrum
