// The topology records as YAML and JSON: the key layout and emptiness rules of the file format,
// the YAML text with four-space indentation, and JSON with the JSON form's own key names.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "topology/config.h"
#include "topology/yaml/node.h"

namespace zuvak::config {

// YAML trees of a record (empty values left out unless the key is always written).
yaml::Node ToYamlNode(const Config& c);
yaml::Node ToYamlNode(const Global& g);
yaml::Node ToYamlNode(const DBServer& s);
yaml::Node ToYamlNode(const CMServer& s);
yaml::Node ToYamlNode(const SSHOption& s);

// The topology as YAML text.
std::string ToYaml(const Config& c);
// Whether a key of the YAML or JSON form holds a password or a key passphrase.
bool IsSecretKey(std::string_view key);
// Every non-empty value of a secret key, at any depth, becomes "***": what a log may show of a
// record, whether its passwords were given plain or scrambled.
void MaskSecrets(yaml::Node& node);
// A topology from YAML text, not tidied. Unknown keys are ignored. Throws yaml::DecodeError that
// names the line and the key path (also "EOF" for a document without content).
Config ConfigFromYaml(std::string_view text);
Config ConfigFromYamlNode(const yaml::Node& node);

// JSON forms; time-outs are integer nanoseconds.
nlohmann::ordered_json ToJSON(const Config& c);
nlohmann::ordered_json ToJSON(const DBServer& s);
nlohmann::ordered_json ToJSON(const CMServer& s);
nlohmann::ordered_json ToJSON(const SSHOption& s);
// Throws base::Error "json: %s: %s" naming the key path.
Config ConfigFromJSON(const nlohmann::ordered_json& j);
SSHOption SSHOptionFromJSON(const nlohmann::ordered_json& j);

}  // namespace zuvak::config
