/*
 * A node tree is written back as YAML text, in block style where possible and on one line for
 * scalars, empty collections and nodes marked as flow. Emit runs an Emitter, whose methods all
 * append to one buffer: Value chooses the layout after a key or dash and calls Mapping or Sequence
 * for nested blocks, which call Value again. Flow renders the one-line forms and leaves scalars to
 * ScalarText. Text is quoted only when NeedsQuotes finds that a plain spelling could be misread,
 * and comments are put back around their nodes.
 */
#include "topology/yaml/emit.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace zuvak::yaml {
namespace {

// Plain scalars that YAML 1.1 or 1.2 readers resolve to null, a flag, a number or a time.
bool ResolvesToOtherType(std::string_view s) {
  // Most texts (names, paths, addresses) cannot start a match; they skip compiling the pattern.
  if (s.empty() ||
      std::string_view("~nNyYtTfFoO=-+.0123456789").find(s[0]) == std::string_view::npos) {
    return false;
  }
  static const RE2 kOther(
      R"(~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|)"
      R"(on|On|ON|off|Off|OFF|=|)"
      R"([-+]?(?:0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*|[1-9][0-9_]*(?::[0-5]?[0-9])+)|)"
      R"([-+]?(?:\.[0-9]+|[0-9][0-9_]*(?:\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?|)"
      R"([-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|)"
      R"([-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN)|)"
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kOther);
}

std::string ScalarText(const Node& n) {
  if (n.kind == Kind::kNull) return "null";
  // Only nodes flagged as text are checked: the text "22" gets quotes so that it stays text, while
  // a number 22 is written bare.
  if (n.text && NeedsQuotes(n.value)) return DoubleQuote(n.value);
  return n.value;
}

std::string Flow(const Node& n) {
  if (n.kind == Kind::kSequence) {
    std::string out = "[";
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out += ", ";
      out += Flow(n.children[i]);
    }
    return out + "]";
  }
  if (n.kind == Kind::kMapping) {
    std::string out = "{";
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      if (i > 0) out += ", ";
      out += Flow(n.children[i]) + ": " + Flow(n.children[i + 1]);
    }
    return out + "}";
  }
  return ScalarText(n);
}

// Whether the text reads back unchanged from a literal block: several lines, no characters a
// block cannot hold, no blanks that would be taken for its indentation or trimmed as blank.
bool FitsLiteral(const Node& n) {
  if (!n.literal || n.kind != Kind::kScalar || !base::Contains(n.value, "\n")) return false;
  std::string_view body = n.value;
  // "a\nb\n" leaves "a\nb" and fits. "a\nb\n\n" still ends in a newline after this step and is
  // refused below, as is a lone "\n".
  if (body.back() == '\n') body.remove_suffix(1);  // kept by the "|" indicator
  // Trailing empty lines would be clipped.
  if (body.empty() || body.back() == '\n') return false;
  for (unsigned char c : body) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  for (std::string_view seq : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf"}) {
    if (base::Contains(body, seq)) return false;
  }
  bool first = true;
  for (const std::string& line : base::Split(body, "\n")) {
    // Skipped without clearing `first`, because a reader takes the indentation from the first
    // non-empty line: "\n  a" is refused like "  a\nb".
    if (line.empty()) continue;
    // The first line's blanks would be read as the block's indentation.
    if ((first && line[0] == ' ') || line[0] == '\t') return false;
    if (base::TrimSpace(line).empty()) return false;
    first = false;
  }
  return true;
}

// Empty collections belong here because a block without entries would print nothing and read back
// as null; Flow writes them as [] or {}.
bool OnOneLine(const Node& n) {
  return n.kind == Kind::kNull || n.kind == Kind::kScalar || n.flow || n.children.empty();
}

class Emitter {
 public:
  std::string Run(const Node& root) {
    Comment(root.head_comment, 0);
    if (root.kind == Kind::kMapping && !OnOneLine(root)) {
      Mapping(root, 0, false);
    } else if (root.kind == Kind::kSequence && !OnOneLine(root)) {
      Sequence(root, 0, false);
    } else {
      out_ += Flow(root);
      LineComment(root.line_comment);
      out_ += '\n';
    }
    Comment(root.foot_comment, 0);
    // Moves the buffer out, so an Emitter is good for one Run; Emit creates a new one for each
    // call.
    return std::move(out_);
  }

 private:
  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  void Comment(const std::string& text, int indent) {
    if (text.empty()) return;
    for (const std::string& line : base::Split(base::TrimRight(text, "\n"), "\n")) {
      Indent(indent);
      if (line.empty()) {
        // A blank line inside a comment keeps its "#", so the block stays in one piece.
        out_ += "#";
      } else if (line[0] != '#') {
        out_ += "# " + line;
      } else {
        out_ += line;
      }
      out_ += '\n';
    }
  }

  void LineComment(const std::string& text) {
    if (text.empty()) return;
    // A line comment ends at the line break, so several lines are joined with blanks; otherwise
    // the second would be read as YAML content.
    std::string one = base::ReplaceAll(base::TrimRight(text, "\n"), "\n", " ");
    out_ += one[0] == '#' ? " " + one : " # " + one;
  }

