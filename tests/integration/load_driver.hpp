#pragma once
// Mixed load on `kestrum --serve` with faults thrown in, as a page sees it:
// clients that each send the analyses of one sample design at a time (as a
// page's refresh does), over the command socket or over HTTP, and wait for
// every answer before the next; beside them, clients that drop connections
// mid-request, send bodies over the limits and use a wrong token. A socket
// the server closes with 1013 is opened again after a pause that grows while
// sockets keep closing without an answer, and what it had not answered is
// sent again, as the page's bridge does. Used by a benchmark (a minute, the
// figures) and a short test (no error, the server alive).
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/mixed_load.hpp"
#include "integration/shell_socket_client.hpp"
#include "router/json.hpp"

namespace kestrum::testing {

// The recorded requests of the shipped samples, one batch per sample (its
// custom glasses first): tests/fixtures/analysis_answers/requests.json.
inline std::vector<std::vector<LoadRequest>> sample_batches(const std::string& source_dir) {
  std::ifstream in(source_dir + "/tests/fixtures/analysis_answers/requests.json");
  const Json all = Json::parse(in);
  std::vector<std::string> order;
  std::map<std::string, std::vector<LoadRequest>> by_sample;
  for (const Json& request : all) {
    const std::string sample = request.at("sample");
    if (!by_sample.contains(sample)) order.push_back(sample);
    by_sample[sample].push_back({request.at("name"), request.at("body").dump()});
  }
  std::vector<std::vector<LoadRequest>> batches;
  for (const std::string& sample : order) batches.push_back(by_sample[sample]);
  return batches;
}

struct LoadReport {
  std::size_t answered = 0;   // well-formed requests answered 200
  std::size_t errors = 0;     // well-formed requests answered otherwise, or lost
  std::size_t cuts = 0;       // sockets of well-formed clients closed with 1013
  std::size_t faults = 0;     // faulty requests thrown in
  std::vector<double> latencies_ms;  // of the answered requests
  std::map<std::string, std::vector<double>> latencies_by_command;
  std::vector<std::string> error_samples;

  double percentile(double p) const { return percentile_of(latencies_ms, p); }

  static double percentile_of(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(at, sorted.size() - 1)];
  }
};

// What a load run must have counted before it ends: however slow the
// machine, the load is that much.
struct EnoughLoad {
  std::size_t answered = 0;
  std::size_t faults = 0;
};

class LoadDriver {
 public:
  using Clock = std::chrono::steady_clock;

  LoadDriver(int port, std::string token, std::vector<std::vector<LoadRequest>> batches)
      : port_(port), token_(std::move(token)), batches_(std::move(batches)) {}

  // Runs `socket_clients` + `http_clients` well-formed clients and the
  // faulty ones for `duration`, and on until the figures are `enough` (only
  // a hang guard of minutes ends them sooner).
  LoadReport run(int socket_clients, int http_clients, std::chrono::seconds duration, EnoughLoad enough = {}) {
    const auto earliest = Clock::now() + duration;
    std::vector<std::thread> threads;
    for (int c = 0; c < socket_clients; ++c) threads.emplace_back([this, c] { socket_client(c); });
    for (int c = 0; c < http_clients; ++c) threads.emplace_back([this, c] { http_client(c); });
    threads.emplace_back([this] { dropping_client(); });
    threads.emplace_back([this] { oversized_client(); });
    threads.emplace_back([this] { wrong_token_client(); });
    const auto reached = [&] {
      std::lock_guard lock(mutex_);
      return figures_.answered >= enough.answered && figures_.faults >= enough.faults;
    };
    for (const auto give_up = earliest + std::chrono::minutes(5);
         Clock::now() < give_up && (Clock::now() < earliest || !reached());)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended_at_ = Clock::now();
    ending_.store(true, std::memory_order_release);
    for (auto& thread : threads) thread.join();
    return figures_;
  }

 private:
  void answered(const std::string& command, double ms) {
    std::lock_guard lock(mutex_);
    ++figures_.answered;
    figures_.latencies_ms.push_back(ms);
    figures_.latencies_by_command[command].push_back(ms);
  }
  void error(std::string what) {
    std::lock_guard lock(mutex_);
    ++figures_.errors;
    if (figures_.error_samples.size() < 10) figures_.error_samples.push_back(what.substr(0, 300));
  }
  void count(std::size_t LoadReport::*figure) {
    std::lock_guard lock(mutex_);
    ++(figures_.*figure);
  }
  std::string base() const { return "/" + token_ + "/"; }
  // Whether new requests are still sent.
  bool sending() const { return !ending_.load(std::memory_order_acquire); }

