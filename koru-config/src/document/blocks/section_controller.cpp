// Readers of the external controller's "external-controller-cors" and "tls" blocks.

#include "document/blocks/section_controller.hpp"

#include <limits>

#include <koru_common/unicode_text.hpp>

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;
using koru_common::unicode_text::ascii_lowercase;
using yaml_tree::NodeKind;

namespace {

constexpr KeyTable<2> kCorsKeys{"allow-origins", "allow-private-network"};
constexpr KeyTable<6> kTlsKeys{"certificate", "private-key", "client-auth-type", "client-auth-certificates",
                               "ech-key",     "custom-certifactes"};

// Integers that fit one of the 64-bit ranges.
bool fits_64_bits(yaml_tree::i128 v) noexcept {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= static_cast<yaml_tree::i128>(std::numeric_limits<std::uint64_t>::max());
}

Result<std::optional<std::string>, TreeError> read_lenient_text(const YamlNode& node, const SourceMap&) {
  return yaml_tree::coerce_to_string(node);
}

}  // namespace

Result<std::optional<std::vector<std::string>>, TreeError> RawControllerCors::read_allow_origins(
    const YamlNode& node) {
  using Out = std::optional<std::vector<std::string>>;
  switch (node.kind()) {
    case NodeKind::Null: return Out{};
    case NodeKind::Bool: return fail(TreeError::custom("cannot unmarshal bool into a list of strings"));
    case NodeKind::Int:
      if (!fits_64_bits(node.as_int())) {
        return fail(TreeError::invalid_type(yaml_tree::unexpected_text(node), "a sequence of origin strings"));
      }
      return fail(TreeError::custom("cannot unmarshal int into a list of strings"));
    case NodeKind::Float: return fail(TreeError::custom("cannot unmarshal float into a list of strings"));
    case NodeKind::Str: return fail(TreeError::custom("cannot unmarshal string into a list of strings"));
    case NodeKind::Map: return fail(TreeError::custom("cannot unmarshal mapping into a list of strings"));
    case NodeKind::Seq: break;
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
    case NodeKind::Null: return Out{};
    case NodeKind::Bool: return Out(node.as_bool());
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
      return fail(TreeError::custom(fmt::format("cannot unmarshal float '{}' into bool",
                                                text && *text ? **text : std::string())));
    }
    case NodeKind::Seq: return fail(TreeError::custom("cannot unmarshal sequence into bool"));
    case NodeKind::Map: break;
  }
  return fail(TreeError::custom("cannot unmarshal mapping into bool"));
}

Result<RawControllerCors, TreeError> deserialize_cors(YamlMapAccess& map) {
  RawControllerCors c;
  auto walked = walk_block(map, kCorsKeys, &c.extra, [&](int index) -> Result<void, TreeError> {
    if (index == 0) {
      return store(c.allow_origins, map.next_value_with([](const YamlNode& v, const SourceMap&) {
        return RawControllerCors::read_allow_origins(v);
      }));
    }
    return store(c.allow_private_network, map.next_value_with([](const YamlNode& v, const SourceMap&) {
      return RawControllerCors::read_allow_private_network(v);
    }));
  });
  if (!walked) return fail(std::move(walked.error()));
  return c;
}

Result<RawControllerTls, TreeError> deserialize_controller_tls(YamlMapAccess& map) {
  RawControllerTls t;
  auto walked = walk_block(map, kTlsKeys, &t.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(t.certificate, map.next_value_with(read_lenient_text));
      case 1: return store(t.private_key, map.next_value_with(read_lenient_text));
      // Unsupported keys: present with any value, null included, so that the
      // warning for them is not lost on "ech-key: ~".
      case 2: return store(t.client_auth_type, map.next_value_json());
      case 3: return store(t.client_auth_certificates, map.next_value_json());
      case 4: return store(t.ech_key, map.next_value_json());
      default: return store(t.custom_certifactes, map.next_value_json());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return t;
}

}  // namespace koru_config
