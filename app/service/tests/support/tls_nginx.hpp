#pragma once
// nginx over TLS from the test CA on a free 127.0.0.1 port, serving
// DIR/www, its configuration, logs (the access log with each request's
// user agent) and temporary files in DIR: the release and update sites of
// the tests, each adding the locations it needs.
//
//   certs = tarvo_test::make_fixture_certs(dir.path());
//   nginx = start_tls_nginx(dir.path(), *certs, port, [](std::uint16_t p) {
//     return fmt::format("    location /hop {{ return 302 https://127.0.0.1:{}/x; }}\n", p);
//   });

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "koru_test/peer_process.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pendra_service_test {

// Null when nginx is missing or does not start; `port` is the one it took.
inline std::unique_ptr<koru_test::Peer> start_tls_nginx(
    const std::filesystem::path& dir, const tarvo_test::FixtureCerts& certs, std::uint16_t& port,
    const std::function<std::string(std::uint16_t port)>& locations) {
  const auto nginx_path = koru_test::find_program("nginx");
  if (!nginx_path) return nullptr;
  return koru_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) -> std::unique_ptr<koru_test::Peer> {
    port = p;
    const auto root = dir.string();
    const std::string conf = fmt::format(
        "daemon off; master_process off; worker_processes 1; error_log {0}/error.log; pid {0}/nginx.pid;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ log_format agent '$request_uri $http_user_agent'; access_log {0}/access.log agent;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0};\n"
        "  scgi_temp_path {0};\n"
        "  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {2}; ssl_certificate_key {3}; root {0}/www;\n"
        "{4}"
        "  }}\n}}\n",
        root, p, certs.cert.string(), certs.key.string(), locations(p));
    spill(dir / "nginx.conf", conf);
    auto peer = koru_test::Peer::start({*nginx_path, "-p", root, "-c", (dir / "nginx.conf").string()},
                                       dir / "nginx.out");
    if (!peer || !koru_test::accepting(p)) return nullptr;
    return peer;
  });
}

}  // namespace pendra_service_test
