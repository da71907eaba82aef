// Readers of the external controller's "external-controller-cors" and "tls" blocks.

#include "document/blocks/section_controller.hpp"

#include <limits>

#include <koru_common/unicode_text.hpp>

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::read_block;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using koru_common::unicode_text::ascii_lowercase;
using yaml_tree::NodeKind;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

// Integers that fit one of the 64-bit ranges.
bool fits_64_bits(yaml_tree::i128 v) noexcept {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= static_cast<yaml_tree::i128>(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

Result<std::optional<std::vector<std::string>>, TreeError> RawControllerCors::read_allow_origins(
    const YamlNode& node) {
  using Out = std::optional<std::vector<std::string>>;
  switch (node.kind()) {
    case NodeKind::Null:
      return Out{};
    case NodeKind::Bool:
      return fail(TreeError::custom("cannot unmarshal bool into a list of strings"));
    case NodeKind::Int:
      if (!fits_64_bits(node.as_int())) {
        return fail(
            TreeError::invalid_type(yaml_tree::unexpected_text(node), "a sequence of origin strings"));
      }
      return fail(TreeError::custom("cannot unmarshal int into a list of strings"));
    case NodeKind::Float:
      return fail(TreeError::custom("cannot unmarshal float into a list of strings"));
    case NodeKind::Str:
      return fail(TreeError::custom("cannot unmarshal string into a list of strings"));
    case NodeKind::Map:
      return fail(TreeError::custom("cannot unmarshal mapping into a list of strings"));
    case NodeKind::Seq:
      break;
  }
  const auto& elements = node.as_seq();
  std::vector<std::string> origins;
  origins.reserve(std::min<std::size_t>(elements.size(), 4096));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto text = yaml_tree::coerce_to_string(elements[i]);
    if (!text) return fail(yaml_tree::de_error_with_index(std::move(text.error()), i, elements[i]));
    origins.push_back(text->value_or(std::string()));
  }
  return Out(std::move(origins));
}

Result<std::optional<bool>, TreeError> RawControllerCors::read_allow_private_network(const YamlNode& node) {
  using Out = std::optional<bool>;
  switch (node.kind()) {
    case NodeKind::Null:
      return Out{};
    case NodeKind::Bool:
      return Out(node.as_bool());
    case NodeKind::Str: {
      const std::string word = ascii_lowercase(node.as_str());
      if (word == "y" || word == "yes" || word == "on") return Out(true);
      if (word == "n" || word == "no" || word == "off") return Out(false);
      return fail(TreeError::custom(fmt::format("cannot unmarshal string '{}' into bool", node.as_str())));
    }
    case NodeKind::Int:
      if (!fits_64_bits(node.as_int())) {
        return fail(TreeError::invalid_type(yaml_tree::unexpected_text(node), "a boolean"));
      }
      return fail(TreeError::custom(
          fmt::format("cannot unmarshal int '{}' into bool", yaml_tree::i128_to_string(node.as_int()))));
    case NodeKind::Float: {
      auto text = yaml_tree::coerce_to_string(node);
      return fail(TreeError::custom(
          fmt::format("cannot unmarshal float '{}' into bool", text && *text ? **text : std::string())));
    }
    case NodeKind::Seq:
      return fail(TreeError::custom("cannot unmarshal sequence into bool"));
    case NodeKind::Map:
      break;
  }
  return fail(TreeError::custom("cannot unmarshal mapping into bool"));
}

namespace {

using C = RawControllerCors;
using M = YamlMapAccess;
using T = RawControllerTls;

constexpr auto kCorsFields = fields<UnknownKeys::Extra>(std::array{
    field<&C::allow_origins, &C::read_allow_origins>("allow-origins"),
    field<&C::allow_private_network, &C::read_allow_private_network>("allow-private-network"),
});

// The texts take booleans and numbers by their value. The unsupported keys
// are present with any value, null included, so that the warning for them is
// not lost on "ech-key: ~".
constexpr auto kTlsFields = fields<UnknownKeys::Extra>(std::array{
    field<&T::certificate, &yaml_tree::coerce_to_string>("certificate"),
    field<&T::private_key, &yaml_tree::coerce_to_string>("private-key"),
    field<&T::client_auth_type, &M::next_value_json>("client-auth-type"),
    field<&T::client_auth_certificates, &M::next_value_json>("client-auth-certificates"),
    field<&T::ech_key, &M::next_value_json>("ech-key"),
    field<&T::custom_certifactes, &M::next_value_json>("custom-certifactes"),
});

}  // namespace

Result<RawControllerCors, TreeError> deserialize_cors(YamlMapAccess& map) {
  return read_block(map, kCorsFields);
}

Result<RawControllerTls, TreeError> deserialize_controller_tls(YamlMapAccess& map) {
  return read_block(map, kTlsFields);
}

}  // namespace koru_config
