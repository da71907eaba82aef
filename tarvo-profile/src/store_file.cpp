/*
 * Reads store text into a StoreState and turns a state back into file content, plain or sealed
 * under a key. Reading scans for an envelope first, then falls back to a full JSON parse that
 * tells a plain document from an envelope. Both envelope paths meet in one function that decrypts
 * and reads the inner text, and a state from either form passes the schema check before it is
 * returned. Writing builds the document and seals it if a key is given; replacing the file on disk
 * is a separate step.
 */
#include "tarvo_profile/store_file.hpp"

#include <nlohmann/json.hpp>

#include <koru_common/fs.hpp>

#include "plain_envelope.hpp"
#include "store_document.hpp"

namespace tarvo_profile {

namespace {

namespace stdfs = std::filesystem;
using koru_common::fail;
using Kind = StoreError::Kind;

StoreError error(Kind kind, std::string text) { return StoreError::of(kind, std::move(text)); }

// Compares for equality, so an older version is refused as well as a newer one.
koru_common::Result<FileContent, StoreError> checked(StoreState state, bool plain) {
  if (state.schema_version != StoreState::kSchemaVersion)
    return fail(StoreError::unsupported_schema(state.schema_version, StoreState::kSchemaVersion));
  return FileContent{std::move(state), plain};
}

// The parser's message with its position, for text that is not one JSON value.
std::string syntax_message(std::string_view text) {
  // A second parse, made after nlohmann refused the text, because that parse ran without
  // exceptions and kept no message.
  const json_record::Document doc = json_record::Document::parse_text(text);
  if (doc.syntax_fault()) return doc.error(*doc.syntax_fault()).message;
  return "not a JSON document";
}

StoreError no_key() { return error(Kind::Crypto, "配置文件已加密，但当前未提供密钥"); }

// The document inside an envelope, read as JSON text.
koru_common::Result<FileContent, StoreError> open_envelope(const Envelope& envelope, const KeyProvider* key) {
  if (key == nullptr) return fail(no_key());
  auto k = key->key();
  // The provider's own error goes out unchanged, as do those of Envelope::open.
  if (!k) return fail(std::move(k.error()));
  auto plaintext = Envelope::open(*k, envelope);
  if (!plaintext) return fail(std::move(plaintext.error()));
  auto state = json_record::read_text<StoreState>(*plaintext);
  // Decryption has succeeded here, so a bad inner document counts as Corrupted and not as Crypto.
  if (!state) return fail(error(Kind::Corrupted, std::move(state.error().message)));
  return checked(std::move(*state), false);
}

}  // namespace

koru_common::Result<FileContent, StoreError> read_store_file(const stdfs::path& path, const KeyProvider* key) {
  auto text = koru_common::fs::read_regular_file(path);
  if (!text) return fail(error(Kind::Io, std::move(text.error())));
  return read_store_text(*text, key);
}

koru_common::Result<FileContent, StoreError> read_store_text(std::string_view text, const KeyProvider* key) {
  if (auto envelope = plain_envelope::scan(text)) return open_envelope(*envelope, key);
  // With exceptions off, a syntax error gives a discarded value instead of a throw.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(error(Kind::Corrupted, syntax_message(text)));

  // Both keys are needed to count as an envelope; an object with just one, or a value that is no
  // object, is read as a plain document.
  if (!(value.is_object() && value.contains("enc") && value.contains("ct"))) {
    auto state = json_record::read_json<StoreState>(value);
    if (!state) return fail(error(Kind::Corrupted, std::move(state.error().message)));
    return checked(std::move(*state), true);
  }
  // Comes before the envelope's fields are read: without a key, even a malformed envelope reports
  // the missing key.
  if (key == nullptr) return fail(no_key());
  auto envelope = json_record::read_json<Envelope>(value);
  if (!envelope) return fail(error(Kind::Corrupted, "密文信封格式非法: " + envelope.error().message));
  return open_envelope(*envelope, key);
}

koru_common::Result<std::string, StoreError> store_file_text(const StoreState& state, const KeyProvider* key) {
  auto document = store_document::text(
      state.profiles, [](const Profile& p) -> const Profile& { return p; }, state.active_profile_id,
      state.active_nodes);
  if (!document) return fail(std::move(document.error()));
  auto content = store_document::seal(std::move(*document), key);
  if (!content) return fail(std::move(content.error()));
  return std::move(*content).joined();
}

koru_common::Result<store_document::FileText, StoreError> store_document::seal(std::string document,
                                                                              const KeyProvider* key) {
  // Head and tail stay empty, so joined() can move the body out without copying.
  if (key == nullptr) return FileText{{}, std::move(document), {}};
  auto k = key->key();
  if (!k) return fail(std::move(k.error()));
  auto envelope = Envelope::seal(*k, std::move(document));
  if (!envelope) return fail(std::move(envelope.error()));
  if (!envelope->has_plain_texts()) return FileText{{}, envelope->to_json(), {}};
  // Braced initialisers run left to right, so json_head() has read the envelope before `ct` is
  // moved out.
  return FileText{envelope->json_head(), std::move(envelope->ct), Envelope::kJsonTail};
}

// `store.json` gives `store.tmp` in the same directory.
stdfs::path store_temp_path(const stdfs::path& path) {
  stdfs::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

koru_common::Result<void, StoreError> replace_store_file(const stdfs::path& path,
                                                         std::span<const std::string_view> content) {
  koru_common::fs::AtomicWriteOptions options;
  options.temp_path = store_temp_path(path);
  options.mode = 0600;
  auto written = koru_common::fs::write_atomic(path, content, options);
  if (written) return {};
  // A failed rename is AtomicWrite; a failure at another step is Io.
  const Kind kind = written.error().step == koru_common::fs::AtomicWriteStep::Rename ? Kind::AtomicWrite : Kind::Io;
  return fail(error(kind, written.error().cause.message()));
}

}  // namespace tarvo_profile
