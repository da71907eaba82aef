#pragma once
// The external controller's "external-controller-cors" and "tls" blocks.

#include <optional>
#include <string>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawControllerCors {
  std::optional<std::vector<std::string>> allow_origins;
  std::optional<bool> allow_private_network;
  yaml_tree::Extra extra;

  // Only a sequence; its elements as lenient texts (null gives "").
  static koru_common::Result<std::optional<std::vector<std::string>>, yaml_tree::TreeError>
  read_allow_origins(const yaml_tree::YamlNode& node);
  // A boolean, or one of the words y/yes/on, n/no/off in any letter case.
  static koru_common::Result<std::optional<bool>, yaml_tree::TreeError> read_allow_private_network(
      const yaml_tree::YamlNode& node);
};

struct RawControllerTls {
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  // Set whenever the key is written; a null value is held as a JSON null.
  std::optional<yaml_tree::Json> client_auth_type;
  std::optional<yaml_tree::Json> client_auth_certificates;
  std::optional<yaml_tree::Json> ech_key;
  std::optional<yaml_tree::Json> custom_certifactes;  // the key is spelled "custom-certifactes"
  yaml_tree::Extra extra;
};

koru_common::Result<RawControllerCors, yaml_tree::TreeError> deserialize_cors(yaml_tree::YamlMapAccess& map);
koru_common::Result<RawControllerTls, yaml_tree::TreeError> deserialize_controller_tls(
    yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
