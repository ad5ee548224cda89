#include "core/tmpl/value.h"

#include "base/format.h"

namespace zuvak::tmpl {

namespace {

std::string NameBool() { return "bool"; }
std::string NameInt() { return "int"; }
std::string NameFloat() { return "float64"; }
std::string NameString() { return "string"; }
std::string NameList() { return "[]interface {}"; }
std::string NameMap() { return "map[string]interface {}"; }
std::string NameObject() { return "object"; }

// Element form inside a list or map, where Go prints a nil as "<nil>".
std::string ElementString(const Value& v) { return v.IsNil() ? "<nil>" : v.String(); }

[[noreturn]] void WrongKind(const Value& v, std::string_view want) {
  throw Error("value of type " + v.TypeName() + " is not " + std::string(want));
}

}  // namespace

Value::Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
Value::Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}
Value::Value(std::vector<std::string> list) {
  List items(list.begin(), list.end());
  v_ = std::make_shared<const List>(std::move(items));
}
Value::Value(std::shared_ptr<const Object> object) {
  if (object) v_ = std::move(object);
}

bool Value::AsBool() const {
  if (kind() != Kind::kBool) WrongKind(*this, "bool");
  return std::get<bool>(v_);
}

int64_t Value::AsInt() const {
  if (kind() != Kind::kInt) WrongKind(*this, "int");
  return std::get<int64_t>(v_);
}

double Value::AsFloat() const {
  if (kind() == Kind::kInt) return static_cast<double>(std::get<int64_t>(v_));
  if (kind() != Kind::kFloat) WrongKind(*this, "float64");
  return std::get<double>(v_);
}

const std::string& Value::AsString() const {
  if (kind() != Kind::kString) WrongKind(*this, "string");
  return std::get<std::string>(v_);
}

const List& Value::AsList() const {
  if (kind() != Kind::kList) WrongKind(*this, "a list");
  return *std::get<std::shared_ptr<const List>>(v_);
}

const Map& Value::AsMap() const {
  if (kind() != Kind::kMap) WrongKind(*this, "a map");
  return *std::get<std::shared_ptr<const Map>>(v_);
}

const Object& Value::AsObject() const {
  if (kind() != Kind::kObject) WrongKind(*this, "an object");
  return *std::get<std::shared_ptr<const Object>>(v_);
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt() != 0;
    case Kind::kFloat:
      return AsFloat() != 0;
    case Kind::kString:
      return !AsString().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    case Kind::kObject:
      return AsObject().Truth();
  }
  return false;
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kNil:
      return "<no value>";
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(AsInt());
    case Kind::kFloat:
      return base::Sprintf("%v", AsFloat());
    case Kind::kString:
      return AsString();
    case Kind::kList: {
      std::string out = "[";
      for (const auto& item : AsList()) {
        if (out.size() > 1) out += ' ';
        out += ElementString(item);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      for (const auto& [k, v] : AsMap()) {
        if (out.size() > 4) out += ' ';
        out += k + ":" + ElementString(v);
      }
      return out + "]";
    }
    case Kind::kObject:
      return AsObject().String();
  }
  return {};
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return NameBool();
    case Kind::kInt:
      return NameInt();
    case Kind::kFloat:
      return NameFloat();
    case Kind::kString:
      return NameString();
    case Kind::kList:
      return NameList();
    case Kind::kMap:
      return NameMap();
    case Kind::kObject:
      return AsObject().TypeName();
  }
  return {};
}

base::FormatArg Value::ToFormatArg() const {
  using FK = base::FormatArg::Kind;
  base::FormatArg a;
  switch (kind()) {
    case Kind::kNil:
      break;
    case Kind::kBool:
      a.kind = FK::kBool;
      a.b = AsBool();
      a.type_name = &NameBool;
      break;
    case Kind::kInt:
      a.kind = FK::kInt;
      a.i = AsInt();
      a.type_name = &NameInt;
      break;
    case Kind::kFloat:
      a.kind = FK::kFloat;
      a.f = AsFloat();
      a.type_name = &NameFloat;
      break;
    case Kind::kString:
      a.kind = FK::kString;
      a.text = AsString();
      a.type_name = &NameString;
      break;
    case Kind::kList:
      a.kind = FK::kList;
      a.type_name = &NameList;
      for (const auto& item : AsList()) a.items.push_back(item.ToFormatArg());
      break;
    case Kind::kMap:
      a.kind = FK::kMap;
      a.type_name = &NameMap;
      for (const auto& [k, v] : AsMap()) {
        a.items.push_back(Value(k).ToFormatArg());
        a.items.push_back(v.ToFormatArg());
      }
      break;
    case Kind::kObject:
      a.kind = FK::kOpaque;
      a.has_text = true;
      a.text = AsObject().String();
      a.type_name = &NameObject;
      break;
  }
  return a;
}

void CheckArgCount(std::string_view name, std::span<const Value> args, size_t want) {
  if (args.size() != want) {
    throw Error("wrong number of args for " + std::string(name) + ": want " + std::to_string(want) +
                " got " + std::to_string(args.size()));
  }
}

}  // namespace zuvak::tmpl
