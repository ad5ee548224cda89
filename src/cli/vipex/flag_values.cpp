// The typed flag values, with the parse rules and error texts of Go's strconv, time and csv.
#include "cli/vipex/flag_values.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/vipex/flag.h"

namespace zuvak::vipex {

namespace {

using base::NumError;

// Turns command-line text into typed values and back to text. The factory functions build value
// objects behind the FlagValue interface. Such an object holds a pointer either to a caller's
// variable or to its own member, and both Set and String work through that pointer. Set parses
// first and stores afterwards, so a text that fails to parse throws and leaves the old value in
// place. List values also remember whether Set has succeeded before, which decides between
// replacing and appending. The storage functions at the end recover the typed pointer from a
// FlagValue, and they must be asked for the same type the factory made.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's strconv.ParseUint(s, 0, bits) without the sign; `fn` and `whole` name the caller's input in
// errors. A number beyond `bits` bits ends the reading with *range_error set, before any later byte
// could make it a syntax error, as in Go.
uint64_t ParseUnsignedBase0(std::string_view s, const char* fn, std::string_view whole, int bits,
                            bool* range_error) {
  *range_error = false;
  // A shift by 64 would be undefined, so the full width is handled apart. For 32 bits the limit is
  // 4294967295.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  if (s.empty()) NumError(fn, whole, "invalid syntax");
  int base = 10;
  std::string_view digits = s;
  // A prefix needs at least one character after it. "0x" alone therefore falls through to octal,
  // where the x is refused as a digit. "017" gives 15, "08" is a syntax error, and a plain "0"
  // leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else {
      base = 8;
      digits = s.substr(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    int d = 0;
    if (c == '_') {
      underscores = true;
      // Underscores are skipped here and only noted. Whether they stand in allowed places is
      // checked once after the loop.
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters up to z count as digits 10 to 35, and the comparison with the base then refuses
      // those too large for it.
      d = Lower(c) - 'a' + 10;
    } else {
      NumError(fn, whole, "invalid syntax");
    }
    if (d >= base) NumError(fn, whole, "invalid syntax");
    // Tests for overflow before multiplying, because n * base + d could wrap unnoticed. With a
    // limit of 255 and n at 25 in base 10, a 5 passes since 250 / 10 is 25, while a 6 fails since
    // 249 / 10 is 24.
    if (n > (max - d) / base) {
      *range_error = true;
      return max;
    }
    n = n * base + d;
  }
  // The check gets the text with its base prefix, not just the digits.
  if (underscores && !base::UnderscoreOK(s)) NumError(fn, whole, "invalid syntax");
  return n;
}

}  // namespace

// Go's strconv.ParseInt(s, 0, bits).
int64_t ParseInt(std::string_view s, int bits) {
  if (s.empty()) NumError("ParseInt", s, "invalid syntax");
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off here because the unsigned reader accepts none. A sign with nothing after
  // it reaches that reader as an empty text and is a syntax error, reported with the whole input.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  bool range = false;
  uint64_t un = ParseUnsignedBase0(body, "ParseInt", s, bits, &range);
  // The magnitude was read with the full unsigned width, so the signed limit is applied here. For
  // 32 bits the cutoff is 2147483648: with a minus sign that magnitude is still allowed, without
  // one it is out of range.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (range || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    NumError("ParseInt", s, "value out of range");
  }
  // Negating in unsigned arithmetic keeps the most negative number reachable, since its magnitude
  // does not fit int64_t and negating it as a signed number would overflow.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

// Go's strconv.ParseUint(s, 0, bits).
uint64_t ParseUint(std::string_view s, int bits) {
  if (s.empty()) NumError("ParseUint", s, "invalid syntax");
  bool range = false;
  uint64_t n = ParseUnsignedBase0(s, "ParseUint", s, bits, &range);
  if (range) {
    NumError("ParseUint", s, "value out of range");
  }
  return n;
}

namespace {

class BoolValue : public FlagValue {
 public:
  // With a null p the value lives in own_. Otherwise the caller's variable is used directly and
  // must outlive this object. The default is written at once in both cases, overwriting what the
  // variable held.
  BoolValue(bool def, bool* p) : p_(p != nullptr ? p : &own_) { *p_ = def; }
  std::string String() const override { return *p_ ? "true" : "false"; }
  void Set(const std::string& text) override { *p_ = base::ParseBool(text); }
  std::string Type() const override { return "bool"; }
  bool Get() const { return *p_; }
  bool* Ptr() { return p_; }

 private:
  bool own_ = false;
  bool* p_;
};

class StringValue : public FlagValue {
 public:
  StringValue(std::string def, std::string* p) : p_(p != nullptr ? p : &own_) {
    *p_ = std::move(def);
  }
  std::string String() const override { return *p_; }
  void Set(const std::string& text) override { *p_ = text; }
  std::string Type() const override { return "string"; }
  const std::string& Get() const { return *p_; }
  std::string* Ptr() { return p_; }

