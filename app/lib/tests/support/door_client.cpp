/*
 * Speaks raw HTTP/1.1 to a door over a blocking loopback socket, and runs such a door on a thread
 * of its own. Client keeps bytes that arrived beyond what was asked for in `buffer_`, so later
 * reads continue the stream in order however it was cut into chunks. DoorRig::fetch() sends a
 * Request on a fresh connection, and ipc() adds the cookie that sign_in() got from the boot
 * address.
 */
#include "support/door_client.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace pendra_app::testing {

// The lookup is exact, so `name` must be lower-case, as read_reply() stores the names.
std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool HttpReply::any_cors() const {
  return std::ranges::any_of(headers, [](const auto& h) { return h.first.starts_with("access-control-"); });
}

Client::Client(std::uint16_t port) : socket_(io_) {
  socket_.connect({asio::ip::address_v4::loopback(), port});
  socket_.set_option(asio::ip::tcp::no_delay(true));
  // A door that never answers fails the test instead of hanging it.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void Client::limit_reads(std::chrono::milliseconds limit) { read_limit_ = limit; }

// The limit starts anew at each wait, so a reply that trickles in may take longer in all. A closed
// connection also wakes the poll, and the read after it then sees the end.
bool Client::readable() {
  if (!read_limit_) return true;
  pollfd p{socket_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(read_limit_->count())) > 0;
}

void Client::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

std::string Client::read_until(std::string_view needle) {
  char chunk[4096];
  // The whole buffer is searched each time, so a needle split across two chunks is still found.
  while (buffer_.find(needle) == std::string::npos) {
    if (!readable()) break;
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) break;
    buffer_.append(chunk, n);
  }
  const std::size_t at = buffer_.find(needle);
  // When the needle never came, everything that did arrive is handed over and removed; callers
  // check how the text ends to tell the cases apart.
  const std::size_t end = at == std::string::npos ? buffer_.size() : at + needle.size();
  std::string out = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return out;
}

bool Client::at_eof() {
  if (!buffer_.empty()) return false;
  char c;
  if (!readable()) return false;
  std::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
  // The probe took a real byte from the stream, so it goes back for the next read.
  if (n == 1) buffer_.push_back(c);
  return n == 0 || ec;
}

std::optional<HttpReply> Client::read_reply() {
  const std::string head = read_until("\r\n\r\n");
  if (!head.ends_with("\r\n\r\n")) return std::nullopt;
  HttpReply r;
  std::size_t eol = head.find("\r\n");
  const std::string status_line = head.substr(0, eol);
  // In "HTTP/1.1 200" the code starts at index 9 and has three digits, so a usable line has at
  // least 12 characters.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t at = eol + 2;
  // The last two characters of the head are the blank line's CR LF; stopping there keeps it from
  // being parsed as a header.
  while (at < head.size() - 2) {
    eol = head.find("\r\n", at);
    const std::string line = head.substr(at, eol - at);
    at = eol + 2;
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(std::move(name), std::move(value));
  }
  if (r.has("content-length")) {
    const std::size_t length = std::stoul(r.header("content-length"));
    char chunk[4096];
    // Part of the body may have arrived with the head. Bytes past `length` stay in the buffer for
    // the next reply.
    while (buffer_.size() < length) {
      if (!readable()) return std::nullopt;
      std::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec || n == 0) return std::nullopt;
      buffer_.append(chunk, n);
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  }
  return r;
}

std::string Request::text() const {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  if (!cookie.empty()) out += fmt::format("Cookie: {}\r\n", cookie);
  if (!origin.empty()) out += fmt::format("Origin: {}\r\n", origin);
  out += extra;
  // A POST states its length even when the body is empty, as "Content-Length: 0".
  if (!body.empty() || method == "POST") out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

DoorRig::DoorRig(std::function<void(CommandTable&)> bind, std::shared_ptr<UiAssetSource> ui, DoorLimits limits) {
  // Without this guard run() would return as soon as the loop had nothing to do.
  work_.emplace(main_.get_executor());
  app_.main_loop = main_.get_executor();
  app_.tasks = tasks_.executor();
  app_.headless = true;
  bind(table_);
  auto opened = Door::open(app_, table_, std::move(ui), limits);
  if (!opened) throw std::runtime_error(opened.error());
  door_ = std::move(*opened);
  // The thread starts last: if opening the door throws, no running thread is left for the
  // unwinding to destroy.
  loop_ = std::thread([this] { main_.run(); });
}

DoorRig::~DoorRig() {
  // The door closes while its loop still runs. stop() then ends run() even with handlers pending,
  // and the join must come before the members the thread uses are destroyed.
  door_->close();
  work_.reset();
  main_.stop();
  loop_.join();
}

std::string DoorRig::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

HttpReply DoorRig::fetch(Request r) {
  if (r.host.empty()) r.host = fmt::format("127.0.0.1:{}", port());
  Client c(port());
  c.send(r.text());
  auto reply = c.read_reply();
  if (!reply) throw std::runtime_error("no reply");
  return *reply;
}

std::string DoorRig::sign_in() {
  if (!cookie_.empty()) return cookie_;
  const std::string url = door_->boot_url();
  const std::string target = url.substr(url.find("/boot"));
  auto reply = fetch({.target = target});
  const std::string set = reply.header("set-cookie");
  // The pair ends at the first semicolon: "pendra_door=abc; Path=/" gives "pendra_door=abc". It is
  // kept, so later calls do not visit the boot address again.
  cookie_ = set.substr(0, set.find(';'));
  return cookie_;
}

HttpReply DoorRig::ipc(const std::string& body) {
  return fetch({.method = "POST",
                .target = "/ipc",
                .cookie = sign_in(),
                .origin = origin(),
                .extra = "X-Pendra-Ipc: 1\r\nContent-Type: application/json\r\n",
                .body = body});
}

}  // namespace pendra_app::testing
