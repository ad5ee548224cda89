/*
 * Parsed YAML nodes become C++ values here, with one reader for each target type. A null node
 * gives the type's empty value, a node of the wrong kind is refused, and text that does not
 * convert ends in Fail, which throws, so a caller gets either a whole value or an exception. The
 * key path is handed down and extended on the way, and serves only the error messages.
 * DecodeTextMap builds on MappingEntries, which also rejects repeated keys.
 */
#include "topology/yaml/decode.h"

#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace zuvak::yaml {
namespace {

std::string KindName(const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      return "nothing";
    case Kind::kScalar:
      return base::Quote(n.value);
    case Kind::kSequence:
      return "a list";
    case Kind::kMapping:
      return "a mapping";
  }
  return "";
}

void NeedScalar(const Node& n, std::string_view path, std::string_view what) {
  if (n.kind != Kind::kScalar) {
    Fail(n, path, base::Sprintf("cannot read %s as %s", KindName(n), what));
  }
}

// Drops at most one sign and wants at least one digit after it: "-7" passes, while "+", "--7" and
// "0x1f" do not.
bool IsInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void Fail(const Node& at, std::string_view path, std::string_view problem) {
  throw DecodeError(
      base::Sprintf("line %d: %s: %s", at.line, path.empty() ? "document" : path, problem));
}

std::string JoinPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

std::string DecodeText(const Node& n, std::string_view path) {
  // A key with no value reads as empty text. Any other scalar is returned as spelled, so an
  // unquoted 0123 or yes keeps exactly those characters.
  if (n.kind == Kind::kNull) return "";
  NeedScalar(n, path, "a text");
  return n.value;
}

int64_t DecodeInt(const Node& n, std::string_view path) {
  if (n.kind == Kind::kNull) return 0;
  NeedScalar(n, path, "an integer");
  // Quoting marks a value as text, so "22" in quotes is refused where a bare 22 is accepted.
  if (!n.plain || !IsInteger(n.value)) {
    Fail(n, path, base::Sprintf("cannot read %s as an integer", KindName(n)));
  }
  std::string_view digits = n.value;
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  uint64_t v = 0;
  // The negative range reaches one further: 9223372036854775807 for positive values,
  // 9223372036854775808 as the magnitude of a negative one.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. For 9223372036854775808 the last step has v =
    // 922337203685477580 and d = 8: the positive limit gives (limit - 8) / 10 = 922337203685477579
    // and fails, the negative one gives ...580 and passes.
    if (v > (limit - d) / 10) Fail(n, path, base::Sprintf("integer %s out of range", n.value));
    v = v * 10 + d;
  }
  // Negating while still unsigned is well defined even for the magnitude 2^63, which a signed
  // negation could not represent.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool DecodeBool(const Node& n, std::string_view path) {
  if (n.kind == Kind::kNull) return false;
  NeedScalar(n, path, "a flag");
  if (n.plain) {
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                 "on",   "On",   "ON",   "y",   "Y"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                  "off",   "Off",   "OFF",   "n",  "N"};
    for (auto t : kTrue) {
      if (n.value == t) return true;
    }
    for (auto f : kFalse) {
      if (n.value == f) return false;
    }
  }
  // Quoted scalars land here too, even "true". Fail is [[noreturn]], which is why no return
  // follows.
  Fail(n, path, base::Sprintf("cannot read %s as a flag (true or false)", KindName(n)));
}

base::Duration DecodeDuration(const Node& n, std::string_view path) {
  if (n.kind == Kind::kNull) return {};
  NeedScalar(n, path, "a duration");
  // Caught before ParseDuration so that the message can tell the user to add a unit; a bare 0 is
  // refused as well.
  if (n.plain && IsInteger(n.value)) {
    Fail(n, path,
         base::Sprintf("cannot read the bare number %s as a duration: give a unit, as in 90s",
                       n.value));
  }
  try {
    return base::ParseDuration(n.value);
  } catch (const base::Error& e) {
    // Thrown again through Fail to add the line and key path, which the base error does not know.
    Fail(n, path, e.what());
  }
}

base::Time DecodeTime(const Node& n, std::string_view path) {
  if (n.kind == Kind::kNull) return {};
  NeedScalar(n, path, "a time stamp");
  try {
    return base::ParseTime(base::kRFC3339, n.value);
  } catch (const base::Error& e) {
    Fail(n, path, e.what());
  }
}

std::vector<std::string> DecodeTextList(const Node& n, std::string_view path) {
  if (n.kind == Kind::kNull) return {};
  if (n.kind != Kind::kSequence)
    Fail(n, path, base::Sprintf("cannot read %s as a list", KindName(n)));
  std::vector<std::string> out;
  for (size_t i = 0; i < n.children.size(); ++i) {
    // The index goes into the path, so a bad second entry of `hosts` is reported as hosts[1]. A
    // null entry becomes empty text and keeps its position.
    out.push_back(DecodeText(n.children[i], base::Sprintf("%s[%d]", path, i)));
  }
  return out;
}

std::map<std::string, std::string> DecodeTextMap(const Node& n, std::string_view path) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : MappingEntries(n, path)) {
    out[key] = DecodeText(*value, JoinPath(path, key));
  }
  return out;
}

Entries MappingEntries(const Node& n, std::string_view path) {
  Entries out;
  if (n.kind == Kind::kNull) return out;
  if (n.kind != Kind::kMapping) {
    Fail(n, path, base::Sprintf("cannot read %s as a mapping", KindName(n)));
  }
  // Children alternate between key and value, so each step takes a pair.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const Node& key = n.children[i];
    const std::string text = DecodeText(key, path.empty() ? "key" : path);
    // The map stores addresses inside n.children: the result is valid only while `n` lives and its
    // children are not moved.
    auto [it, added] = out.emplace(text, &n.children[i + 1]);
    if (!added) {
      // The stored pointer is the first value, and its key sits one slot before it. If the first
      // pair is at 0 and 1, the pointer difference is 1 and children[0] supplies the line.
      const Node& first = n.children[static_cast<size_t>(it->second - &n.children[0]) - 1];
      Fail(key, JoinPath(path, text),
           base::Sprintf("key %q is given twice (first at line %d)", text, first.line));
    }
  }
  return out;
}

}  // namespace zuvak::yaml
