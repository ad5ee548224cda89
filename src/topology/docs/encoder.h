// The commented YAML encoder: walks a value (record, reference, list, map, scalar) into a YAML tree
// and attaches each field's documentation as comments, and its examples as commented lines when
// asked. Records are read through their field tables (VisitFields, found by argument-dependent
// lookup); entry i of a type's Doc belongs to field i. Included by sources only.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/duration.h"
#include "base/strings.h"
#include "base/time.h"
#include "topology/docs/doc.h"
#include "topology/record.h"
#include "topology/yaml/node.h"

namespace zuvak::encoder {

// A field of a record that is not a topology record: its own name and a tag "key,option,...";
// a hidden field holds its position but is never encoded.
struct Tag {
  Tag(std::string_view field_name, std::string_view field_tag) : name(field_name), tag(field_tag) {}
  static Tag Hidden() {
    Tag t("", "");
    t.hidden = true;
    return t;
  }
  std::string_view name;
  std::string_view tag;
  bool hidden = false;
};

// Fields before the published ones that hold positions in the type's Doc; overloaded beside the
// records that have them.
inline int HiddenFieldsBefore(const void*) { return 0; }

template <class T>
concept Documented = requires {
  { T::Doc() } -> std::convertible_to<const Doc&>;
};

namespace detail {
struct Probe {
  template <class T>
  void operator()(const record::Key&, const T&) {}
  template <class T>
  void operator()(const Tag&, const T&) {}
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
}  // namespace detail

template <class T>
concept Record = requires(const T& t, detail::Probe& p) {
  VisitFields(t, p);
};

// The documentation of a value's type; a null reference to a record still has its type's.
template <class T>
const Doc* GetDoc(const T&) {
  if constexpr (Documented<T>) {
    return &T::Doc();
  } else if constexpr (record::IsSharedPtr<T>::value) {
    if constexpr (Documented<typename T::element_type>) return &T::element_type::Doc();
    return nullptr;
  } else {
    return nullptr;
  }
}

template <class T>
bool IsEmpty(const T& v);

namespace detail {
struct EmptyProbe {
  bool all = true;
  template <class T>
  void operator()(const record::Key&, const T& v) {
    all = all && IsEmpty(v);
  }
  template <class T>
  void operator()(const Tag& tag, const T& v) {
    all = all && (tag.hidden || IsEmpty(v));
  }
};
}  // namespace detail

// Zero values: empty texts, lists and maps, 0, false, null references, records whose fields are
// all empty, the zero time.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return v.Count() == 0;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (record::IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (Record<T>) {
    detail::EmptyProbe p;
    VisitFields(v, p);
    return p.all;
  } else {
    return false;
  }
}

