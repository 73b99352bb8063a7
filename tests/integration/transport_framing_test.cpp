// Requests framed as HTTP/1.1 and WebSocket forbid, and requests past the
// largest the server takes, sent raw to `kestrum --serve 0`: each is answered
// with the status or close code its fault calls for, and a connection whose
// framing is in doubt ends there, so that no body is ever read as the next
// request. A request that would be answered if it were (a shell-info GET)
// follows each faulty one on its connection.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/shell_process.hpp"
#include "integration/shell_socket_client.hpp"
#include "integration/transport_client.hpp"
#include "integration/transport_fixture.hpp"
#include "router/json.hpp"

namespace kestrum {
namespace framing_tests {
namespace {

using namespace std::chrono_literals;
using testing::http_answers;
using testing::RawConnection;

const std::string kRepeated = "a Host, Origin, Sec-Fetch-Site or Content-Length header is repeated";

// The codes of the close frames among the server's frames in `bytes`.
std::vector<std::uint16_t> close_codes(const std::string& bytes) {
  std::vector<std::uint16_t> codes;
  for (const std::string& frame : testing::server_frames(bytes)) {
    if (frame.rfind("\x88", 0) != 0 || frame.size() < 3) continue;
    codes.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(frame[1]) << 8) |
                                               static_cast<unsigned char>(frame[2])));
  }
  return codes;
}

// The head of a POST to trace_test (which reads no arguments) with `fields`.
std::string trace_test_head(int port, const std::string& base, const std::string& fields) {
  return "POST " + base + "api/invoke/trace_test HTTP/1.1\r\n" + testing::host_line(port) +
         "Content-Type: application/json\r\n" + fields + "\r\n";
}

class TransportFraming : public testing::ServedTest {
 protected:
  void SetUp() override { serve(); }

  std::string host() const { return testing::host_line(port_); }
  std::string shell_info_request() const { return "GET " + server_->base() + "api/shell-info HTTP/1.1\r\n" + host() + "\r\n"; }
  std::string trace_test_head(const std::string& fields) const {
    return framing_tests::trace_test_head(port_, server_->base(), fields);
  }

  // `request` and a shell-info GET behind it, on a connection of their own:
  // what came until the server closed it, or until a second answer came.
  testing::Received exchange(const std::string& request) const {
    RawConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    connection.send(request + shell_info_request());
    return testing::receive_while(connection, [](const std::string& r) { return http_answers(r).answers.size() >= 2; });
  }

  struct Row {
    std::string what;
    std::string request;
    int status;
    std::string error;  // the exact error text; "" when not judged
  };
  // Each row answered once with its status, then closed.
  void expect_refused_and_closed(const std::vector<Row>& rows) const {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      const testing::Received received = exchange(row.request);
      const testing::HttpAnswers split = http_answers(received.bytes);
      if (split.answers.empty()) {
        ADD_FAILURE() << "no answer before the close: " << received.bytes.substr(0, 300);
        continue;
      }
      EXPECT_EQ(split.answers[0].status, row.status) << received.bytes.substr(0, 300);
      if (!row.error.empty()) {
        EXPECT_EQ(split.answers[0].error(), row.error);
      }
      EXPECT_EQ(split.answers.size(), 1u) << "the bytes behind it were answered";
      EXPECT_EQ(split.rest.substr(0, 300), "");
      EXPECT_TRUE(received.closed) << "the connection stayed open";
    }
  }
};

// A HEAD answer says how long the body would be and sends none: the answer
// pipelined behind it is read from its first byte.
TEST_F(TransportFraming, AHeadAnswerHasNoBodyAndTheNextAnswerIsReadWhole) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  connection.send("HEAD " + server_->base() + "index.html HTTP/1.1\r\n" + host() + "\r\n" + shell_info_request());
  const auto received = testing::receive_while(connection, [](const std::string& r) {
    const auto split = http_answers(r, 1);
    return split.answers.size() >= 2 || split.misframed();
  });
  const auto split = http_answers(received.bytes, 1);
  ASSERT_EQ(split.answers.size(), 2u) << received.bytes.substr(0, 400);
  EXPECT_EQ(split.answers[0].status, 200);
  const auto length = split.answers[0].field("Content-Length");
  ASSERT_TRUE(length.has_value()) << split.answers[0].head;
  EXPECT_GT(std::stoul(*length), 0u);
  EXPECT_EQ(split.answers[1].status, 200);
  const Json info = Json::parse(split.answers[1].body, nullptr, false);
  ASSERT_TRUE(info.is_object()) << split.answers[1].body.substr(0, 200);
  EXPECT_TRUE(info.contains("version"));
  EXPECT_EQ(split.rest.substr(0, 300), "");
}

