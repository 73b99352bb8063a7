// The page's command socket: opening handshake and frames as a browser sends them.
#include <gtest/gtest.h>

#include <string>

#include "integration/shell_socket_client.hpp"
#include "shell/invoke_socket.hpp"

namespace kestrum {
namespace {

// A client frame, masked as a browser must send it.
using testing::masked_frame;

TEST(InvokeSocket, AcceptKeyOfTheProtocolsOwnExample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(InvokeSocket, HandshakeNeedsAnUpgradeToVersion13) {
  const std::string good =
      "GET /t/api/socket HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: keep-alive, Upgrade\r\n"
      "upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const auto answer = websocket_handshake(good);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"), std::string::npos);
  const std::pair<std::string, std::string> spoiled[] = {
      {"GET ", "POST "}, {"Upgrade\r\n", "close\r\n"}, {"WebSocket", "h2c"}, {": 13", ": 8"}, {"ZQ==", "ZQ"}};
  for (const auto& [from, to] : spoiled) {
    std::string head = good;
    head.replace(head.find(from), from.size(), to);
    EXPECT_FALSE(websocket_handshake(head)) << to;
  }
}

// What a socket must find room for before it reads on: the fragments so far
// and the bytes in hand, or the whole frame once its head has come.
TEST(InvokeSocket, BytesInHandCountAFrameFromItsHead) {
  FrameReader reader(1'000'000);
  const std::string small = masked_frame(0x81, "1 a\n{}");
  const std::string large = masked_frame(0x81, std::string(70'000, 'x'));  // a 64-bit length
  const std::string medium = masked_frame(0x81, std::string(300, 'x'));    // a 16-bit length
  struct Case {
    std::string bytes;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {small.substr(0, 1), 1},
      {small, small.size()},
      {small + small.substr(0, 3), small.size() + 3},
      {medium.substr(0, 3), 3},  // its length is not all here
      {medium.substr(0, 4), medium.size()},
      {large.substr(0, 9), 9},
      {large.substr(0, 10), large.size()},
      {large.substr(0, 20'000), large.size()},
  };
  for (const Case& c : cases) EXPECT_EQ(reader.bytes_in_hand(c.bytes), c.expected) << c.bytes.size();

  // A fragment read counts until its message is whole.
  std::string message, control;
  std::string bytes = masked_frame(0x01, std::string(500, 'a'));
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::incomplete);
  EXPECT_EQ(reader.bytes_in_hand(bytes), 500u);
  bytes = masked_frame(0x80, "b").substr(0, 2);
  EXPECT_EQ(reader.bytes_in_hand(bytes), 500u + masked_frame(0x80, "b").size());
}

// A large frame that ends the bytes read is taken where it lies, one followed
// by more bytes is copied out: the messages are the same either way.
TEST(InvokeSocket, LargeFramesBecomeTheSameMessagesWhereverTheyEnd) {
  std::string payload(200'000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const std::string frame = masked_frame(0x81, payload);
  for (const bool followed : {false, true}) {
    SCOPED_TRACE(followed ? "followed" : "alone");
    FrameReader reader(1'000'000);
    std::string bytes = frame + (followed ? masked_frame(0x81, "2 b\n{}") : "");
    std::string message, control;
    ASSERT_EQ(reader.next(bytes, message, control), FrameRead::message);
    EXPECT_TRUE(message == payload);
    if (followed) {
      ASSERT_EQ(reader.next(bytes, message, control), FrameRead::message);
      EXPECT_EQ(message, "2 b\n{}");
    }
    EXPECT_TRUE(bytes.empty());
  }
}

TEST(InvokeSocket, FramesBecomeMessages) {
  FrameReader reader(1000);
  std::string message;
  std::string control;
  // Two whole messages, a ping between fragments of a third, then a close.
  std::string bytes = masked_frame(0x81, "1 a\n{}") + masked_frame(0x82, std::string(300, 'x')) +
                      masked_frame(0x01, "3 b\n[1,") + masked_frame(0x89, "p") + masked_frame(0x80, "2]") +
                      masked_frame(0x88, "");
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::message);
  EXPECT_EQ(message, "1 a\n{}");
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::message);
  EXPECT_EQ(message, std::string(300, 'x'));
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::control);
  EXPECT_EQ(control, "p");
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::message);
  EXPECT_EQ(message, "3 b\n[1,2]");
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::closed);

