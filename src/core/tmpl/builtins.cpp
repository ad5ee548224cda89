// The built-in functions of the template language, with Go's semantics.
#include <string>

#include "base/format.h"
#include "core/tmpl/tree.h"

namespace zuvak::tmpl::internal {

namespace {

using Kind = Value::Kind;

base::FormatArgs ToFormatArgs(std::span<const Value> args) {
  base::FormatArgs out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(a.ToFormatArg());
  return out;
}

bool IsBasic(Kind k) {
  return k == Kind::kBool || k == Kind::kInt || k == Kind::kFloat || k == Kind::kString;
}

// Go's eq of two operands: equal basic values; operands of different basic kinds are an error,
// a nil operand is equal only to nil.
bool Equal(const Value& a, const Value& b) {
  // Nil is settled before the kind checks, so comparing a list with nil gives false instead of the
  // non-comparable error.
  if (a.IsNil() || b.IsNil()) return a.IsNil() == b.IsNil();
  if (!IsBasic(a.kind()) || !IsBasic(b.kind())) {
    // Names the operand that can't be compared: `b` when `a` is basic, otherwise `a`, also when
    // neither is.
    throw base::Error("non-comparable type " + (IsBasic(a.kind()) ? b : a).TypeName());
  }
  // Nothing is converted between kinds, so the integer 1 and the float 1.0 give this error and not
  // a result.
  if (a.kind() != b.kind()) throw base::Error("incompatible types for comparison");
  switch (a.kind()) {
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    default:
      return a.AsString() == b.AsString();
  }
}

// Orders two integers, two floats or two strings. Booleans, nil, lists and maps are refused by the
// first check, so the switch's default is left with strings alone.
bool Less(const Value& a, const Value& b) {
  auto ordered = [](Kind k) { return k == Kind::kInt || k == Kind::kFloat || k == Kind::kString; };
  if (!ordered(a.kind()) || !ordered(b.kind())) throw base::Error("invalid type for comparison");
  if (a.kind() != b.kind()) throw base::Error("incompatible types for comparison");
  switch (a.kind()) {
    case Kind::kInt:
      return a.AsInt() < b.AsInt();
    case Kind::kFloat:
      return a.AsFloat() < b.AsFloat();
    default:
      return a.AsString() < b.AsString();
  }
}

Value Eq(std::span<const Value> args) {
  // The two error types read differently to the user: State::Call reports an Error with its bare
  // text, but puts "error calling eq: " before a base::Error.
  if (args.empty()) throw Error("wrong number of args for eq: want at least 1 got 0");
  if (args.size() == 1) throw base::Error("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    // The first operand is compared with the others in turn, and a match ends the search. So 1, 1,
    // "a" gives true, while 1, "a", 1 throws at the second operand.
    if (Equal(args[0], args[i])) return true;
  }
  return false;
}

// Applies the keys from left to right, each to the result of the one before: x, 1, "a" takes
// element 1 of x and then that element's entry "a". Without keys the item itself is returned.
Value Index(std::span<const Value> args) {
  if (args.empty()) throw Error("wrong number of args for index: want at least 1 got 0");
  Value item = args[0];
  if (item.IsNil()) throw base::Error("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    if (item.kind() == Kind::kList) {
      if (key.kind() != Kind::kInt) {
        throw base::Error("cannot index slice/array with type " + key.TypeName());
      }
      const auto& list = item.AsList();
      int64_t k = key.AsInt();
      // The negative test runs first, so the cast to unsigned sees only values it keeps unchanged.
      if (k < 0 || static_cast<uint64_t>(k) >= list.size()) {
        throw base::Error("index out of range: " + std::to_string(k));
      }
      item = list[k];
    } else if (item.kind() == Kind::kMap) {
      if (key.kind() != Kind::kString) {
        throw base::Error("value has type " + key.TypeName() + "; should be string");
      }
      const auto& map = item.AsMap();
      auto it = map.find(key.AsString());
      // A missing key gives nil, not an error. Only a further key after it fails, with "index of
      // nil pointer".
      item = it == map.end() ? Value() : it->second;
    } else if (item.IsNil()) {
      throw base::Error("index of nil pointer");
    } else {
      throw base::Error("can't index item of type " + item.TypeName());
    }
  }
  return item;
}

FuncMap MakeBuiltins() {
  FuncMap m;
  m["not"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("not", args, 1);
    return !args[0].Truth();
  };
  m["len"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("len", args, 1);
    switch (args[0].kind()) {
      case Kind::kString:
        // Counts bytes, not characters: a two-byte UTF-8 letter adds 2.
        return static_cast<int64_t>(args[0].AsString().size());
      case Kind::kList:
        return static_cast<int64_t>(args[0].AsList().size());
      case Kind::kMap:
        return static_cast<int64_t>(args[0].AsMap().size());
      default:
        throw base::Error("len of type " + args[0].TypeName());
    }
  };
  m["index"] = &Index;
  m["print"] = [](std::span<const Value> args) -> Value {
    auto fa = ToFormatArgs(args);
    return base::SprintArgs(fa);
  };
  m["println"] = [](std::span<const Value> args) -> Value {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
      // The space goes between all operands, whatever their kinds, and each operand is formatted
      // by itself with %v.
      if (i > 0) out += ' ';
      base::FormatArg a = args[i].ToFormatArg();
      out += base::SprintfArgs("%v", std::span<const base::FormatArg>(&a, 1));
    }
    return out + "\n";
  };
  m["printf"] = [](std::span<const Value> args) -> Value {
    // This check also protects args[0] and subspan(1) below, which need at least the format.
    if (args.empty()) throw Error("wrong number of args for printf: want at least 1 got 0");
    auto fa = ToFormatArgs(args.subspan(1));
    return base::SprintfArgs(args[0].AsString(), fa);
  };
  m["eq"] = &Eq;
  m["ne"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("ne", args, 2);
    return !Equal(args[0], args[1]);
  };
  m["lt"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("lt", args, 2);
    return Less(args[0], args[1]);
  };
  m["le"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("le", args, 2);
    return Less(args[0], args[1]) || Equal(args[0], args[1]);
  };
  m["gt"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("gt", args, 2);
    // The four order functions are built from Less and Equal alone. For 3 and 2 both are false, so
    // gt gives true; for 2 and 2 Equal holds and gt gives false.
    return !(Less(args[0], args[1]) || Equal(args[0], args[1]));
  };
  m["ge"] = [](std::span<const Value> args) -> Value {
    CheckArgCount("ge", args, 2);
    return !Less(args[0], args[1]);
  };
  return m;
}

}  // namespace

// Built on first use and unchanged after that. Each call returns the same map, so iterators from
// separate calls can be compared, as State::EvalFunction does.
const FuncMap& Builtins() {
  static const FuncMap kBuiltins = MakeBuiltins();
  return kBuiltins;
}

bool IsBuiltinName(std::string_view name) {
  // "and" and "or" are not in the map, because a map function receives operands already evaluated,
  // while these two must be able to leave later ones unevaluated. State::EvalFunction carries them
  // out itself.
  return name == "and" || name == "or" || Builtins().contains(name);
}

}  // namespace zuvak::tmpl::internal