// A Transfer-Encoding whose last coding is not chunked leaves the body's end
// unknown: refused, and the bytes after the head (here a whole request) are
// never read as one. A coding the server cannot undo is not implemented.
TEST_F(TransportFraming, TransferCodingsNotEndingInChunkedAreRefusedAndTheConnectionEnds) {
  const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
  expect_refused_and_closed({
      {"identity", trace_test_head("Transfer-Encoding: identity\r\n"), 400, ""},
      {"chunked, identity", trace_test_head("Transfer-Encoding: chunked, identity\r\n") + chunked_body, 400, ""},
      {"xchunked", trace_test_head("Transfer-Encoding: xchunked\r\n") + chunked_body, 400, ""},
      {"gzip, chunked", trace_test_head("Transfer-Encoding: gzip, chunked\r\n") + chunked_body, 501, ""},
  });
}

// A chunk size that is not one, or framing fields in the trailer, is answered
// 400 before the close (not a bare close the page cannot tell from a crash).
TEST_F(TransportFraming, MalformedChunkSizesAndFramingTrailersAreAnswered400) {
  const std::string head = trace_test_head("Transfer-Encoding: chunked\r\n");
  std::vector<Row> rows;
  for (const std::string size : {"100000000000000000", "-1", "zz", "0x10", "5 "}) {
    rows.push_back({"chunk size '" + size + "'", head + size + "\r\n{}   \r\n0\r\n\r\n", 400, ""});
  }
  for (const std::string trailer : {"Content-Length: 5", "Transfer-Encoding: chunked"}) {
    rows.push_back({"trailer '" + trailer + "'", head + "2\r\n{}\r\n0\r\n" + trailer + "\r\n\r\n", 400, ""});
  }
  expect_refused_and_closed(rows);
}

// A field the guard judges, given twice, is refused whatever the copies say:
// with two Origins, a foreign second one must not pass behind the page's own.
TEST_F(TransportFraming, RepeatedGuardFieldsAreRefusedAndTheConnectionEnds) {
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string get = "GET " + server_->base() + "api/shell-info HTTP/1.1\r\n";
  const std::string change = R"({"key":"k","value":"x"})";
  expect_refused_and_closed({
      {"Host twice", get + host() + host() + "\r\n", 400, kRepeated},
      {"Origin twice, the same", get + host() + own + own + "\r\n", 400, kRepeated},
      {"Origin twice, the second foreign",
       "POST " + server_->base() + "api/storage HTTP/1.1\r\n" + host() + own + "Origin: http://evil.example\r\n" +
           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(change.size()) + "\r\n\r\n" + change,
       400, kRepeated},
      {"Sec-Fetch-Site twice", get + host() + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n\r\n", 400,
       kRepeated},
      {"Content-Length twice", trace_test_head("Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", 400, kRepeated},
  });
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  const auto stored = client.Get((server_->base() + "api/storage").c_str());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "{}");
}

// A close frame's code: one a peer may not send is a protocol error (1002);
// one it may send is answered with a close (1000, or the code echoed).
// Each is sent after the opening's answer, and in the opening's own bytes.
TEST_F(TransportFraming, CloseCodesAPeerMayNotSendAreAnsweredAsProtocolErrors) {
  const struct {
    std::uint16_t code;
    bool valid;
  } rows[] = {
      {999, false},  {1004, false}, {1005, false}, {1006, false}, {1012, false}, {1013, false},
      {1014, false}, {1015, false}, {2999, false}, {5000, false}, {65535, false}, {1000, true},
      {1001, true},  {1003, true},  {1007, true},  {1011, true},  {3000, true},  {4999, true},
  };
  for (const auto& row : rows) {
    for (const bool with_opening : {false, true}) {
      SCOPED_TRACE(std::to_string(row.code) + (with_opening ? ", with the opening" : ""));
      const std::string code{static_cast<char>(row.code >> 8), static_cast<char>(row.code & 0xFF)};
      const std::string close = testing::masked_frame(0x88, code);
      const auto [fd, answer] = testing::open_socket(port_, server_->base() + "api/socket", testing::own_origin(port_),
                                                     with_opening ? close : "");
      ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
      if (!with_opening) {
        ASSERT_TRUE(testing::send_bytes(fd, close));
      }
      // To the end of the connection (the server closes it once the close is
      // answered), with what came behind the opening's answer.
      const std::string received = answer.substr(answer.find("\r\n\r\n") + 4) +
                                   testing::receive_until(fd, [](const std::string&) { return false; });
      ::close(fd);
      const std::vector<std::uint16_t> closes = close_codes(received);
      EXPECT_EQ(closes.size(), 1u) << "the server's close frames, in " << received.size() << " bytes";
      if (closes.empty()) continue;
      if (row.valid) {
        EXPECT_TRUE(closes[0] == 1000 || closes[0] == row.code) << closes[0];
      } else {
        EXPECT_EQ(closes[0], 1002);
      }
    }
  }
}

