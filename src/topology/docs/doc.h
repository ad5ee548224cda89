// The documentation model of configuration records: one Doc per record type (its fields' entries
// in field order, examples, allowed values, where the type is used), the options of the commented
// YAML encoder (encoder.h) and the Markdown reference page built from the same records.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "topology/yaml/node.h"

namespace zuvak::encoder {

// Bits of Options::Comments.
using CommentsFlags = int;
inline constexpr CommentsFlags kCommentsNone = 0;
inline constexpr CommentsFlags kCommentsWithExamples = 2;
inline constexpr CommentsFlags kCommentsWithDocs = 4;
inline constexpr CommentsFlags kCommentsBoth = 6;
// Whether every bit of `flag` is set in `flags`.
inline bool Enabled(CommentsFlags flags, CommentsFlags flag) { return (flags & flag) == flag; }

struct Options {
  CommentsFlags Comments = kCommentsBoth;
  bool OmitEmpty = true;  // fields tagged "omitempty" are left out when empty
};
using Option = std::function<void(Options&)>;
Option WithComments(CommentsFlags flags);
Option WithOmitEmpty(bool on);
// Comments 6 and OmitEmpty on, then each option in order.
Options NewOptions(const std::vector<Option>& options = {});

class Example;

// An example value of any type behind one interface (encoder.h makes them with Value), kept
// typed so that it can be encoded and have its nested examples filled in.
class ExampleValue {
 public:
  virtual ~ExampleValue() = default;
  virtual yaml::Node Encode(const Options& options) const = 0;
  virtual bool Empty() const = 0;
  // A reference is set from its type's example `index`, then its nested fields from their
  // entries' examples; other values stay as they are.
  virtual void Populate(size_t index) = 0;
  // The value when it is of `type`; else, when it is a non-null reference to `type`, the value it
  // refers to; else null.
  virtual const void* As(const std::type_info& type) const = 0;
};

class Example {
 public:
  Example(std::string name, std::unique_ptr<ExampleValue> value)
      : Name(std::move(name)), value_(std::move(value)) {}
  std::string Name;  // caption; may be empty

  // Runs `read` on the value under the shared lock.
  void GetValue(const std::function<void(const ExampleValue&)>& read) const;
  bool Empty() const;
  yaml::Node Encode(const Options& options) const;
  // Fills nested example values, once per example, under the exclusive lock.
  void Populate(size_t index);

 private:
  std::once_flag populate_;
  mutable std::shared_mutex value_mutex_;
  std::unique_ptr<ExampleValue> value_;
};

struct Appearance {
  std::string TypeName;
  std::string FieldName;
};

enum CommentSlot { kHead = 0, kLine = 1, kFoot = 2 };

// The documentation of a record type, or of one of its fields.
struct Doc {
  std::array<std::string, 3> Comments;  // head, line, foot; empty ones are ignored
  // One entry per field position of the type, hidden fields included; an entry with an empty
  // Name documents nothing.
  std::vector<Doc> Fields;
  std::vector<std::shared_ptr<Example>> Examples;
  std::vector<std::string> Values;  // allowed values
  std::string Description;
  std::string Name;  // the field's key; empty for a type's own record
  std::string Type;  // label shown to the reader
  std::string Note;
  std::vector<Appearance> AppearsIn;
  std::string SupportedFrom;

  void AddExample(std::string caption, std::unique_ptr<ExampleValue> value);
  // The description of the (last) entry named `key`; with `short_form` its first line.
  std::string Describe(std::string_view key, bool short_form) const;
  // The entry at `index`, null past the end.
  const Doc* Field(size_t index) const;
};

// The type's record with the field entry's non-empty comments (and its examples when the type's
// record has none) laid over it; either may be null.
Doc MergeDoc(const Doc* type_doc, const Doc* field);
// Copies the named non-empty comments of `doc` onto the node.
void AddComments(yaml::Node& node, const Doc& doc, std::initializer_list<CommentSlot> slots);
// Appends a documented key and its encoded value to a mapping.
void AddToMap(yaml::Node& mapping, const Doc* doc, const std::string& key, yaml::Node value,
              bool flow, const Options& options);
// The commented example block of a field (empty when there is none).
std::string RenderExample(const std::string& key, const Doc* doc, const Options& options);

// The Markdown reference page of one file format.
struct FileDoc {
  std::string Name;  // also the file name stem
  std::string Description;
  std::vector<const Doc*> Structs;  // in page order
  std::map<std::string, std::string> Anchors;

  std::string Encode();
  // Writes <dir>/<name in lower case>.md: the header, a fixed title paragraph, the body.
  void Write(const std::string& dir, const std::string& header);
  // Type names of the page's sections become links to their sections.
  std::string EncodeType(std::string_view label) const;
};

// A YAML block (with its caption line) of an example, under `key` when it is not empty.
std::string EncodeYaml(const Example& example, const std::string& key, const std::string& caption);
// Line breaks as "<br />".
std::string FormatDescription(std::string_view text);
std::string FormatLink(std::string_view text, std::string_view link);

}  // namespace zuvak::encoder