 private:
  std::string own_;
  std::string* p_;
};

template <typename T>
class IntegerValue : public FlagValue {
 public:
  // Only the pointer to the type name is kept, so it must stay valid as long as the object. The
  // factories pass string literals.
  IntegerValue(T def, T* p, const char* type) : p_(p != nullptr ? p : &own_), type_(type) {
    *p_ = def;
  }
  std::string String() const override { return std::to_string(*p_); }
  void Set(const std::string& text) override {
    // The signedness of T picks the parser, and its size gives the bit width for the range check,
    // so the cast afterwards cannot lose anything.
    if constexpr (std::is_signed_v<T>) {
      *p_ = static_cast<T>(ParseInt(text, sizeof(T) * CHAR_BIT));
    } else {
      *p_ = static_cast<T>(ParseUint(text, sizeof(T) * CHAR_BIT));
    }
  }
  std::string Type() const override { return type_; }
  T Get() const { return *p_; }
  T* Ptr() { return p_; }

 private:
  T own_{};
  T* p_;
  const char* type_;
};

class DurationValue : public FlagValue {
 public:
  DurationValue(base::Duration def, base::Duration* p) : p_(p != nullptr ? p : &own_) { *p_ = def; }
  std::string String() const override { return p_->String(); }
  void Set(const std::string& text) override {
    // A malformed duration is rethrown as base::Error with the same text, so callers can handle it
    // like the other parse errors here.
    try {
      *p_ = base::ParseDuration(text);
    } catch (const std::invalid_argument& e) {
      throw base::Error(e.what());
    }
  }
  std::string Type() const override { return "duration"; }
  base::Duration Get() const { return *p_; }
  base::Duration* Ptr() { return p_; }

 private:
  base::Duration own_;
  base::Duration* p_;
};

// Lists: the first Set replaces the default, later ones append.
template <typename T>
class ListValue : public FlagValue {
 public:
  ListValue(std::vector<T> def, std::vector<T>* p) : p_(p != nullptr ? p : &own_) {
    *p_ = std::move(def);
  }
  void Set(const std::string& text) override {
    // Splitting comes before any change, so if one item is bad, neither the list nor changed_ is
    // touched. With default {1}, setting "2,3" gives {2,3}, and then "4" gives {2,3,4}.
    std::vector<T> items = Split(text);
    if (!changed_) {
      *p_ = std::move(items);
    } else {
      p_->insert(p_->end(), items.begin(), items.end());
    }
    // Set even when no items came out. An empty first text for a string slice thus clears the
    // default, and later texts append to the empty list.
    changed_ = true;
  }
  const std::vector<T>& Get() const { return *p_; }
  std::vector<T>* Ptr() { return p_; }

 protected:
  virtual std::vector<T> Split(const std::string& text) const = 0;
  std::vector<T> own_;
  std::vector<T>* p_;
  bool changed_ = false;
};

class IntSliceValue : public ListValue<int> {
 public:
  using ListValue::ListValue;
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < p_->size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string((*p_)[i]);
    }
    return out + "]";
  }
  std::string Type() const override { return "intSlice"; }

 protected:
  std::vector<int> Split(const std::string& text) const override {
    std::vector<int> out;
    for (const auto& piece : base::Split(text, ",")) {
      int64_t v = base::Atoi(piece);
      // The number arrives as 64 bits, so it is checked against the range of int before narrowing.
      if (v < INT_MIN || v > INT_MAX) NumError("Atoi", piece, "value out of range");
      out.push_back(static_cast<int>(v));
    }
    return out;
  }
};

class StringSliceValue : public ListValue<std::string> {
 public:
  using ListValue::ListValue;
  std::string String() const override { return "[" + WriteCsv(*p_) + "]"; }
  std::string Type() const override { return "stringSlice"; }

 protected:
  std::vector<std::string> Split(const std::string& text) const override {
    // ReadCsv would return one empty field for an empty text, but here it has to mean no elements
    // at all.
    if (text.empty()) return {};
    return ReadCsv(text);
  }
};

class StringArrayValue : public ListValue<std::string> {
 public:
  using ListValue::ListValue;
  std::string String() const override { return "[" + WriteCsv(*p_) + "]"; }
  std::string Type() const override { return "stringArray"; }

 protected:
  // The text becomes one element unparsed, so commas and quotes stay as they are and an empty text
  // adds an empty element.
  std::vector<std::string> Split(const std::string& text) const override { return {text}; }
};

}  // namespace