  // After "key:" or "-" on the current line.
  void Value(const Node& v, int indent) {
    // `indent` is the column of the parent key or dash. Literal lines and nested blocks go four
    // columns deeper, which marks them as belonging to it.
    if (FitsLiteral(v)) {
      const bool newline = v.value.back() == '\n';
      out_ += newline ? " |" : " |-";
      LineComment(v.line_comment);
      out_ += '\n';
      std::string_view body = v.value;
      if (newline) body.remove_suffix(1);
      for (const std::string& line : base::Split(body, "\n")) {
        // Empty lines get no indentation; a literal block reads them back as empty all the same.
        if (!line.empty()) {
          Indent(indent + 4);
          out_ += line;
        }
        out_ += '\n';
      }
      return;
    }
    if (OnOneLine(v)) {
      out_ += ' ';
      out_ += Flow(v);
      LineComment(v.line_comment);
      out_ += '\n';
      return;
    }
    LineComment(v.line_comment);
    out_ += '\n';
    if (v.kind == Kind::kMapping) {
      Mapping(v, indent + 4, false);
    } else {
      Sequence(v, indent + 4, false);
    }
  }

  // `inline_first`: the first key continues a line that "- " started.
  void Mapping(const Node& m, int indent, bool inline_first) {
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const Node& key = m.children[i];
      const Node& val = m.children[i + 1];
      // When the first key follows "- ", its head comment and indentation are skipped: Sequence
      // has already printed that comment above the dash.
      if (i > 0 || !inline_first) {
        Comment(key.head_comment, indent);
        Indent(indent);
      }
      out_ += Flow(key) + ":";
      Value(val, indent);
      // What belongs under the value comes before what follows the whole entry.
      Comment(val.foot_comment, indent);
      Comment(key.foot_comment, indent);
    }
  }

  void Sequence(const Node& s, int indent, bool inline_first) {
    for (size_t i = 0; i < s.children.size(); ++i) {
      const Node& item = s.children[i];
      if (i > 0 || !inline_first) {
        Comment(item.head_comment, indent);
        // After the dash there is no room for a comment above the first key, so it is printed
        // here, before the dash.
        if (item.kind == Kind::kMapping && !item.children.empty()) {
          Comment(item.children[0].head_comment, indent);
        }
        Indent(indent);
      }
      out_ += "-";
      if (OnOneLine(item)) {
        Value(item, indent);
      } else {
        out_ += ' ';
        LineComment(item.line_comment);
        if (item.kind == Kind::kMapping) {
          // "- " takes two columns, so later keys are indented by two to line up with the first.
          // With the dash at column 4, all keys of the item start at column 6.
          Mapping(item, indent + 2, true);
        } else {
          Sequence(item, indent + 2, true);
        }
      }
      Comment(item.foot_comment, indent);
    }
  }

  std::string out_;
};

}  // namespace

bool NeedsQuotes(std::string_view s) {
  // Unquoted, an empty value would read back as null. Returning here also makes the front() and
  // back() calls below valid.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  for (std::string_view seq : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf"}) {
    if (base::Contains(s, seq)) return true;
  }
  // Plain scalars lose blanks at either end, and a closing colon would turn the text into a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (std::string_view("!&*'\"|>%@`#,[]{}").find(s.front()) != std::string_view::npos) {
    return true;
  }
  // These characters are indicators only when alone or before a blank: "- a" is quoted, "-a" stays
  // plain.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return true;
  }
  // Inside a plain scalar, ": " would start a value and " #" a comment; "a:b" and "a#b" hold
  // neither and stay plain.
  if (base::Contains(s, ": ") || base::Contains(s, " #")) return true;
  // At the start of a line these can mark a document's beginning or end.
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return true;
  return ResolvesToOtherType(s);
}

std::string DoubleQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // `continue` moves the outer loop to the next byte, while `break` in the default case falls
    // through to the checks after the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1b:
        out += "\\e";
        continue;
      default:
        break;
    }
    // Control bytes without a short escape, such as 0x01 and 0x7f, are written as \x and their hex
    // digits.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      base::AppendHex(out, s.substr(i, 1), true);
      continue;
    }
    // Special line breaks and the byte order mark span several bytes, so `i` is moved past the
    // rest of the sequence. Bytes of other UTF-8 characters are copied one by one and stay intact.
    const std::string_view rest = s.substr(i);
    if (rest.substr(0, 2) == "\xc2\x85") {
      out += "\\N";
      ++i;
    } else if (rest.substr(0, 3) == "\xe2\x80\xa8") {
      out += "\\L";
      i += 2;
    } else if (rest.substr(0, 3) == "\xe2\x80\xa9") {
      out += "\\P";
      i += 2;
    } else if (rest.substr(0, 3) == "\xef\xbb\xbf") {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Emit(const Node& root) { return Emitter().Run(root); }

}  // namespace zuvak::yaml