  // Byte by byte, a frame is incomplete until its last byte.
  const std::string whole = masked_frame(0x81, "7 c\n{}");
  std::string partial;
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    partial += whole[i];
    EXPECT_EQ(reader.next(partial, message, control), FrameRead::incomplete);
  }
  partial += whole.back();
  EXPECT_EQ(reader.next(partial, message, control), FrameRead::message);
  EXPECT_EQ(message, "7 c\n{}");
}

TEST(InvokeSocket, FramesABrowserWouldNotSendAreRefused) {
  std::string unmasked = "\x81\x02{}";
  std::string extension_bit = masked_frame(0xC1, "{}");
  std::string long_ping = masked_frame(0x89, std::string(126, 'p'));
  std::string stray_continuation = masked_frame(0x80, "x");
  std::string unknown_opcode = masked_frame(0x83, "x");
  for (std::string* bytes : {&unmasked, &extension_bit, &long_ping, &stray_continuation, &unknown_opcode}) {
    FrameReader reader(1000);
    std::string message;
    std::string control;
    EXPECT_EQ(reader.next(*bytes, message, control), FrameRead::refused);
  }
  // A message past the cap is told apart (its sender is answered "too big"),
  // from its header.
  FrameReader reader(1000);
  std::string message;
  std::string control;
  std::string too_long = masked_frame(0x81, std::string(1001, 'x')).substr(0, 8);
  EXPECT_EQ(reader.next(too_long, message, control), FrameRead::too_large);
}

// A length near 2^64 after a fragment would wrap the sums it is checked
// with; it is refused from its header, whatever follows.
TEST(InvokeSocket, LengthsThatWouldWrapAreRefused) {
  const std::string huge(7, '\xFF');
  const struct {
    std::string length_bytes;  // the 8 bytes after the 127 marker
    std::size_t mask_bytes;    // how much of the mask was sent
    FrameRead read;
  } cases[] = {
      {huge + "\xFE", 2, FrameRead::refused},  // 2^64 - 2 with 12 header bytes in: its top bit is set
      {huge + "\xFE", 4, FrameRead::refused},
      {huge + "\xFF", 4, FrameRead::refused},  // 2^64 - 1
      {"\x7F" + huge, 4, FrameRead::too_large},  // 2^63 - 1
      {std::string("\0\0\0\0\0\0\x03\xE7", 8), 0, FrameRead::too_large},  // 999: one byte over the cap with the fragment's 2
  };
  for (const auto& c : cases) {
    FrameReader reader(1000);
    std::string message;
    std::string control;
    std::string bytes = masked_frame(0x01, "ab") + "\x80\xFF" + c.length_bytes + std::string("wxyz").substr(0, c.mask_bytes);
    FrameRead read = FrameRead::incomplete;
    EXPECT_NO_THROW(read = reader.next(bytes, message, control));
    EXPECT_EQ(read, c.read) << c.mask_bytes;
  }
  // Exactly the cap with the fragment is still a message.
  FrameReader reader(1000);
  std::string message;
  std::string control;
  std::string bytes = masked_frame(0x01, "ab") + masked_frame(0x80, std::string(998, 'c'));
  EXPECT_EQ(reader.next(bytes, message, control), FrameRead::message);
  EXPECT_EQ(message.size(), 1000u);
}

TEST(InvokeSocket, ServerFrameHeaders) {
  EXPECT_EQ(frame_header(0x1, 5), std::string("\x81\x05", 2));
  EXPECT_EQ(frame_header(0x1, 300), std::string("\x81\x7E\x01\x2C", 4));
  EXPECT_EQ(frame_header(0x1, 70000), std::string("\x81\x7F\0\0\0\0\0\x01\x11\x70", 10));
}

TEST(InvokeSocket, MessagesSplitIntoIdNameAndBody) {
  const auto parts = split_invoke_message("12 paraxial_analysis\n{\"a\":\"x\\ny\"}");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id, "12");
  EXPECT_EQ(parts->name, "paraxial_analysis");
  EXPECT_EQ(parts->body, "{\"a\":\"x\\ny\"}");
  for (const char* bad : {"12 name", " name\n{}", "12\n{}", "12 \n{}"}) EXPECT_FALSE(split_invoke_message(bad)) << bad;
}

}  // namespace
}  // namespace kestrum
