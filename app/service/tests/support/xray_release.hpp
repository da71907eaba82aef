#pragma once
// The Xray project's release site as the update tests meet it: nginx with
// TLS from a test CA on 127.0.0.1 serving the release API paths, the
// downloads and the redirect hops, and releases published with Python-made
// archives that carry the stand-in Xray program.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tarvo_subscription/update.hpp>

#include "koru_test/peer_process.hpp"
#include "pendra_service/xray_update.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_nginx.hpp"
#include "xray/zip_maker.hpp"

namespace pendra_service_test {

namespace stdfs = std::filesystem;

inline constexpr const char* kDownloads = "/XTLS/Xray-core/releases/download/";

// The stand-in Xray program reporting `version` (its trailer line).
inline std::string stand_in(const std::string& version) {
  return slurp(TARVO_FAKE_XRAY) + "\nfake-xray-version=" + version + "\n";
}

// nginx serving `www` over TLS, with the release API paths and the redirects
// the tests follow or refuse.
struct XrayReleaseServer {
  koru_test::TempDir dir;
  stdfs::path www = dir.path() / "www";
  std::optional<tarvo_test::FixtureCerts> certs;
  std::unique_ptr<koru_test::Peer> nginx;
  std::uint16_t port = 0;

  std::string base() const { return fmt::format("https://127.0.0.1:{}", port); }

  bool start() {
    stdfs::create_directories(www);
    certs = tarvo_test::make_fixture_certs(dir.path());
    if (!certs) return false;
    nginx = start_tls_nginx(dir.path(), *certs, port, [root = dir.path().string()](std::uint16_t p) {
      const std::string hop = fmt::format("https://127.0.0.1:{}", p);
      return fmt::format(
          "    location = /repos/XTLS/Xray-core/releases/latest {{ alias {0}/www/latest.json; }}\n"
          "    location = /repos/XTLS/Xray-core/releases {{ alias {0}/www/list.json; }}\n"
          "    location /hop/ok {{ return 302 {2}/assets/blob; }}\n"
          "    location /hop/name {{ return 302 https://localhost:{1}/assets/blob; }}\n"
          "    location /hop/plain {{ return 302 http://127.0.0.1:{1}/assets/blob; }}\n"
          "    location /hop/loop {{ return 302 {2}/hop/loop; }}\n",
          root, p, hop);
    });
    return nginx != nullptr;
  }

  void release(const std::string& tag) { spill(www / "latest.json", nlohmann::json{{"tag_name", tag}, {"name", "x"}}.dump()); }

  // The archive and digest of `tag` as the download paths serve them.
  stdfs::path asset_dir(const std::string& tag) const { return www / ("XTLS/Xray-core/releases/download/v" + tag); }
};

// The release archive a hostile packer might make: climbing names, an
// absolute one, a link named "xray", and the real one nested two deep.
inline nlohmann::json release_entries(const stdfs::path& exe) {
  return nlohmann::json::array({{{"name", "../../x"}, {"data", "climbed"}, {"method", "deflate"}},
                      {{"name", "/abs/y"}, {"data", "absolute"}},
                      {{"name", "xray"}, {"data", "/bin/sh"}, {"symlink", true}},
                      {{"name", "Xray-linux-64/"}, {"data", ""}},
                      {{"name", "Xray-linux-64/bin/xray"}, {"file", exe.string()}, {"method", "deflate"}},
                      {{"name", "Xray-linux-64/README.md"}, {"data", "read me"}, {"method", "bzip2"}}});
}

// Publishes `tag` with its archive; the digest file is left to the caller.
inline std::string publish(XrayReleaseServer& server, const std::string& tag) {
  const auto assets = server.asset_dir(tag);
  stdfs::create_directories(assets);
  spill(server.dir.path() / "xray.bin", stand_in(tag));
  EXPECT_TRUE(make_zip(assets / std::string(pendra_service::kXrayAsset), release_entries(server.dir.path() / "xray.bin")));
  server.release("v" + tag);
  return tarvo_subscription::sha256_hex(std::string_view(slurp(assets / std::string(pendra_service::kXrayAsset))));
}

}  // namespace pendra_service_test
