#pragma once
// The UI update server as the tests meet it: nginx with TLS from a test CA
// on 127.0.0.1 serving "/ui/stable/manifest.json" and the packages below
// "/ui/pkg/", and below "/ui/chunked/" the same files without a
// Content-Length (chunked). Packages are zipped by Debian's python3.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "koru_test/peer_process.hpp"
#include "support/http_fixture.hpp"
#include "support/tls_nginx.hpp"
#include "support/ui_package.hpp"
#include "xray/zip_maker.hpp"

namespace pendra_app_test {

struct UiUpdateServer {
  koru_test::TempDir dir;
  std::filesystem::path www = dir.path() / "www";
  std::optional<tarvo_test::FixtureCerts> certs;
  std::unique_ptr<koru_test::Peer> nginx;
  std::uint16_t port = 0;

  // The update base address ("ui_update_base_url").
  std::string base() const { return fmt::format("https://127.0.0.1:{}/ui", port); }
  std::string ca_file() const { return certs->ca_pem.string(); }

  bool start() {
    std::filesystem::create_directories(www / "ui" / "stable");
    std::filesystem::create_directories(www / "ui" / "pkg");
    std::filesystem::create_directories(www / "ui" / "chunked");
    certs = tarvo_test::make_fixture_certs(dir.path());
    if (!certs) return false;
    nginx = pendra_service_test::start_tls_nginx(dir.path(), *certs, port, [](std::uint16_t) {
      return std::string("    location /ui/chunked/ { sub_filter_types *; sub_filter 'never-in-a-package' 'x'; }\n");
    });
    return nginx != nullptr;
  }

  // Zips `files` as "/ui/pkg/<name>"; its address.
  std::string put_package(const std::string& name, const std::map<std::string, std::string>& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [path, content] : files)
      entries.push_back({{"name", path}, {"data", content}, {"method", "deflate"}});
    return put_zip(name, entries);
  }
  // A zip of make_zip.py's entry list; its address.
  std::string put_zip(const std::string& name, const nlohmann::json& entries) {
    pendra_service_test::make_zip(www / "ui" / "pkg" / name, entries);
    return base() + "/pkg/" + name;
  }

  // The manifest the server answers.
  void publish(const nlohmann::ordered_json& manifest) {
    tarvo_profile_test::spill(www / "ui" / "stable" / "manifest.json", manifest.dump());
  }
  // A package of `files` as `version` and its manifest (with "package");
  // the manifest.
  nlohmann::ordered_json release(const std::string& version, const std::map<std::string, std::string>& files) {
    auto manifest = ui_manifest(version, files);
    manifest["package"] = put_package(version + ".zip", files);
    publish(manifest);
    return manifest;
  }

  // The request paths served so far.
  std::string access_log() const {
    std::ifstream in(dir.path() / "access.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace pendra_app_test
