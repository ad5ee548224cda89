/*
 * Holds the documentation records of configuration types and turns them into YAML comments and
 * commented example text. MergeDoc lays a field's entry over its type's record, and AddToMap then
 * spreads the result over a key and its value. RenderExample takes each non-empty example, fills
 * its nested values, encodes it and returns the emitted text. Examples are shared between copied
 * records, so each guards its value with a lock and is filled at most once.
 */
#include "topology/docs/doc.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "topology/yaml/emit.h"

namespace zuvak::encoder {

// Replaces the whole flag set, so a later WithComments in the same list overrides an earlier one.
Option WithComments(CommentsFlags flags) {
  return [flags](Options& o) { o.Comments = flags; };
}

Option WithOmitEmpty(bool on) {
  return [on](Options& o) { o.OmitEmpty = on; };
}

Options NewOptions(const std::vector<Option>& options) {
  Options o;
  for (const Option& apply : options) apply(o);
  return o;
}

namespace {
// The example whose value this thread fills: it holds that value's exclusive lock already, and
// its own example may be among those it reads.
thread_local const Example* g_populating = nullptr;
}  // namespace

void Example::GetValue(const std::function<void(const ExampleValue&)>& read) const {
  // A shared_mutex can't be locked again by the thread that owns it, so a value that reads its own
  // example while being filled must skip the lock.
  if (g_populating == this) {
    read(*value_);
    return;
  }
  std::shared_lock lock(value_mutex_);
  read(*value_);
}

bool Example::Empty() const {
  bool empty = true;
  GetValue([&](const ExampleValue& v) { empty = v.Empty(); });
  return empty;
}

yaml::Node Example::Encode(const Options& options) const {
  yaml::Node node;
  GetValue([&](const ExampleValue& v) { node = v.Encode(options); });
  return node;
}

void Example::Populate(size_t index) {
  // Only the first successful call's index counts. If filling throws, call_once leaves the flag
  // unset and the next call tries again.
  std::call_once(populate_, [&] {
    std::unique_lock lock(value_mutex_);
    const Example* outer = std::exchange(g_populating, this);
    try {
      value_->Populate(index);
    } catch (...) {
      g_populating = outer;
      throw;
    }
    g_populating = outer;
  });
}

// Held by shared_ptr so that the copies MergeDoc makes refer to the same example, with its lock
// and once flag.
void Doc::AddExample(std::string caption, std::unique_ptr<ExampleValue> value) {
  Examples.push_back(std::make_shared<Example>(std::move(caption), std::move(value)));
}

std::string Doc::Describe(std::string_view key, bool short_form) const {
  std::string out;
  for (const Doc& f : Fields) {
    if (f.Name == key) out = f.Description;
  }
  // Without a line break, find gives npos and the whole text is kept.
  if (short_form) out = out.substr(0, out.find('\n'));
  return out;
}

// The pointer goes into Fields, so adding entries there can invalidate it.
const Doc* Doc::Field(size_t index) const {
  return index < Fields.size() ? &Fields[index] : nullptr;
}

Doc MergeDoc(const Doc* type_doc, const Doc* field) {
  Doc out = type_doc != nullptr ? *type_doc : Doc{};
  if (field != nullptr) {
    for (size_t i = 0; i < out.Comments.size(); ++i) {
      if (!field->Comments[i].empty()) out.Comments[i] = field->Comments[i];
    }
    if (out.Examples.empty()) out.Examples = field->Examples;
  }
  return out;
}

void AddComments(yaml::Node& node, const Doc& doc, std::initializer_list<CommentSlot> slots) {
  for (CommentSlot slot : slots) {
    const std::string& text = doc.Comments[slot];
    if (text.empty()) continue;
    switch (slot) {
      case kHead:
        node.head_comment = text;
        break;
      case kLine:
        node.line_comment = text;
        break;
      case kFoot:
        node.foot_comment = text;
        break;
    }
  }
}

void AddToMap(yaml::Node& mapping, const Doc* doc, const std::string& key, yaml::Node value,
              bool flow, const Options& options) {
  yaml::Node key_node = yaml::Node::Text(key);
  value.flow = flow;
  if (Enabled(options.Comments, kCommentsWithDocs) && doc != nullptr) {
    AddComments(key_node, *doc, {kHead, kFoot});
    AddComments(value, *doc, {kLine});
  }
  // A collection's comment goes above its key, unless the key has one of its own.
  const bool scalar = value.kind == yaml::Kind::kScalar || value.kind == yaml::Kind::kNull;
  if (!scalar) {
    // When the key already has a head comment, the collection's line comment is dropped.
    if (key_node.head_comment.empty()) key_node.head_comment = value.line_comment;
    value.line_comment.clear();
  }
  mapping.Add(std::move(key_node), std::move(value));
}

std::string RenderExample(const std::string& key, const Doc* doc, const Options& options) {
  if (doc == nullptr) return "";
  static const RE2 kCommentLine("(?m)^#");
  static const RE2 kAnyLine("(?m)^(.)");
  std::string out;
  for (size_t i = 0; i < doc->Examples.size(); ++i) {
    const auto& example = doc->Examples[i];
    if (example->Empty()) continue;
    yaml::Node node;
    try {
      // Must precede Encode, which would otherwise write the value with its nested fields
      // unfilled.
      example->Populate(i);
      node = example->Encode(options);
    } catch (const std::exception&) {
      continue;  // an example that cannot be encoded is left out
    }
    if (!key.empty()) {
      yaml::Node wrapped = yaml::Node::Mapping();
      wrapped.Add(key, std::move(node));
      node = std::move(wrapped);
    }
    if (i == 0) {
      if (Enabled(options.Comments, kCommentsWithDocs)) AddComments(node, *doc, {kHead, kLine});
      if (node.head_comment.empty()) node.head_comment = node.line_comment;
      node.line_comment.clear();
    }
    if (!example->Name.empty()) {
      // The caption follows the documentation after a blank line: "Docs" and "Basic" give
      // "Docs\n\nBasic\n".
      if (!node.head_comment.empty()) node.head_comment += "\n\n";
      node.head_comment += example->Name + "\n";
    }
    std::string text = yaml::Emit(node);
    if (!key.empty()) {
      // Comment lines gain a second marker, "# Port" becoming "# # Port", which keeps them
      // distinct from the example's own YAML lines.
      RE2::GlobalReplace(&text, kCommentLine, "# #");
    } else {
      // Indents by two spaces; blank lines stay as they are, since the pattern needs a character.
      RE2::GlobalReplace(&text, kAnyLine, "  \\1");
    }
    out += text;
  }
  return out;
}

}  // namespace zuvak::encoder
