// A small XML writer: a tree of elements with ordered attributes, written with a line prefix and
// an indent per level; an element without children is written on one line with its end tag.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvak::xml {

struct Element {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attrs;  // in written order
  std::vector<Element> Children;

  Element& Attr(std::string name, std::string value) {
    Attrs.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Element& Add(Element child) {
    Children.push_back(std::move(child));
    return Children.back();
  }
};

// The declaration line written before a document.
inline constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Text escaped for an attribute value or character data: the markup characters, quotes, tab,
// line feed and carriage return as character references; bytes that are not valid UTF-8 or not
// XML characters become U+FFFD.
std::string Escape(std::string_view text);

// Every line starts with `prefix` and `indent` once per level of nesting; lines are separated by
// line feeds and none follows the last.
std::string MarshalIndent(const Element& root, std::string_view prefix, std::string_view indent);

}  // namespace zuvak::xml