std::vector<std::string> ReadCsv(std::string_view line) {
  auto parse_error = [](size_t col, const char* what) {
    throw base::Error("parse error on line 1, column " + std::to_string(col) + ": " + what);
  };
  // The first line only, as a CSV reader returns one record.
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  } else if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  std::vector<std::string> fields;
  // Counts bytes from 1 and names the position of the first byte still in line. Each later removal
  // from the front must add the same amount here, or error columns drift.
  size_t col = 1;
  while (true) {
    if (line.empty() || line[0] != '"') {
      size_t comma = line.find(',');
      std::string_view field = line.substr(0, comma);
      // A quote is allowed only as the first character of a field. The text a"b fails with column
      // 2.
      if (size_t q = field.find('"'); q != std::string_view::npos) {
        parse_error(col + q, "bare \" in non-quoted-field");
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) return fields;
      // After a trailing comma the remaining line is empty, and the next round adds one more empty
      // field: "a," gives "a" and "".
      line.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }
    line.remove_prefix(1);
    col += 1;
    std::string field;
    while (true) {
      // Only quotes are searched for, so commas inside a quoted field are kept as text.
      size_t q = line.find('"');
      if (q == std::string_view::npos) {
        col += line.size();
        parse_error(col, "extraneous or missing \" in quoted-field");
      }
      field.append(line.substr(0, q));
      line.remove_prefix(q + 1);
      col += q + 1;
      // Two quotes in a row stand for one literal quote and the field goes on. The text "a""b",c
      // gives the fields a"b and c.
      if (!line.empty() && line[0] == '"') {
        field += '"';
        line.remove_prefix(1);
        col += 1;
      } else if (!line.empty() && line[0] == ',') {
        line.remove_prefix(1);
        col += 1;
        fields.push_back(std::move(field));
        break;
      } else if (line.empty()) {
        fields.push_back(std::move(field));
        return fields;
      } else {
        parse_error(col, "extraneous or missing \" in quoted-field");
      }
    }
  }
}

std::string WriteCsv(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // Besides fields with separators, quotes or line breaks, a field that is exactly a backslash
    // and a dot is quoted, as Go's CSV writer does.
    bool quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos;
    // Empty fields are written without quotes, so "a", "" and "b" become a,,b. For others the
    // first character is decoded as UTF-8, so that a leading space longer than one byte also leads
    // to quoting.
    if (!quote && !f.empty()) {
      size_t width = 0;
      quote = base::IsSpace(base::utf8::DecodeRune(f, 0, &width));
    }
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // Doubles an inner quote, the form ReadCsv turns back into a single one.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::unique_ptr<FlagValue> NewBoolValue(bool def, bool* p) {
  return std::make_unique<BoolValue>(def, p);
}
std::unique_ptr<FlagValue> NewStringValue(std::string def, std::string* p) {
  return std::make_unique<StringValue>(std::move(def), p);
}
std::unique_ptr<FlagValue> NewIntValue(int def, int* p) {
  return std::make_unique<IntegerValue<int>>(def, p, "int");
}
std::unique_ptr<FlagValue> NewInt64Value(int64_t def, int64_t* p) {
  return std::make_unique<IntegerValue<int64_t>>(def, p, "int64");
}
std::unique_ptr<FlagValue> NewUintValue(unsigned def, unsigned* p) {
  return std::make_unique<IntegerValue<unsigned>>(def, p, "uint");
}
std::unique_ptr<FlagValue> NewDurationValue(base::Duration def, base::Duration* p) {
  return std::make_unique<DurationValue>(def, p);
}
std::unique_ptr<FlagValue> NewIntSliceValue(std::vector<int> def, std::vector<int>* p) {
  return std::make_unique<IntSliceValue>(std::move(def), p);
}
std::unique_ptr<FlagValue> NewStringSliceValue(std::vector<std::string> def,
                                               std::vector<std::string>* p) {
  return std::make_unique<StringSliceValue>(std::move(def), p);
}
std::unique_ptr<FlagValue> NewStringArrayValue(std::vector<std::string> def,
                                               std::vector<std::string>* p) {
  return std::make_unique<StringArrayValue>(std::move(def), p);
}

namespace internal {

// The cast to a reference throws std::bad_cast when the value is of another class. The result
// refers to the caller's variable or to the value's own member, and in the latter case it is valid
// only while the value object lives.
template <typename V>
auto& Storage(FlagValue& v) {
  return *dynamic_cast<V&>(v).Ptr();
}

bool* BoolStorage(FlagValue& v) { return &Storage<BoolValue>(v); }
std::string* StringStorage(FlagValue& v) { return &Storage<StringValue>(v); }
int* IntStorage(FlagValue& v) { return &Storage<IntegerValue<int>>(v); }
int64_t* Int64Storage(FlagValue& v) { return &Storage<IntegerValue<int64_t>>(v); }
unsigned* UintStorage(FlagValue& v) { return &Storage<IntegerValue<unsigned>>(v); }
base::Duration* DurationStorage(FlagValue& v) { return &Storage<DurationValue>(v); }
std::vector<int>* IntSliceStorage(FlagValue& v) { return &Storage<IntSliceValue>(v); }
std::vector<std::string>* StringSliceStorage(FlagValue& v) { return &Storage<StringSliceValue>(v); }
// String slices and string arrays store the same vector type but are separate classes, so using
// one function on the other's value throws.
std::vector<std::string>* StringArrayStorage(FlagValue& v) { return &Storage<StringArrayValue>(v); }

}  // namespace internal

}  // namespace zuvak::vipex