// The bound on what requests hold, scaled down: the largest request is what
// the server announces, and a request past it is refused as too large however
// it comes (never as "busy", which would ask the page to send again a request
// that can never pass); one of exactly that size is answered.
class TransportLimits : public testing::ServedTest {
 protected:
  static constexpr std::size_t kBound = std::size_t{4} << 20;

  void SetUp() override { serve({"KESTRUM_HELD_BODY_BYTES=" + std::to_string(kBound)}); }
  int open_command_socket() const {
    const auto [fd, answer] = testing::open_socket(port_, server_->base() + "api/socket", testing::own_origin(port_));
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    return fd;
  }
};

// Arguments for trace_test (which reads none) padded to `size` bytes.
std::string padded_arguments(std::size_t size) {
  const std::string opening = R"({"pad":")";
  return opening + std::string(size - opening.size() - 2, 'p') + "\"}";
}

std::string in_chunks(std::string_view body) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view chunk = body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunked.append(size).append(chunk).append("\r\n");
  }
  return chunked + "0\r\n\r\n";
}

TEST(TransportShellInfo, AnnouncesTheLargestRequestAndTheCommandsThatMayBeBusy) {
  for (const std::size_t bound : {std::size_t{4} << 20, std::size_t{1} << 30}) {
    SCOPED_TRACE(bound);
    testing::TempDir home("shell-info-home");
    const auto server = testing::serve_with(home, {"KESTRUM_HELD_BODY_BYTES=" + std::to_string(bound)});
    ASSERT_TRUE(server->wait_for_address()) << server->output();
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(120, 0);
    const auto res = client.Get((server->base() + "api/shell-info").c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const Json info = Json::parse(res->body);
    EXPECT_EQ(info.value("largestRequest", Json()), Json(testing::largest_request(bound))) << res->body;
    const Json long_commands = info.value("longCommands", Json());
    ASSERT_TRUE(long_commands.is_array()) << res->body;
    std::vector<std::string> names;
    for (const Json& name : long_commands) {
      ASSERT_TRUE(name.is_string()) << res->body;
      names.push_back(name.get<std::string>());
    }
    for (const std::string run : {"optimize", "run_monte_carlo", "compute_mtf_curves"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), run), names.end()) << run;
    }
    for (const std::string quick : {"trace_test", "write_file", "read_file"}) {
      EXPECT_EQ(std::find(names.begin(), names.end(), quick), names.end()) << quick;
    }
    EXPECT_EQ(server->stop(), 0);
  }
}

TEST_F(TransportLimits, RequestsPastTheLargestAreRefusedAsTooLargeAndThoseAtItAnswered) {
  const std::size_t largest = testing::largest_request(kBound);
  const std::string at_limit = padded_arguments(largest);
  // Twice the largest: any server reading it whole would still have room
  // for its bytes, so only the largest request can refuse it.
  const std::string past_limit = padded_arguments(2 * largest);
  const auto head = [&](const std::string& fields) { return trace_test_head(port_, server_->base(), fields); };
  const struct {
    std::string what;
    std::string head;
    std::string body;  // sent from a thread of its own while the answer is read
    int status;
  } rows[] = {
      {"announced, at the limit", head("Content-Length: " + std::to_string(largest) + "\r\n"), at_limit, 200},
      {"chunked, at the limit", head("Transfer-Encoding: chunked\r\n"), in_chunks(at_limit), 200},
      {"announced, one byte past", head("Content-Length: " + std::to_string(largest + 1) + "\r\n"), "", 413},
      {"chunked, past", head("Transfer-Encoding: chunked\r\n"), in_chunks(past_limit), 413},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(row.head));
    // The body goes on while the answer is read: a refusal may come halfway.
    std::thread sender([&] {
      constexpr std::size_t kStep = 64 * 1024;
      for (std::size_t at = 0; at < row.body.size(); at += kStep) {
        if (!connection.send(std::string_view(row.body).substr(at, kStep))) return;
      }
    });
    const auto received = row.status == 200
                              ? testing::receive_while(connection, [](const std::string& r) {
                                  return !http_answers(r).answers.empty();
                                })
                              : testing::receive_to_close(connection);
    sender.join();
    const auto split = http_answers(received.bytes);
    EXPECT_EQ(split.answers.size(), 1u) << received.bytes.substr(0, 300);
    if (split.answers.empty()) continue;
    EXPECT_EQ(split.answers[0].status, row.status) << split.answers[0].body.substr(0, 300);
    if (row.status == 413) {
      EXPECT_EQ(split.answers[0].error().rfind("request body too large", 0), 0u) << split.answers[0].body;
      EXPECT_TRUE(received.closed);
    }
  }
}

