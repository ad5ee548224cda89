/*
 * Turns topology records into YAML and JSON and back, and masks secrets in a YAML tree. The record
 * encoders and decoders do the work field by field; the functions here pick the record type and
 * start at an empty key path. YAML text passes through a yaml::Node tree in both directions, and
 * MaskSecrets changes such a tree in place.
 */
#include "topology/codec.h"

#include "topology/fields.h"
#include "topology/record.h"
#include "topology/yaml/emit.h"
#include "topology/yaml/parse.h"

namespace zuvak::record {

void JsonFail(std::string_view path, std::string_view problem) {
  throw base::Error(base::Sprintf("json: %s: %s", path, problem));
}

void JsonRead(const Json& j, std::string_view path, base::Time& out) {
  if (!j.is_string()) JsonFail(path, "expected a time stamp");
  // ParseTime does not know the key, so its error is thrown again with the path in front.
  try {
    out = base::ParseTime(base::kRFC3339, j.get<std::string>());
  } catch (const base::Error& e) {
    JsonFail(path, e.what());
  }
}

}  // namespace zuvak::record

namespace zuvak::config {

yaml::Node ToYamlNode(const Config& c) { return record::EncodeYaml(c); }
yaml::Node ToYamlNode(const Global& g) { return record::EncodeYaml(g); }
yaml::Node ToYamlNode(const DBServer& s) { return record::EncodeYaml(s); }
yaml::Node ToYamlNode(const CMServer& s) { return record::EncodeYaml(s); }
yaml::Node ToYamlNode(const SSHOption& s) { return record::EncodeYaml(s); }

std::string ToYaml(const Config& c) { return yaml::Emit(ToYamlNode(c)); }

bool IsSecretKey(std::string_view key) {
  return key == "password" || key == "passphrase" || key == "user_password" || key == "db_password";
}

void MaskSecrets(yaml::Node& node) {
  if (node.kind == yaml::Kind::kSequence) {
    for (auto& item : node.children) MaskSecrets(item);
    return;
  }
  if (node.kind != yaml::Kind::kMapping) return;
  // A mapping keeps keys and values side by side: children 0 and 1 are the first pair, 2 and 3 the
  // second.
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    yaml::Node& value = node.children[i + 1];
    if (!IsSecretKey(node.children[i].value)) {
      MaskSecrets(value);
    } else if (value.kind != yaml::Kind::kScalar || !value.value.empty()) {
      // A list or mapping under a secret key is replaced whole. An empty scalar stays empty, which
      // still shows that no value was set.
      value = yaml::Node::Text("***");
    }
  }
}

Config ConfigFromYamlNode(const yaml::Node& node) {
  // Checked before decoding, so that an empty document is an error and not an empty topology.
  if (node.IsNull()) throw yaml::DecodeError("EOF");
  Config c;
  record::DecodeYaml(node, "", c);
  return c;
}

Config ConfigFromYaml(std::string_view text) { return ConfigFromYamlNode(yaml::Parse(text)); }

nlohmann::ordered_json ToJSON(const Config& c) { return record::EncodeJson(c); }
nlohmann::ordered_json ToJSON(const DBServer& s) { return record::EncodeJson(s); }
nlohmann::ordered_json ToJSON(const CMServer& s) { return record::EncodeJson(s); }
nlohmann::ordered_json ToJSON(const SSHOption& s) { return record::EncodeJson(s); }

Config ConfigFromJSON(const nlohmann::ordered_json& j) {
  Config c;
  record::DecodeJson(j, "", c);
  return c;
}

SSHOption SSHOptionFromJSON(const nlohmann::ordered_json& j) {
  SSHOption s;
  record::DecodeJson(j, "", s);
  return s;
}

}  // namespace zuvak::config
