// Reading and writing records from their field tables: each record type lists its fields once, in
// order, with keys and options (fields.h); the YAML and JSON codecs here walk that list. Included
// by the codec sources only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/time.h"
#include "topology/yaml/decode.h"
#include "topology/yaml/node.h"

namespace zuvak::record {

// By default a field is left out of YAML and JSON when its value is empty.
enum Flags : unsigned {
  kAlways = 1,      // always written
  kYamlAlways = 2,  // always written in YAML, left out of JSON when empty
  kJsonAlways = 4,  // always written in JSON, left out of YAML when empty
};

// The constructor is deliberately not explicit, so a field table can pass plain "host" or {"dir",
// kYamlAlways}. The views do not own their text, which must outlive the key; string literals do.
struct Key {
  Key(const char* yaml_key, unsigned key_flags = 0, const char* json_key = nullptr)  // NOLINT
      : yaml(yaml_key), json(json_key != nullptr ? json_key : yaml_key), flags(key_flags) {}
  std::string_view yaml;
  std::string_view json;
  unsigned flags;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Decides which fields are left out. The string map pointer is tested before the general pointer
// case because an empty map counts as empty there, while a pointer to a record is empty only when
// null: a record without any set field is still written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return v.Count() == 0;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, std::shared_ptr<std::map<std::string, std::string>>>) {
    return v == nullptr || v->empty();
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else {
    return v.empty();  // lists and maps
  }
}

// ---- YAML ----

template <class R>
yaml::Node EncodeYaml(const R& record);

inline yaml::Node YamlValue(const std::string& v) { return yaml::Node::Text(v); }
inline yaml::Node YamlValue(int64_t v) { return yaml::Node::Raw(std::to_string(v)); }
inline yaml::Node YamlValue(bool v) { return yaml::Node::Raw(v ? "true" : "false"); }
inline yaml::Node YamlValue(const base::Duration& v) { return yaml::Node::Text(v.String()); }
inline yaml::Node YamlValue(const base::Time& v) {
  return yaml::Node::Raw(v.Format(base::kRFC3339Nano));
}
inline yaml::Node YamlValue(const std::vector<std::string>& v) {
  yaml::Node n = yaml::Node::Sequence();
  for (const auto& s : v) n.Push(yaml::Node::Text(s));
  return n;
}
inline yaml::Node YamlValue(const std::map<std::string, std::string>& v) {
  yaml::Node n = yaml::Node::Mapping();
  for (const auto& [key, value] : v) n.Add(key, yaml::Node::Text(value));
  return n;
}
// A null map becomes an empty mapping here but null in JSON. It gets this far only when a flag
// forces the key to be written.
inline yaml::Node YamlValue(const std::shared_ptr<std::map<std::string, std::string>>& v) {
  return v ? YamlValue(*v) : yaml::Node::Mapping();
}
template <class R>
yaml::Node YamlValue(const std::shared_ptr<R>& v) {
  return v ? EncodeYaml(*v) : yaml::Node::Null();
}
template <class R>
yaml::Node YamlValue(const std::vector<std::shared_ptr<R>>& v) {
  yaml::Node n = yaml::Node::Sequence();
  for (const auto& item : v) n.Push(YamlValue(item));
  return n;
}

// The visitor for writing: VisitFields calls it once per field, and the type of the member selects
// the YamlValue overload.
struct YamlEncoder {
  yaml::Node node = yaml::Node::Mapping();
  template <class T>
  void operator()(const Key& key, const T& value) {
    // kJsonAlways does not help here: 4 & (1 | 2) is 0, so an empty field with that flag is still
    // dropped from YAML.
    if ((key.flags & (kAlways | kYamlAlways)) == 0 && IsEmpty(value)) return;
    node.Add(std::string(key.yaml), YamlValue(value));
  }
};

template <class R>
yaml::Node EncodeYaml(const R& record) {
  YamlEncoder enc;
  // VisitFields is found through the record's own namespace when the template is instantiated, so
  // a source that encodes a record has to include the field tables.
  VisitFields(record, enc);
  return std::move(enc.node);
}

// Declared ahead because the readers for nested records call it, and it in turn reaches them
// through the field tables.
template <class R>
void DecodeYaml(const yaml::Node& n, std::string_view path, R& record);

// The readers are chosen by the member's type. The path serves to name the value in error
// messages.
inline void YamlRead(const yaml::Node& n, std::string_view path, std::string& out) {
  out = yaml::DecodeText(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path, int64_t& out) {
  out = yaml::DecodeInt(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path, bool& out) {
  out = yaml::DecodeBool(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path, base::Duration& out) {
  out = yaml::DecodeDuration(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path, base::Time& out) {
  out = yaml::DecodeTime(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path, std::vector<std::string>& out) {
  out = yaml::DecodeTextList(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path,
                     std::map<std::string, std::string>& out) {
  out = yaml::DecodeTextMap(n, path);
}
inline void YamlRead(const yaml::Node& n, std::string_view path,
                     std::shared_ptr<std::map<std::string, std::string>>& out) {
  out = n.IsNull()
            ? nullptr
            : std::make_shared<std::map<std::string, std::string>>(yaml::DecodeTextMap(n, path));
}
template <class R>
void YamlRead(const yaml::Node& n, std::string_view path, std::shared_ptr<R>& out) {
  // An explicit null clears the pointer. Otherwise a new record is filled, so nothing of an
  // earlier value is merged in.
  if (n.IsNull()) {
    out = nullptr;
    return;
  }
  out = std::make_shared<R>();
  DecodeYaml(n, path, *out);
}
template <class R>
void YamlRead(const yaml::Node& n, std::string_view path, std::vector<std::shared_ptr<R>>& out) {
  // Clearing first makes the result replace the old list; a null node therefore means an empty
  // list.
  out.clear();
  if (n.IsNull()) return;
  if (n.kind != yaml::Kind::kSequence) yaml::Fail(n, path, "cannot read this as a list");
  for (size_t i = 0; i < n.children.size(); ++i) {
    // The index becomes part of the path, so a problem in the second database server is reported
    // under "db_servers[1]".
    const std::string item_path = base::Sprintf("%s[%d]", path, i);
    // A null list item is no server: refuse it rather than guess.
    if (n.children[i].IsNull()) yaml::Fail(n.children[i], item_path, "empty entry");
    auto item = std::make_shared<R>();
    DecodeYaml(n.children[i], item_path, *item);
    out.push_back(std::move(item));
  }
}

// The visitor for reading. It holds only a reference to the entries, so they must outlive it.
struct YamlDecoder {
  const yaml::Entries& entries;
  std::string_view path;
  template <class T>
  void operator()(const Key& key, T& member) {
    auto it = entries.find(key.yaml);
    // A missing key leaves the member as it was, normally its default. The lookup goes from the
    // table to the document, so a key that no table lists goes unnoticed here.
    if (it == entries.end()) return;
    YamlRead(*it->second, yaml::JoinPath(path, key.yaml), member);
  }
};

template <class R>
void DecodeYaml(const yaml::Node& n, std::string_view path, R& record) {
  // Kept in a local variable because the decoder refers to it during the whole visit.
  const yaml::Entries entries = yaml::MappingEntries(n, path);
  YamlDecoder dec{entries, path};
  VisitFields(record, dec);
}

// ---- JSON ----

using Json = nlohmann::ordered_json;

// Declared ahead for the nested record overloads below; the two call each other down the tree of
// records.
template <class R>
Json EncodeJson(const R& record);

inline Json JsonValue(const std::string& v) { return v; }
inline Json JsonValue(int64_t v) { return v; }
inline Json JsonValue(bool v) { return v; }
// JSON carries a duration as a number, YAML as text, so the two readers expect different forms.
inline Json JsonValue(const base::Duration& v) { return v.Count(); }  // nanoseconds
inline Json JsonValue(const base::Time& v) { return v.Format(base::kRFC3339Nano); }
inline Json JsonValue(const std::vector<std::string>& v) {
  Json j = Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}
inline Json JsonValue(const std::map<std::string, std::string>& v) {
  Json j = Json::object();
  for (const auto& [key, value] : v) j[key] = value;
  return j;
}
inline Json JsonValue(const std::shared_ptr<std::map<std::string, std::string>>& v) {
  return v ? JsonValue(*v) : Json(nullptr);
}
// Null is written only for a key that a flag forces out, or for a null item in a list; the list
// reader then refuses such an item.
template <class R>
Json JsonValue(const std::shared_ptr<R>& v) {
  return v ? EncodeJson(*v) : Json(nullptr);
}
template <class R>
Json JsonValue(const std::vector<std::shared_ptr<R>>& v) {
  Json j = Json::array();
  for (const auto& item : v) j.push_back(JsonValue(item));
  return j;
}

struct JsonEncoder {
  Json json = Json::object();
  template <class T>
  void operator()(const Key& key, const T& value) {
    // The mirror of the YAML test: kYamlAlways gives 2 & (1 | 4), which is 0, so an empty field
    // with that flag is left out.
    if ((key.flags & (kAlways | kJsonAlways)) == 0 && IsEmpty(value)) return;
    // The ordered JSON type keeps insertion order, so the output follows the field table.
    json[std::string(key.json)] = JsonValue(value);
  }
};

template <class R>
Json EncodeJson(const R& record) {
  JsonEncoder enc;
  VisitFields(record, enc);
  return std::move(enc.json);
}

// Throws base::Error "json: %s: %s" (path, problem).
[[noreturn]] void JsonFail(std::string_view path, std::string_view problem);

template <class R>
void DecodeJson(const Json& j, std::string_view path, R& record);

// The JSON readers do not convert between types: a number given for a string is an error, and so
// is the text "5432" for an integer.
inline void JsonRead(const Json& j, std::string_view path, std::string& out) {
  if (!j.is_string()) JsonFail(path, "expected a string");
  out = j.get<std::string>();
}
inline void JsonRead(const Json& j, std::string_view path, int64_t& out) {
  // A number written with a fraction, such as 3.0, is not an integer to the library and is
  // refused.
  if (!j.is_number_integer()) JsonFail(path, "expected an integer");
  out = j.get<int64_t>();
}
inline void JsonRead(const Json& j, std::string_view path, bool& out) {
  if (!j.is_boolean()) JsonFail(path, "expected true or false");
  out = j.get<bool>();
}
inline void JsonRead(const Json& j, std::string_view path, base::Duration& out) {
  if (!j.is_number_integer()) JsonFail(path, "expected a duration in nanoseconds");
  out = base::Duration::Nanoseconds(j.get<int64_t>());
}
void JsonRead(const Json& j, std::string_view path, base::Time& out);
inline void JsonRead(const Json& j, std::string_view path, std::vector<std::string>& out) {
  if (!j.is_array()) JsonFail(path, "expected an array");
  out.clear();
  for (size_t i = 0; i < j.size(); ++i) {
    std::string s;
    // A null element becomes an empty string and keeps its place: ["a", null] gives "a" and "".
    if (!j[i].is_null()) JsonRead(j[i], base::Sprintf("%s[%d]", path, i), s);
    out.push_back(std::move(s));
  }
}
inline void JsonRead(const Json& j, std::string_view path,
                     std::map<std::string, std::string>& out) {
  if (!j.is_object()) JsonFail(path, "expected an object");
  out.clear();
  for (const auto& [key, value] : j.items()) {
    std::string s;
    // A null value keeps its key with empty text; other values that are not strings fail under
    // their own path.
    if (!value.is_null()) JsonRead(value, yaml::JoinPath(path, key), s);
    out[key] = std::move(s);
  }
}
inline void JsonRead(const Json& j, std::string_view path,
                     std::shared_ptr<std::map<std::string, std::string>>& out) {
  // JsonDecoder skips null before this point, so {} gives an empty map and not a null pointer.
  out = std::make_shared<std::map<std::string, std::string>>();
  JsonRead(j, path, *out);
}
template <class R>
void JsonRead(const Json& j, std::string_view path, std::shared_ptr<R>& out) {
  out = std::make_shared<R>();
  DecodeJson(j, path, *out);
}
template <class R>
void JsonRead(const Json& j, std::string_view path, std::vector<std::shared_ptr<R>>& out) {
  if (!j.is_array()) JsonFail(path, "expected an array");
  out.clear();
  for (size_t i = 0; i < j.size(); ++i) {
    const std::string item_path = base::Sprintf("%s[%d]", path, i);
    // A null string is accepted as empty text, but a null record is refused, just as in the YAML
    // reader.
    if (j[i].is_null()) JsonFail(item_path, "empty entry");
    auto item = std::make_shared<R>();
    DecodeJson(j[i], item_path, *item);
    out.push_back(std::move(item));
  }
}

// The reading counterpart of JsonEncoder; it refers to the object, which must outlive the visit.
struct JsonDecoder {
  const Json& json;
  std::string_view path;
  template <class T>
  void operator()(const Key& key, T& member) {
    auto it = json.find(std::string(key.json));
    if (it == json.end() || it->is_null()) return;  // missing or null leaves the field empty
    JsonRead(*it, yaml::JoinPath(path, key.json), member);
  }
};

template <class R>
void DecodeJson(const Json& j, std::string_view path, R& record) {
  // The root has an empty path, so the message says "document" there to name something.
  if (!j.is_object()) JsonFail(path.empty() ? "document" : path, "expected an object");
  JsonDecoder dec{j, path};
  VisitFields(record, dec);
}

}  // namespace zuvak::record
