// Parse tree of a template, shared by the parser and the executor (internal to core/tmpl).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tmpl/value.h"

namespace zuvak::tmpl::internal {

enum class NodeType {
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kList,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kVariable,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  kIdentifier,
  kChain,
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}

  NodeType type;
  size_t pos;  // byte offset in the template text
  // kText: the text; kIdentifier: the function name; kString, kNumber: the source form.
  std::string text;
  // kField: the field names; kVariable: the variable, then field names; kChain: field names.
  std::vector<std::string> idents;
  Value constant;  // kBool, kNumber, kString
  // kList: the items; kPipe: the commands; kCommand: the operands.
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> decl;  // kPipe: declared or assigned variables
  bool is_assign = false;         // kPipe: "=" rather than ":="
  // kAction, kIf, kRange, kWith: pipe, list, else_list; kChain: pipe is the term.
  std::unique_ptr<Node> pipe;
  std::unique_ptr<Node> list;
  std::unique_ptr<Node> else_list;

  // Source-like form for error messages.
  std::string String() const;
};

struct Tree {
  std::string name;
  std::string text;
  std::unique_ptr<Node> root;

  // "<name>:<line>:<col>" of a byte offset.
  std::string Location(size_t pos) const;
};

// Parses `text`; `funcs` are the template's own functions (the built-ins are always known).
std::unique_ptr<Tree> Parse(std::string name, std::string_view text, const FuncMap& funcs);

// The built-in functions other than "and" and "or", which the executor evaluates lazily.
const FuncMap& Builtins();
bool IsBuiltinName(std::string_view name);

}  // namespace zuvak::tmpl::internal
