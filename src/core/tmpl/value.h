// The data a text template reads: a dynamic value (nil, bool, integer, float, text, list, map or
// an object with named fields and methods) and the functions a template may call.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {
struct FormatArg;
}

namespace zuvak::tmpl {

// A template that does not parse, or fails while executing; the text says where.
class Error : public base::Error {
 public:
  using base::Error::Error;
};

class Object;
class Value;

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kMap, kObject };

  Value() = default;
  Value(bool b) : v_(b) {}  // NOLINT: implicit by design, values are built from plain C++ data
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double f) : v_(f) {}                                                    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                                  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                                    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                             // NOLINT
  Value(List list);                                                             // NOLINT
  Value(Map map);                                                               // NOLINT
  Value(std::vector<std::string> list);                                         // NOLINT
  Value(std::shared_ptr<const Object> object);                                  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }

  // Accessors; each throws tmpl::Error naming the actual type when the kind differs.
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const Object& AsObject() const;

  // Go's truth: false, 0, nil and empty texts, lists and maps are false; objects ask Object.
  bool Truth() const;
  // What an action prints: Go's default format ("<no value>" for nil, lists as "[a b]").
  std::string String() const;
  // Type name for error messages ("string", "int", "[]interface {}", an object's TypeName()).
  std::string TypeName() const;
  // The operand of base::Sprintf for this value.
  base::FormatArg ToFormatArg() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Object>>
      v_;
};

// Data with named fields and methods, such as a record the program hands to a template.
class Object {
 public:
  virtual ~Object() = default;
  // The field or method `name` applied to `args` (empty for a field); nullopt when this type has
  // no member of that name. Throws on bad arguments.
  virtual std::optional<Value> Member(std::string_view name, std::span<const Value> args) const = 0;
  virtual std::string TypeName() const = 0;
  // Printed form.
  virtual std::string String() const { return "{" + TypeName() + "}"; }
  virtual bool Truth() const { return true; }
};

// Throws tmpl::Error "wrong number of args for <name>: want <want> got <got>" unless they match.
void CheckArgCount(std::string_view name, std::span<const Value> args, size_t want);

// A function callable from templates. It receives the evaluated arguments (the piped value
// last) and throws to fail the execution.
using Func = std::function<Value(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

}  // namespace zuvak::tmpl