// Null: a null reference; lists and maps that hold nothing (C++ keeps no separate null form).
template <class T>
bool IsNil(const T& v) {
  if constexpr (record::IsSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
yaml::Node ToYamlNode(const T& v, const Options& options);

namespace detail {

struct FieldTag {
  std::string key;
  std::vector<std::string> options;
  bool hidden = false;
};

inline FieldTag ParseTag(const Tag& t) {
  std::vector<std::string> parts = base::Split(t.tag, ",");
  FieldTag out;
  out.hidden = t.hidden;
  out.key = parts.empty() ? std::string() : parts[0];
  if (out.key.empty()) out.key = base::ToLower(t.name);
  if (parts.size() > 1) out.options.assign(parts.begin() + 1, parts.end());
  return out;
}

// The topology records: a key, and "omitempty" unless the key is always written in YAML.
inline FieldTag ParseTag(const record::Key& k) {
  FieldTag out;
  out.key = std::string(k.yaml);
  if ((k.flags & (record::kAlways | record::kYamlAlways)) == 0) out.options = {"omitempty"};
  return out;
}

class FieldWalker {
 public:
  FieldWalker(const Doc* record_doc, const Options& options, int first_index)
      : record_doc_(record_doc), options_(options), index_(static_cast<size_t>(first_index)) {}

  template <class T>
  void operator()(const record::Key& key, const T& value) {
    Visit(ParseTag(key), value);
  }
  template <class T>
  void operator()(const Tag& key, const T& value) {
    Visit(ParseTag(key), value);
  }

  yaml::Node Finish() {
    if (!examples_.empty()) {
      const std::string joined = base::Join(examples_, "\n");
      if (node_.children.size() >= 2) {
        node_.children[node_.children.size() - 2].foot_comment += "\n" + joined;
      } else {
        node_.foot_comment += joined;
      }
    }
    return std::move(node_);
  }

 private:
  template <class T>
  void Visit(const FieldTag& tag, const T& value) {
    const size_t i = index_++;
    if (tag.hidden || tag.key == "-") return;
    const bool empty = IsEmpty(value);
    bool skip = false, inline_field = false, flow = false;
    for (const std::string& opt : tag.options) {
      if (opt == "omitempty") {
        skip = skip || (empty && options_.OmitEmpty);
      } else if (opt == "omitonlyifnil") {
        skip = skip && IsNil(value);
      } else if (opt == "inline") {
        inline_field = true;
      } else if (opt == "flow") {
        flow = true;
      }
    }
    Doc merged;
    const Doc* doc = GetDoc(value);
    if (record_doc_ != nullptr) {
      merged = MergeDoc(doc, record_doc_->Field(i));
      doc = &merged;
    }
    std::string pending;
    if (empty && Enabled(options_.Comments, kCommentsWithExamples) && doc != nullptr) {
      if (skip) {
        std::string text = RenderExample(tag.key, doc, options_);
        if (!text.empty()) examples_.push_back(std::move(text));
      } else {
        Doc bare = *doc;
        bare.Comments = {};
        pending = RenderExample("", &bare, options_);
      }
    }
    if (skip) return;
    yaml::Node node = ToYamlNode(value, options_);
    if (inline_field) {
      if (node.kind == yaml::Kind::kMapping || node.kind == yaml::Kind::kSequence) {
        for (auto& child : node.children) node_.children.push_back(std::move(child));
      }
    } else {
      AddToMap(node_, doc, tag.key, std::move(node), flow, options_);
    }
    if (!pending.empty() && !node_.children.empty()) {
      std::string& foot = node_.children.back().foot_comment;
      if (!foot.empty()) foot += "\n";
      foot += pending;
    }
  }

  const Doc* record_doc_;
  const Options& options_;
  size_t index_;
  yaml::Node node_ = yaml::Node::Mapping();
  std::vector<std::string> examples_;
};

}  // namespace detail

// The encoder proper.
template <class T>
yaml::Node ToYamlNode(const T& v, const Options& options) {
  if constexpr (std::is_same_v<T, yaml::Node>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return yaml::Node::Raw(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return yaml::Node::Raw(std::to_string(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return yaml::Node::Text(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, base::Duration> || std::is_same_v<T, base::Time>) {
    return record::YamlValue(v);
  } else if constexpr (record::IsSharedPtr<T>::value) {
    if (v == nullptr) return yaml::Node::Null();
    return ToYamlNode(*v, options);
  } else if constexpr (detail::IsVector<T>::value) {
    yaml::Node seq = yaml::Node::Sequence();
    for (const auto& item : v) seq.Push(ToYamlNode(item, options));
    return seq;
  } else if constexpr (detail::IsMap<T>::value) {
    // std::map keeps its keys in byte order.
    yaml::Node map = yaml::Node::Mapping();
    for (const auto& [key, value] : v) {
      AddToMap(map, nullptr, key, ToYamlNode(value, options), false, options);
    }
    return map;
  } else {
    static_assert(Record<T>, "no YAML form for this type");
    const Doc* doc = nullptr;
    if constexpr (Documented<T>) doc = &T::Doc();
    detail::FieldWalker walker(doc, options, HiddenFieldsBefore(static_cast<const T*>(nullptr)));
    VisitFields(v, walker);
    return walker.Finish();
  }
}

namespace detail {

// getExample: sets `target` from the example of `doc` at `index` (the last one past the end),
// followed one reference level when `target` is not a reference. False when there is none or it
// has another type.
template <class T>
bool GetExample(T& target, const Doc* doc, size_t index) {
  if (doc == nullptr || doc->Examples.empty()) return false;
  const Example& example = *doc->Examples[std::min(index, doc->Examples.size() - 1)];
  bool found = false;
  example.GetValue([&](const ExampleValue& value) {
    const void* p = value.As(typeid(T));
    if (p == nullptr || p == &target) {
      found = p != nullptr;
      return;
    }
    const T& from = *static_cast<const T*>(p);
    if constexpr (std::is_copy_assignable_v<T>) {
      target = from;
      found = true;
    } else if constexpr (requires {
                           { from.Copy() } -> std::same_as<T>;
                         }) {
      target = from.Copy();  // records that alias when copied plainly
      found = true;
    }
  });
  return found;
}

template <class T>
void PopulateNested(T& value, size_t index);

// Sets each published field of a record from its entry's example, then walks it.
class NestedFiller {
 public:
  NestedFiller(const Doc* doc, size_t index, int first_index)
      : doc_(doc), index_(index), pos_(static_cast<size_t>(first_index)) {}

  template <class T>
  void operator()(const record::Key&, T& field) {
    Fill(false, field);
  }
  template <class T>
  void operator()(const Tag& tag, T& field) {
    Fill(tag.hidden, field);
  }

 private:
  template <class T>
  void Fill(bool hidden, T& field) {
    const size_t pos = pos_++;
    if (hidden) return;
    if (doc_ != nullptr) GetExample(field, doc_->Field(pos), index_);
    PopulateNested(field, index_);
  }

  const Doc* doc_;
  size_t index_;
  size_t pos_;
};

// populateNestedExamples: maps, lists and records are walked; references are not followed.
template <class T>
void PopulateNested(T& value, size_t index) {
  if constexpr (IsMap<T>::value) {
    for (auto& entry : value) PopulateNested(entry.second, index);
  } else if constexpr (IsVector<T>::value) {
    for (auto& item : value) PopulateNested(item, index);
  } else if constexpr (!record::IsSharedPtr<T>::value && Record<T>) {
    NestedFiller filler(GetDoc(value), index, HiddenFieldsBefore(static_cast<const T*>(nullptr)));
    VisitFields(value, filler);
  }
}

template <class T>
class TypedExample final : public ExampleValue {
 public:
  explicit TypedExample(T value) : value_(std::move(value)) {}
  yaml::Node Encode(const Options& options) const override { return ToYamlNode(value_, options); }
  bool Empty() const override { return IsEmpty(value_); }
  void Populate(size_t index) override {
    if constexpr (record::IsSharedPtr<T>::value) {
      if (value_ == nullptr) return;
      GetExample(*value_, GetDoc(value_), index);
      PopulateNested(*value_, index);
    }
  }
  const void* As(const std::type_info& type) const override {
    if (type == typeid(T)) return &value_;
    if constexpr (record::IsSharedPtr<T>::value) {
      if (value_ != nullptr && type == typeid(typename T::element_type)) return value_.get();
    }
    return nullptr;
  }

 private:
  T value_;
};

}  // namespace detail

// An example value.
template <class T>
std::unique_ptr<ExampleValue> Value(T v) {
  return std::make_unique<detail::TypedExample<T>>(std::move(v));
}

}  // namespace zuvak::encoder
