#include "pendra_service/integrity.hpp"

#include <sys/stat.h>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <tarvo_subscription/update.hpp>

#include "pendra_service/state_file.hpp"
#include "pendra_service/log_target.hpp"

namespace pendra_service {
namespace {

namespace stdfs = std::filesystem;
namespace rfc3339 = tarvo_profile::rfc3339;

constexpr std::string_view kTarget = kServiceTarget;
constexpr std::string_view kModified = "xray 与基线不一致，可能被篡改";

// The first steps of both operations: the executable's hash, or the answer
// that ends the operation.
struct Hashed {
  std::optional<std::string> sha256;
  nlohmann::json answer;
};

Hashed hash_executable(const integrity::Target& target, const std::string& checked_at) {
  auto stop = [&](std::string_view status, std::string detail) {
    return Hashed{std::nullopt, {{"status", status}, {"detail", std::move(detail)}, {"checked_at", checked_at}}};
  };
  if (!target.xray_dir) return stop("missing", "未找到 xray");
  const stdfs::path exe = *target.xray_dir / "xray";
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return stop("missing", "xray 不存在");
  auto hex = sha256_file_hex(exe);
  if (!hex) return stop("error", std::move(hex.error()));
  return Hashed{std::move(*hex), {}};
}

// Replaces the baseline; a failed write is only logged: the next check
// records a baseline again.
void write_baseline(const integrity::Target& target, const std::string& sha256, const std::string& recorded_at) {
  const nlohmann::json doc = {{"recorded_at", recorded_at}, {"sha256", sha256}};
  const auto path = integrity::baseline_path(target.stats_path);
  if (auto w = write_file_atomic(path, doc.dump()); !w)
    koru_common::log::debug(kTarget, "integrity baseline not written", {{"error", w.error().message()}});
}

}  // namespace

koru_common::Result<std::string, std::string> sha256_file_hex(const stdfs::path& path) {
  auto bytes = koru_common::fs::read_regular_file(path);
  if (!bytes) return std::unexpected("读取文件失败: " + bytes.error());
  return tarvo_subscription::sha256_hex(std::string_view(*bytes));
}

namespace integrity {

stdfs::path baseline_path(const stdfs::path& stats_path) { return stats_path.parent_path() / "integrity.json"; }

nlohmann::json status(const Target& target, rfc3339::Timestamp now) {
  const std::string checked_at = rfc3339::format(now, rfc3339::Zone::PlusZero);
  Hashed hashed = hash_executable(target, checked_at);
  if (!hashed.sha256) return std::move(hashed.answer);
  const std::string& sha256 = *hashed.sha256;

  std::optional<std::string> baseline;
  if (auto text = koru_common::fs::read_regular_file(baseline_path(target.stats_path))) {
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.contains("sha256") && doc["sha256"].is_string())
      baseline = doc["sha256"].get<std::string>();
  }
  if (baseline) {
    if (*baseline == sha256) return {{"status", "ok"}, {"sha256", sha256}, {"checked_at", checked_at}};
    koru_common::log::warn(kTarget, "INTEGRITY MISMATCH: xray 与基线不一致，可能被篡改",
                           {{"expected", *baseline}, {"actual", sha256}});
    return {{"status", "modified"}, {"detail", kModified}, {"sha256", sha256},
            {"expected", *baseline}, {"checked_at", checked_at}};
  }
  write_baseline(target, sha256, checked_at);
  koru_common::log::info(kTarget, "INTEGRITY: baseline recorded (first run)");
  return {{"status", "first_run"}, {"sha256", sha256}, {"checked_at", checked_at}};
}

nlohmann::json rebase(const Target& target, rfc3339::Timestamp now) {
  const std::string checked_at = rfc3339::format(now, rfc3339::Zone::PlusZero);
  Hashed hashed = hash_executable(target, checked_at);
  if (!hashed.sha256) return std::move(hashed.answer);
  write_baseline(target, *hashed.sha256, checked_at);
  koru_common::log::info(kTarget, "INTEGRITY: baseline rebased");
  return {{"status", "ok"}, {"sha256", *hashed.sha256}, {"checked_at", checked_at}, {"rebased", true}};
}

}  // namespace integrity
}  // namespace pendra_service
