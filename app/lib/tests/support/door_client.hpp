#pragma once
// A door on a main loop of its own, with a fresh command table whose bodies
// the test binds, and a blocking loopback client that speaks raw HTTP/1.1
// to it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/runtime.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "pendra_app/door.hpp"

// Requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pendra_app::testing {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const;
  // True when any header name starts with "access-control-".
  bool any_cors() const;
};

// One blocking connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port);
  void send(std::string_view bytes);
  // One whole response (Content-Length framed or up to the end of the stream).
  std::optional<HttpReply> read_reply();
  // Reads until `needle` has arrived (or the stream ends); what arrived.
  std::string read_until(std::string_view needle);
  bool at_eof();
  // Every later read gives up after `limit` without data (a reply then
  // reads as missing).
  void limit_reads(std::chrono::milliseconds limit);

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
  std::optional<std::chrono::milliseconds> read_limit_;
  // False when `read_limit_` passes without data.
  bool readable();
};

// Request text with the usual headers of our page; `extra` is added as is.
struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::string host;     // empty: 127.0.0.1:PORT
  std::string cookie;   // empty: none
  std::string origin;   // empty: none
  std::string extra;    // more header lines, each ending in CR LF
  std::string body;
  std::string text() const;
};

class DoorRig {
 public:
  // `bind` fills the table before the door opens.
  explicit DoorRig(std::function<void(CommandTable&)> bind, std::shared_ptr<UiAssetSource> ui = nullptr,
                   DoorLimits limits = {});
  ~DoorRig();

  std::uint16_t port() const { return door_->port(); }
  std::string origin() const;
  Door& door() { return *door_; }
  App& app() { return app_; }
  // Signs in through /boot and gives the cookie pair ("pendra_door=...").
  std::string sign_in();
  // One request on a fresh connection; its reply.
  HttpReply fetch(Request r);
  // A call of our page: cookie, Origin, Host and the marker header.
  HttpReply ipc(const std::string& body);

 private:
  asio::io_context main_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  koru_common::runtime::Runtime tasks_{1};
  App app_;
  CommandTable table_;
  std::unique_ptr<Door> door_;
  std::thread loop_;
  std::string cookie_;
};

}  // namespace pendra_app::testing
