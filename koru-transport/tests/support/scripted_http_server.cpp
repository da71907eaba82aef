#include "support/scripted_http_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace test_support {

ScriptedServer::ScriptedServer(std::string static_dir) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl("/usr/bin/python3", "/usr/bin/python3", KORU_HTTP_SCRIPTED_SERVER, static_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  FILE* f = ::fdopen(out[0], "r");
  if (f != nullptr && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
  if (f != nullptr) std::fclose(f);
}

ScriptedServer::~ScriptedServer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace test_support
