#include "shell/loopback_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "kestrum/version.hpp"
#include "shell/embedded_page.hpp"
#include "shell/request_guard.hpp"
#include "shell/token.hpp"

namespace kestrum {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kJson = "application/json";
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

std::string_view content_type_of(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "webp") return "image/webp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Error texts may hold bytes of a request path that are not UTF-8.
std::string error_body(std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer_error(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(error_body(text), kJson);
}

void answer_json(Response& res, const Json& value) {
  res.status = 200;
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
}

std::optional<std::string_view> header(const Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  // Lives as long as the request: get_header_value returns a copy, so look it up.
  const auto it = req.headers.find(name);
  return std::string_view(it->second);
}

std::vector<FileFilter> read_filters(const Json& body) {
  std::vector<FileFilter> filters;
  const auto it = body.find("filters");
  if (it == body.end() || !it->is_array()) return filters;
  for (const Json& entry : *it) {
    if (!entry.is_object()) continue;
    FileFilter filter;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      filter.name = name->get<std::string>();
    }
    if (auto exts = entry.find("extensions"); exts != entry.end() && exts->is_array()) {
      for (const Json& ext : *exts) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Json path_answer(const std::optional<std::string>& path) {
  Json out = Json::object();
  out["path"] = path ? Json(*path) : Json(nullptr);
  return out;
}

}  // namespace

std::optional<std::string> checked_report_url(const char* configured) {
  if (configured == nullptr) return std::nullopt;
  const std::string url = configured;
  if (url.rfind("https://", 0) == 0 && url.size() > 8) return url;
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  // Plain http only to this machine: the host part ends at ':', '/', '?' or '#'.
  const std::string rest = url.substr(7);
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.rfind(host, 0) == 0 &&
        (rest.size() == host.size() || std::string_view(":/?#").find(rest[host.size()]) !=
                                           std::string_view::npos)) {
      return url;
    }
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(ServerConfig config)
    : config_(std::move(config)),
      token_(make_token()),
      runner_(std::make_unique<CommandRunner>(events_, config_.lookup)),
      storage_(config_.storage_file),
      http_(std::make_unique<httplib::Server>()) {
  make_accepted_sockets_cloexec();
  runner_->log_commands(config_.log_commands);
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (listener_.joinable()) listener_.join();
}

std::string LoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

void LoopbackServer::start() {
  auto& http = *http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_keep_alive_max_count(100'000);
  http.set_tcp_nodelay(true);
  http.set_socket_options([](int fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  });
  http.set_default_headers({{"Referrer-Policy", "no-referrer"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Cache-Control", "no-store"}});
  install_routes();

  int bound = 0;
  if (config_.port == 0) {
    bound = http.bind_to_any_port("127.0.0.1");
  } else {
    bound = http.bind_to_port("127.0.0.1", config_.port) ? config_.port : -1;
  }
  if (bound <= 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(config_.port));
  }
  port_ = static_cast<std::uint16_t>(bound);
  listener_ = std::thread([this] { http_->listen_after_bind(); });
}

void LoopbackServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  events_.close();
  runner_->shut_down();
  http_->stop();
}

void LoopbackServer::install_routes() {
  auto& http = *http_;

  http.set_pre_routing_handler([this](const Request& req, Response& res) {
    const RequestFacts facts{req.method, req.path, req.get_header_value("Host"),
                             header(req, "Origin"), header(req, "Sec-Fetch-Site")};
    if (!guard_request(facts, token_, port_)) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.Post(R"(/[^/]+/api/invoke/([^/]*))", [this](const Request& req, Response& res) {
    const Reply reply = runner_->invoke(req.matches[1].str(), req.body);
    if (reply.ok) {
      res.status = 200;
      res.set_content(reply.text, kJson);
    } else {
      answer_error(res, 400, reply.text);
    }
  });

  http.Get(R"(/[^/]+/api/events)", [this](const Request&, Response& res) {
    auto stream = events_.subscribe();
    auto greeted = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, greeted](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            static constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (stream->closed()) {
            sink.done();
            return true;
          }
          std::string text = stream->take(kKeepAliveComment);
          if (text.empty()) text = stream->closed() ? "" : ": keep-alive\n\n";
          if (text.empty()) {
            sink.done();
            return true;
          }
          return sink.write(text.data(), text.size());
        },
        [this, stream](bool) { events_.unsubscribe(stream); });
  });

  http.Get(R"(/[^/]+/api/shell-info)", [this](const Request&, Response& res) {
    Json info = Json::object();
    info["version"] = std::string(kVersion);
    info["windowed"] = window_ != nullptr;
    info["reportUrl"] = config_.report_url ? Json(*config_.report_url) : Json(nullptr);
    answer_json(res, info);
  });

  http.Post(R"(/[^/]+/api/dialog/(open|save))", [this](const Request& req, Response& res) {
    if (window_ == nullptr) return answer_error(res, 409, "no window");
    const auto body = parse_arguments(req.body);
    if (!body) return answer_error(res, 400, "dialog arguments are not a JSON object");
    const auto filters = read_filters(*body);
    if (req.matches[1] == "open") return answer_json(res, path_answer(window_->open_dialog(filters)));
    std::optional<std::string> default_path;
    if (auto it = body->find("defaultPath"); it != body->end() && it->is_string()) {
      default_path = it->get<std::string>();
    }
    answer_json(res, path_answer(window_->save_dialog(filters, default_path)));
  });

  http.Post(R"(/[^/]+/api/window/([a-z-]+))", [this](const Request& req, Response& res) {
    if (window_ == nullptr) return answer_error(res, 409, "no window");
    const auto body = parse_arguments(req.body);
    if (!body) return answer_error(res, 400, "window arguments are not a JSON object");
    try {
      answer_json(res, window_->window_op(req.matches[1].str(), *body));
    } catch (const std::invalid_argument& e) {
      answer_error(res, 400, e.what());
    }
  });

  http.Get(R"(/[^/]+/api/storage)", [this](const Request&, Response& res) {
    answer_json(res, storage_.items());
  });

  http.Post(R"(/[^/]+/api/storage)", [this](const Request& req, Response& res) {
    const auto body = parse_arguments(req.body);
    const auto key = body ? body->find("key") : Json::const_iterator{};
    if (!body || key == body->end() || !key->is_string()) {
      return answer_error(res, 400, "storage request needs a text 'key'");
    }
    std::optional<std::string> value;
    if (auto it = body->find("value"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return answer_error(res, 400, "storage values are texts");
      value = it->get<std::string>();
    }
    switch (storage_.set(key->get<std::string>(), value)) {
      case PageStorage::Outcome::stored: return answer_json(res, Json{{"ok", true}});
      case PageStorage::Outcome::bad_key: return answer_error(res, 400, "invalid storage key");
      case PageStorage::Outcome::bad_value: return answer_error(res, 400, "invalid storage value");
      case PageStorage::Outcome::over_quota: return answer_error(res, 413, "storage quota exceeded");
      case PageStorage::Outcome::write_failed:
        return answer_error(res, 500, "page storage could not be written");
    }
  });

  // Page files last: every other GET under the token.
  http.Get(R"(/[^/]+/(.*))", [](const Request& req, Response& res) {
    std::string path = req.matches[1].str();
    if (path.empty()) path = "index.html";
    const EmbeddedFile* file = find_embedded_file(path);
    if (file == nullptr) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    res.set_header("Content-Security-Policy", "script-src 'self'");
    res.set_content(std::string(file->bytes), std::string(content_type_of(path)));
  });
}

}  // namespace kestrum
