// Go-style printf for user-facing texts: the message catalogue's formats are Go formats, so the
// verbs, flags, argument indexes and error markers ("%!s(MISSING)") behave as in Go.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {

struct FormatArg;
template <typename T>
FormatArg MakeFormatArg(const T& value);

// One operand, reduced to what the formatter needs. Built implicitly from bool, integers, enums,
// floating point, strings (a char is a one-character string), errors, types with String()
// (member or found by ADL), and ranges of these (printed "[a b]"; maps "map[k:v]"). A null
// pointer or exception_ptr is Go's nil.
struct FormatArg {
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kOpaque, kList, kMap };

  Kind kind = Kind::kNil;
  // `text` is what %v %s %q %x print (a Stringer's String() or an error's text); the numeric
  // value, if any, serves the other verbs.
  bool has_text = false;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
  std::vector<FormatArg> items;  // list elements; for maps key, value, key, value, ...
  std::string (*type_name)() = nullptr;

  FormatArg() = default;
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, FormatArg>) FormatArg(const T& value)
      : FormatArg(MakeFormatArg(value)) {}  // NOLINT: implicit by design

  std::string TypeName() const { return type_name != nullptr ? type_name() : "<nil>"; }
};

using FormatArgs = std::vector<FormatArg>;

// Go's fmt.Sprintf over already converted operands.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);
// Go's fmt.Sprint: operands in their default form, a blank between two that are not strings.
std::string SprintArgs(std::span<const FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
  return SprintfArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

template <typename... Args>
std::string Sprint(const Args&... args) {
  const FormatArg list[sizeof...(Args) + 1] = {FormatArg(args)...};
  return SprintArgs(std::span<const FormatArg>(list, sizeof...(Args)));
}

// Go's strconv.Quote: double quotes, Go escapes, invalid UTF-8 as \x bytes.
std::string Quote(std::string_view s);

namespace format_internal {

std::string Demangle(const std::type_info& type);

template <typename T>
concept HasMemberString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasAdlString = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string>;
};
template <typename T>
concept Range = requires(const T& v) {
  v.begin();
  v.end();
};
template <typename T>
concept MapLike = Range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> ||
    std::is_convertible_v<const T&, std::string>;

template <typename T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, char> || StringLike<T>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    std::string bits = sizeof(T) == sizeof(int) ? "" : std::to_string(8 * sizeof(T));
    return (std::is_signed_v<T> ? "int" : "uint") + bits;
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_base_of_v<std::exception, T> ||
                       std::is_same_v<T, std::exception_ptr>) {
    return "error";
  } else if constexpr (MapLike<T>) {
    return "map[" + GoTypeName<typename T::key_type>() + "]" +
           GoTypeName<typename T::mapped_type>();
  } else if constexpr (Range<T> && !HasMemberString<T>) {
    return "[]" + GoTypeName<std::remove_cvref_t<decltype(*std::declval<const T&>().begin())>>();
  } else {
    return Demangle(typeid(T));
  }
}

}  // namespace format_internal

template <typename T>
FormatArg MakeFormatArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  using Kind = FormatArg::Kind;
  namespace fi = format_internal;
  FormatArg a;
  a.type_name = &fi::GoTypeName<U>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.type_name = nullptr;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = value;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Kind::kString;
    a.text = std::string(1, value);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (value == nullptr) {
      a.type_name = nullptr;
    } else {
      a.kind = Kind::kString;
      a.text = value;
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = Kind::kString;
    a.text = std::string(std::string_view(value));
  } else if constexpr (fi::StringLike<U>) {
    a.kind = Kind::kString;
    a.text = std::string(value);
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    a.kind = Kind::kOpaque;
    a.has_text = true;
    a.text = value.what();
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    if (!value) {
      a.type_name = nullptr;
    } else {
      a.kind = Kind::kOpaque;
      a.has_text = true;
      a.text = ErrorText(value);
    }
  } else if constexpr (fi::HasMemberString<U> || fi::HasAdlString<U>) {
    a.has_text = true;
    if constexpr (fi::HasMemberString<U>) {
      a.text = value.String();
    } else {
      a.text = String(value);
    }
    if constexpr (std::is_enum_v<U>) {
      using I = std::underlying_type_t<U>;
      a.kind = std::is_signed_v<I> ? Kind::kInt : Kind::kUint;
      a.i = static_cast<int64_t>(value);
      a.u = static_cast<uint64_t>(value);
    } else if constexpr (requires { value.Count(); }) {
      a.kind = Kind::kInt;  // a duration: %d prints nanoseconds
      a.i = static_cast<int64_t>(value.Count());
    } else {
      a.kind = Kind::kOpaque;
    }
  } else if constexpr (std::is_enum_v<U>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::kInt;
    a.i = value;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::kUint;
    a.u = value;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::kFloat;
    a.f = static_cast<double>(value);
  } else if constexpr (fi::MapLike<U>) {
    a.kind = Kind::kMap;
    for (const auto& [k, v] : value) {
      a.items.push_back(MakeFormatArg(k));
      a.items.push_back(MakeFormatArg(v));
    }
  } else if constexpr (fi::Range<U>) {
    a.kind = Kind::kList;
    for (const auto& item : value) a.items.push_back(MakeFormatArg(item));
  } else {
    static_assert(!sizeof(U), "type cannot be formatted: give it a String() method");
  }
  return a;
}

}  // namespace zuvak::base
