// A YAML document tree of our own: what the reader hands to the typed decoders (with positions
// and whether a scalar was quoted) and what the writer turns into text (with comments).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zuvak::yaml {

enum class Kind { kNull, kScalar, kSequence, kMapping };

struct Node {
  Kind kind = Kind::kNull;
  std::string value;  // scalar text
  // Reading: the scalar was written plain (no quotes, no tag). Writing: a text value, quoted when
  // its plain form would read back as another type; other scalars (numbers, flags, times) are
  // written as they are.
  bool plain = true;
  bool text = true;
  bool flow = false;  // writing: on one line, in brackets or braces
  // Writing: a text of several lines as a literal block ("|-"), where its content allows one.
  bool literal = false;
  std::vector<Node> children;  // sequence: items; mapping: key, value, key, value, ...
  std::string head_comment;    // writing: above the node
  std::string line_comment;    // writing: behind a scalar, or above the key of a collection
  std::string foot_comment;    // writing: below the node
  int line = 0;                // reading: 1-based position in the source
  int column = 0;

  static Node Null() { return Node{}; }
  static Node Text(std::string v) {
    Node n;
    n.kind = Kind::kScalar;
    n.value = std::move(v);
    return n;
  }
  // A scalar written as is (a number, a flag, a time stamp).
  static Node Raw(std::string v) {
    Node n = Text(std::move(v));
    n.text = false;
    return n;
  }
  static Node Sequence() {
    Node n;
    n.kind = Kind::kSequence;
    return n;
  }
  static Node Mapping() {
    Node n;
    n.kind = Kind::kMapping;
    return n;
  }

  bool IsNull() const { return kind == Kind::kNull; }
  size_t Size() const { return kind == Kind::kMapping ? children.size() / 2 : children.size(); }
  // Mapping only.
  void Add(Node key, Node val) {
    children.push_back(std::move(key));
    children.push_back(std::move(val));
  }
  void Add(std::string key, Node val) { Add(Text(std::move(key)), std::move(val)); }
  // Sequence only.
  void Push(Node item) { children.push_back(std::move(item)); }
};

}  // namespace zuvak::yaml