  // A page on the command socket.
  void socket_client(int c) {
    std::mt19937 random(static_cast<unsigned>(c));
    std::size_t batch = static_cast<std::size_t>(c);
    int pause_ms = 0;
    int next_id = 1;
    struct Waiting {
      const LoadRequest* request;
      Clock::time_point sent;
    };
    std::map<int, Waiting> waiting;
    std::vector<const LoadRequest*> unsent;
    while (sending() || !waiting.empty() || !unsent.empty()) {
      if (!sending() && Clock::now() > ended_at_ + std::chrono::minutes(2)) {
        error("requests still unanswered two minutes after the end");
        return;
      }
      const auto [fd, head] = open_socket(port_, base() + "api/socket", own_origin(port_));
      if (fd < 0 || head.rfind("HTTP/1.1 101", 0) != 0) {
        if (fd >= 0) ::close(fd);
        error("socket not opened: " + head);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Frames may come with the answer to the opening (a close, when the
      // socket gave way at once): they are read as any other.
      std::string bytes = head.substr(head.find("\r\n\r\n") + 4);
      bool open = true;
      bool evicted = false;
      // Takes the whole frames received: answers, events, or the close.
      const auto take_frames = [&] {
        while (open) {
          const auto frame = take_server_frame(bytes);
          if (!frame) return;
          if (frame->rfind("\x88", 0) == 0) {
            evicted = frame->size() >= 3 && frame->substr(1, 2) == "\x03\xF5";
            if (evicted) {
              count(&LoadReport::cuts);
            } else {
              error("socket closed: " + std::to_string(frame->size() >= 3 ? (static_cast<unsigned char>((*frame)[1]) << 8 |
                                                                             static_cast<unsigned char>((*frame)[2]))
                                                                          : 0));
            }
            open = false;
            return;
          }
          const std::size_t space = frame->find(' ');
          const int id = std::atoi(frame->substr(0, space).c_str());
          const std::string status = frame->substr(space + 1, 3);
          if (status == "eve") continue;  // a progress event
          const auto it = waiting.find(id);
          if (it == waiting.end()) continue;
          if (status == "200") {
            answered(it->second.request->name,
                     std::chrono::duration<double, std::milli>(Clock::now() - it->second.sent).count());
            pause_ms = 0;
          } else {
            error(it->second.request->name + ": " + *frame);
          }
          waiting.erase(it);
        }
      };
      take_frames();
      while (open) {
        if (unsent.empty() && waiting.empty()) {
          if (!sending()) break;
          for (const LoadRequest& request : batches_[batch++ % batches_.size()]) unsent.push_back(&request);
        }
        std::string frames;
        for (const LoadRequest* request : unsent) {
          const int id = next_id++;
          waiting[id] = {request, Clock::now()};
          frames += masked_text_frame(std::to_string(id) + " " + request->name + "\n" + request->body);
        }
        unsent.clear();
        if (!frames.empty() && !send_bytes(fd, frames)) break;
        // Answers until every request is answered or the socket closes.
        while (open && !waiting.empty()) {
          timeval tv{60, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buffer[65536];
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          bytes.append(buffer, static_cast<std::size_t>(n));
          take_frames();
        }
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      // What a socket closed with 1013 had not answered it never read: that
      // goes again on the next, after a pause that grows while sockets keep
      // closing without an answer. A socket lost otherwise loses its requests.
      for (const auto& [id, w] : waiting) {
        if (evicted) {
          unsent.push_back(w.request);
        } else {
          error(w.request->name + ": the socket was lost");
        }
      }
      waiting.clear();
      if (unsent.empty() && !sending()) return;
      pause_ms = pause_ms == 0 ? 100 : std::min(3000, pause_ms * 2);
      std::uniform_real_distribution<double> jitter(0.5, 1.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(pause_ms * jitter(random))));
    }
  }

  // A page whose bridge posts each command as a request of its own.
  void http_client(int c) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    client.set_keep_alive(true);
    std::size_t batch = static_cast<std::size_t>(c) * 7;
    while (sending()) {
      for (const LoadRequest& request : batches_[batch++ % batches_.size()]) {
        const auto sent = Clock::now();
        auto res = client.Post((base() + "api/invoke/" + request.name).c_str(), request.body, "application/json");
        if (res && res->status == 200) {
          answered(request.name, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        } else {
          error(request.name + " over HTTP: " + (res ? std::to_string(res->status) + " " + res->body : "no answer"));
        }
      }
    }
  }

  // Sends a page's requests and leaves before the answers: on a socket, and
  // over HTTP.
  void dropping_client() {
    std::size_t batch = 3;
    while (sending()) {
      const auto [fd, head] = open_socket(port_, base() + "api/socket", own_origin(port_));
      if (fd >= 0) {
        std::string frames;
        int id = 1;
        for (const LoadRequest& request : batches_[batch++ % batches_.size()]) {
          frames += masked_text_frame(std::to_string(id++) + " " + request.name + "\n" + request.body);
        }
        send_bytes(fd, frames);
        ::close(fd);
      }
      RawConnection http(port_);
      const LoadRequest& request = batches_[batch % batches_.size()].back();
      http.send("POST " + base() + "api/invoke/" + request.name + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(port_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(request.body.size()) + "\r\n\r\n" + request.body);
      count(&LoadReport::faults);
      count(&LoadReport::faults);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Bodies past the limits: one announced larger than any body may be (refused
  // on its head), one sent whole and larger than a save may be, and a socket
  // frame announced past the limit.
  void oversized_client() {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string big = Json{{"path", "/nonexistent/k.kst"}, {"content", std::string(std::size_t{80} << 20, 'b')}}.dump();
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    while (sending()) {
      RawConnection announced(port_);
      announced.send("POST " + base() + "api/invoke/write_file HTTP/1.1\r\n" + host +
                     "Content-Type: application/json\r\nContent-Length: 600000000\r\n\r\n{");
      (void)announced.receive(std::chrono::milliseconds(2000));
      (void)client.Post((base() + "api/invoke/write_file").c_str(), big, "application/json");
      const auto [fd, head] = open_socket(port_, base() + "api/socket", own_origin(port_));
      if (fd >= 0) {
        std::string frame = "\x81\xFF";
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((std::uint64_t{1} << 40) >> shift);
        send_bytes(fd, frame + "abcd");
        (void)receive_until(fd, [](const std::string& r) { return !r.empty(); }, 2);
        ::close(fd);
      }
      for (int i = 0; i < 3; ++i) count(&LoadReport::faults);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // Requests and sockets under a token that is not the server's.
  void wrong_token_client() {
    std::string wrong = token_;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    httplib::Client client("127.0.0.1", port_);
    while (sending()) {
      (void)client.Post(("/" + wrong + "/api/invoke/trace_test").c_str(), "{}", "application/json");
      (void)client.Get(("/" + wrong + "/api/storage").c_str());
      const auto [fd, head] = open_socket(port_, "/" + wrong + "/api/socket", own_origin(port_));
      if (fd >= 0) ::close(fd);
      for (int i = 0; i < 3; ++i) count(&LoadReport::faults);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The first whole server frame of `bytes`, taken from them (a close frame
  // as "\x88" + its payload).
  static std::optional<std::string> take_server_frame(std::string& bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const unsigned char opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
    std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    std::size_t offset = 2;
    if (length == 126) {
      if (bytes.size() < 4) return std::nullopt;
      length = (std::size_t{static_cast<unsigned char>(bytes[2])} << 8) | static_cast<unsigned char>(bytes[3]);
      offset = 4;
    } else if (length == 127) {
      if (bytes.size() < 10) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
      offset = 10;
    }
    if (bytes.size() < offset + length) return std::nullopt;
    std::string payload = bytes.substr(offset, length);
    bytes.erase(0, offset + length);
    return opcode == 0x8 ? "\x88" + payload : payload;
  }

  const int port_;
  const std::string token_;
  const std::vector<std::vector<LoadRequest>> batches_;
  std::mutex mutex_;
  LoadReport figures_;
  // Set once the run has lasted and counted enough: the clients send nothing
  // new, and the socket clients wait for their answers.
  std::atomic<bool> ending_{false};
  Clock::time_point ended_at_{};
};

}  // namespace kestrum::testing
