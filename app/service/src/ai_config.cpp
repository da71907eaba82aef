/*
 * Keeps the AI settings in one encrypted file in the data folder. Saving goes from record to
 * compact JSON, through the protector, to an atomic write; reading runs the same steps backwards.
 * The two need protectors that match, and the plain JSON, which holds the key, is wiped from its
 * buffers on the way.
 */
#include "pendra_service/ai_config.hpp"

#include <fmt/format.h>

#include <openssl/mem.h>

#include <tarvo_profile/json_record.hpp>

#include "record_file.hpp"

namespace tarvo_profile::json_record {

// Reading and writing both go by this field list, so a new member of AiConfig is stored only once
// it is listed here.
template <>
struct Record<pendra_service::AiConfig> {
  using C = pendra_service::AiConfig;
  static constexpr std::string_view expecting = "struct AiConfig";
  static constexpr bool unique_keys = true;
  static constexpr auto fields =
      std::make_tuple(required("provider", &C::provider), required("base_url", &C::base_url),
                      required("key", &C::key), required("model", &C::model));
};

}  // namespace tarvo_profile::json_record

namespace pendra_service {

namespace jr = tarvo_profile::json_record;
using koru_common::fail;
using Kind = StateFileError::Kind;

namespace {

// Clears a text that held the secret before it is let go.
struct Wiped {
  std::string text;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
  // freed.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

koru_common::Result<AiConfig, StateFileError> read_ai_config(
    const std::filesystem::path& data_dir, const tarvo_profile::SecretProtector& protector) {
  auto blob = read_state_bytes(data_dir / kAiConfigFileName);
  if (!blob) return fail(std::move(blob.error()));
  auto plain = protector.unprotect(bytes_of(*blob));
  // A blob that cannot be decrypted counts as Unreadable; Damaged is kept for text that decrypts
  // but does not parse as the record.
  if (!plain) return fail(StateFileError{Kind::Unreadable, std::move(plain.error())});
  Wiped json{std::string(plain->begin(), plain->end())};
  // The decrypted buffer is cleared as soon as it is copied; the copy is cleared by its
  // destructor, also on the early return below.
  OPENSSL_cleanse(plain->data(), plain->size());
  auto config = jr::read_text<AiConfig>(json.text);
  if (!config) return fail(StateFileError{Kind::Damaged, std::move(config.error().message)});
  return std::move(*config);
}

koru_common::Result<void, std::string> save_ai_config(const std::filesystem::path& data_dir,
                                                      const AiConfig& config,
                                                      const tarvo_profile::SecretProtector& protector) {
  auto text = jr::write(config, jr::Layout::Compact);
  if (!text) return fail(fmt::format("保存 AI 配置失败: {}", text.error().message));
  // Wrapped before encryption so that the text is cleared on the failure returns too.
  Wiped json{std::move(*text)};
  auto blob = protector.protect(bytes_of(json.text));
  if (!blob) return fail(std::move(blob.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (auto written = write_file_atomic(data_dir / kAiConfigFileName, bytes); !written)
    return fail(fmt::format("保存 AI 配置失败: {}", written.error().message()));
  return {};
}

}  // namespace pendra_service
