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

Config ConfigFromYamlNode(const yaml::Node& node) {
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