// A command-socket message past the largest request ends its socket with 1009
// (what was read before it is answered first); another socket open meanwhile
// is answered before and after; a message of exactly the largest size is
// answered.
TEST_F(TransportLimits, ASocketMessagePastTheLargestClosesOnlyItsSocketWith1009) {
  const std::size_t largest = testing::largest_request(kBound);
  const std::string name = " trace_test\n";
  const auto message = [&](const std::string& id, std::size_t size) {
    return id + name + padded_arguments(size - id.size() - name.size());
  };
  const int other = open_command_socket();
  const int page = open_command_socket();
  testing::send_bytes(other, testing::masked_text_frame("1 trace_test\n{}"));
  EXPECT_EQ(testing::receive_answers(other, 1)["1"].rfind("200\n", 0), 0u);

  testing::send_bytes(page, testing::masked_text_frame(message("2", largest)));
  EXPECT_EQ(testing::receive_answers(page, 1)["2"].rfind("200\n", 0), 0u);

  // Sent from a thread of its own: the server may stop reading it halfway.
  std::thread sender([&] { testing::send_bytes(page, testing::masked_text_frame(message("3", largest + 1))); });
  const std::string closing =
      testing::receive_until(page, [](const std::string& r) { return !close_codes(r).empty(); });
  ::shutdown(page, SHUT_RDWR);
  sender.join();
  ::close(page);
  EXPECT_EQ(testing::server_frames(closing).size(), 1u) << "only the close came";
  EXPECT_EQ(close_codes(closing), std::vector<std::uint16_t>{1009});

  testing::send_bytes(other, testing::masked_text_frame("4 trace_test\n{}"));
  EXPECT_EQ(testing::receive_answers(other, 1)["4"].rfind("200\n", 0), 0u);
  ::close(other);
}

// Socket messages that together pass the bound, each held one byte short of
// its end while the server reads what it can: each message asks for its whole
// room (its text and its arguments) before its body is read, so none is left
// half read, holding room that another needs to finish. Every one is answered
// once its last byte comes; none is refused as busy (1013). (Read in steps of
// room, four such messages filled the bound half read; none could then take
// the room for its arguments, and every one was refused.)
TEST_F(TransportLimits, SocketMessagesPastTheBoundTogetherAreAllAnswered) {
  constexpr std::size_t kSockets = 4;
  const std::size_t size = testing::largest_request(kBound) - 1024;
  std::vector<int> sockets;
  std::vector<std::string> last_bytes;
  for (std::size_t i = 0; i < kSockets; ++i) {
    const std::string id = std::to_string(i + 1);
    const std::string head = id + " trace_test\n";
    std::string frame = testing::masked_text_frame(head + padded_arguments(size - head.size()));
    last_bytes.push_back(frame.substr(frame.size() - 1));
    frame.pop_back();
    sockets.push_back(open_command_socket());
    ASSERT_TRUE(testing::send_bytes(sockets.back(), frame));
  }
  // The first message is read up to its last byte whatever the others do (a
  // hang guard far above any loaded figure).
  for (const auto give_up = std::chrono::steady_clock::now() + 120s;
       testing::unread_by_server(sockets.front(), port_) > 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  for (std::size_t i = 0; i < kSockets; ++i) ASSERT_TRUE(testing::send_bytes(sockets[i], last_bytes[i]));
  for (std::size_t i = 0; i < kSockets; ++i) {
    const std::string id = std::to_string(i + 1);
    SCOPED_TRACE("message " + id);
    const std::string received =
        testing::receive_until(sockets[i], [](const std::string& r) { return !testing::server_frames(r).empty(); });
    const auto frames = testing::server_frames(received);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().rfind(id + " 200\n", 0), 0u) << frames.front().substr(0, 80);
    ::close(sockets[i]);
  }
}

}  // namespace
}  // namespace framing_tests
}  // namespace kestrum
