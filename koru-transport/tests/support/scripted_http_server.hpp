#pragma once
// The scripted HTTP server (data/http/scripted_server.py: each path writes
// exact bytes) as a child process on 127.0.0.1 and 127.0.0.2, for the HTTP
// client's tests and those of its users; it ends when its stdin closes.

#include <sys/types.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace test_support {

class ScriptedServer {
 public:
  // `static_dir`, when given, is served under "/static/<name>".
  explicit ScriptedServer(std::string static_dir = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace test_support
