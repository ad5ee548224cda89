/*
 * Keeps a set of command line flags, fills them from the words of a command line and prints their
 * listing. The typed definers wrap a value object and meet in VarP and AddFlag, which enter one
 * shared Flag by normalized name, by order of definition and by shorthand. Parse hands a flag word
 * to ParseLongArg or ParseShortArg together with the words after it, takes back what is left, and
 * collects the other words as arguments. Both parsers, like Set, store through SetFlag, which also
 * marks the flag as changed. The typed getters check a flag's type before they read its value.
 */
#include "cli/vipex/flag.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/vipex/flag_values.h"

namespace zuvak::vipex {

namespace {

// Go's %q of a byte: the character in single quotes, escaped where Go escapes it.
std::string QuoteByte(char ch) {
  // char may be signed: 0xE9 would then be -23 and miss the range tests below. As an unsigned byte
  // it is 233.
  auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return base::Sprintf("'\\x%02x'", static_cast<int>(c));
  if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
    return base::Sprintf("'\\u%04x'", static_cast<int>(c));
  }
  std::string out = "'";
  base::utf8::AppendRune(out, c);
  return out + "'";
}

// The flag as parse errors name it.
std::string FlagDisplayName(const Flag& flag) {
  if (!flag.Shorthand.empty() && flag.ShorthandDeprecated.empty()) {
    return base::Sprintf("-%s, --%s", flag.Shorthand, flag.Name);
  }
  return base::Sprintf("--%s", flag.Name);
}

// Tells the listing whether the default is worth printing. It compares text, DefValue against the
// zero of the flag's type, so the forms here must match what each value's String() prints. A slice
// counts as zero at [], a duration at 0 or 0s.
bool DefaultIsZeroValue(const Flag& flag) {
  const std::string type = flag.Value->Type();
  const std::string& d = flag.DefValue;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int64" || type == "uint" || type == "uint64" || type == "count" ||
      type == "float64") {
    return d == "0";
  }
  if (type == "string") return d.empty();
  if (type == "intSlice" || type == "stringSlice" || type == "stringArray") return d == "[]";
  // Types not named above, such as uintSlice, are judged by the current value's text and not by
  // DefValue, so for them the answer can change once the flag is set.
  const std::string v = flag.Value->String();
  return v == "false" || v == "<nil>" || v.empty() || v == "0";
}

}  // namespace

// The type word of the listing and the usage text: a `quoted` word in the usage, else the type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  // If the usage is "write to file now" with file in back quotes, open is 9 and close is 14; the
  // 14 - 9 - 1 = 4 characters between them are the name, and the text loses both quotes. Only the
  // first pair counts. A single back quote stays in the text, and the type gives the name.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  std::string name = flag.Value->Type();
  static const std::pair<const char*, const char*> kShort[] = {
      {"bool", ""},           {"float64", "float"},       {"int64", "int"},
      {"uint64", "uint"},     {"stringSlice", "strings"}, {"intSlice", "ints"},
      {"uintSlice", "uints"}, {"boolSlice", "bools"},
  };
  // The loop runs on after a match. This works because no short word is itself a type in the
  // table; a new entry has to keep it so, or a name would be replaced twice.
  for (const auto& [type, word] : kShort) {
    if (name == type) name = word;
  }
  return {name, usage};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

std::ostream& FlagSet::Output() const {
  if (output_func_) return output_func_();
  return output_ != nullptr ? *output_ : std::cerr;
}

// Names already stored pass through here again, in AddFlagSet for example, so a normalizing
// function must leave its own results unchanged. Without a function, names stay as given.
std::string FlagSet::NormalizeFlagName(std::string_view name) const {
  return normalize_ ? normalize_(*this, name) : std::string(name);
}

// Flags added earlier are renamed in place and filed under new keys. ordered_ and shorthands_
// refer to the same Flag objects and need no update. The function must keep the names distinct,
// since the map holds one flag per name.
void FlagSet::SetNormalizeFunc(NormalizeFunc fn) {
  normalize_ = std::move(fn);
  decltype(formal_) renamed;
  for (auto& [key, flag] : formal_) {
    flag->Name = NormalizeFlagName(flag->Name);
    renamed[flag->Name] = flag;
  }
  formal_ = std::move(renamed);
}

// All three refusals come before any change to the set, so a rejected flag leaves it as it was.
// They are std::logic_error, for a mistake in the program's definitions, while bad command lines
// raise base::Error.
void FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  std::string normal = NormalizeFlagName(flag->Name);
  if (formal_.contains(normal)) {
    throw std::logic_error(base::Sprintf("%s flag redefined: %s", name_, flag->Name));
  }
  // Counts bytes: a letter such as é takes two in UTF-8 and is refused too, as shorthands_ is
  // keyed by one char.
  if (flag->Shorthand.size() > 1) {
    throw std::logic_error(
        base::Sprintf("%q shorthand is more than one ASCII character", flag->Shorthand));
  }
  if (!flag->Shorthand.empty()) {
    char c = flag->Shorthand[0];
    if (auto used = shorthands_.find(c); used != shorthands_.end()) {
      throw std::logic_error(
          base::Sprintf("unable to redefine %s shorthand in %q flagset: it's already used for %q "
                        "flag",
                        QuoteByte(c), name_, used->second->Name));
    }
    shorthands_[c] = flag.get();
  }
  flag->Name = normal;
  formal_[normal] = flag;
  ordered_.push_back(std::move(flag));
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  other.VisitAll([&](Flag& flag) {
    // A flag the set already has wins over the other's. An added one is shared, not copied, so a
    // value set through either set shows in both. A new name whose shorthand is taken still makes
    // AddFlag throw, after the flags visited earlier have been added.
    if (Lookup(flag.Name) == nullptr) AddFlag(other.LookupShared(flag.Name));
  });
}

Flag& FlagSet::VarP(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand,
                    std::string usage) {
  auto flag = std::make_shared<Flag>();
  flag->Name = std::move(name);
  flag->Shorthand = std::move(shorthand);
  flag->Usage = std::move(usage);
  // The default is the value's text before any parsing. It has to be read before value is moved
  // into the flag.
  flag->DefValue = value->String();
  flag->Value = std::move(value);
  // Taken before the move, as flag is empty afterwards. The reference stays valid because the set
  // now shares ownership of the object; BoolVarP and BoolP use it to set NoOptDefVal.
  Flag& ref = *flag;
  AddFlag(std::move(flag));
  return ref;
}

void FlagSet::BoolVarP(bool* p, std::string name, std::string shorthand, bool def,
                       std::string usage) {
  // The stored true lets --all stand alone. It also keeps the flag from taking the next word:
  // --all false sets true and leaves false as an argument, and --all=false is needed to turn it
  // off.
  VarP(NewBoolValue(def, p), std::move(name), std::move(shorthand), std::move(usage)).NoOptDefVal =
      "true";
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  BoolVarP(p, std::move(name), "", def, std::move(usage));
}
bool* FlagSet::BoolP(std::string name, std::string shorthand, bool def, std::string usage) {
  // With no variable passed, the caller gets the value object's storage through BoolStorage. Use
  // that pointer no longer than the flag lives.
  Flag& f =
      VarP(NewBoolValue(def, nullptr), std::move(name), std::move(shorthand), std::move(usage));
  f.NoOptDefVal = "true";
  return internal::BoolStorage(*f.Value);
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  return BoolP(std::move(name), "", def, std::move(usage));
}

void FlagSet::StringVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                         std::string usage) {
  // NoOptDefVal stays empty, as for the numeric and slice kinds below, so the flag needs a value:
  // --out=x, --out x or, with the shorthand o, -ox.
  VarP(NewStringValue(std::move(def), p), std::move(name), std::move(shorthand), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  StringVarP(p, std::move(name), "", std::move(def), std::move(usage));
}
std::string* FlagSet::StringP(std::string name, std::string shorthand, std::string def,
                              std::string usage) {
  return internal::StringStorage(*VarP(NewStringValue(std::move(def), nullptr), std::move(name),
                                       std::move(shorthand), std::move(usage))
                                      .Value);
}
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  return StringP(std::move(name), "", std::move(def), std::move(usage));
}

void FlagSet::IntVarP(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  VarP(NewIntValue(def, p), std::move(name), std::move(shorthand), std::move(usage));
}
void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  IntVarP(p, std::move(name), "", def, std::move(usage));
}
int* FlagSet::IntP(std::string name, std::string shorthand, int def, std::string usage) {
  return internal::IntStorage(
      *VarP(NewIntValue(def, nullptr), std::move(name), std::move(shorthand), std::move(usage))
           .Value);
}
int* FlagSet::Int(std::string name, int def, std::string usage) {
  return IntP(std::move(name), "", def, std::move(usage));
}

void FlagSet::Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def,
                        std::string usage) {
  VarP(NewInt64Value(def, p), std::move(name), std::move(shorthand), std::move(usage));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  Int64VarP(p, std::move(name), "", def, std::move(usage));
}
int64_t* FlagSet::Int64P(std::string name, std::string shorthand, int64_t def, std::string usage) {
  return internal::Int64Storage(
      *VarP(NewInt64Value(def, nullptr), std::move(name), std::move(shorthand), std::move(usage))
           .Value);
}
int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return Int64P(std::move(name), "", def, std::move(usage));
}

void FlagSet::UintVarP(unsigned* p, std::string name, std::string shorthand, unsigned def,
                       std::string usage) {
  VarP(NewUintValue(def, p), std::move(name), std::move(shorthand), std::move(usage));
}
void FlagSet::UintVar(unsigned* p, std::string name, unsigned def, std::string usage) {
  UintVarP(p, std::move(name), "", def, std::move(usage));
}
unsigned* FlagSet::UintP(std::string name, std::string shorthand, unsigned def, std::string usage) {
  return internal::UintStorage(
      *VarP(NewUintValue(def, nullptr), std::move(name), std::move(shorthand), std::move(usage))
           .Value);
}
unsigned* FlagSet::Uint(std::string name, unsigned def, std::string usage) {
  return UintP(std::move(name), "", def, std::move(usage));
}

void FlagSet::DurationVarP(base::Duration* p, std::string name, std::string shorthand,
                           base::Duration def, std::string usage) {
  VarP(NewDurationValue(def, p), std::move(name), std::move(shorthand), std::move(usage));
}
void FlagSet::DurationVar(base::Duration* p, std::string name, base::Duration def,
                          std::string usage) {
  DurationVarP(p, std::move(name), "", def, std::move(usage));
}
base::Duration* FlagSet::DurationP(std::string name, std::string shorthand, base::Duration def,
                                   std::string usage) {
  return internal::DurationStorage(
      *VarP(NewDurationValue(def, nullptr), std::move(name), std::move(shorthand), std::move(usage))
           .Value);
}
base::Duration* FlagSet::Duration(std::string name, base::Duration def, std::string usage) {
  return DurationP(std::move(name), "", def, std::move(usage));
}

void FlagSet::IntSliceVarP(std::vector<int>* p, std::string name, std::string shorthand,
                           std::vector<int> def, std::string usage) {
  VarP(NewIntSliceValue(std::move(def), p), std::move(name), std::move(shorthand),
       std::move(usage));
}
void FlagSet::IntSliceVar(std::vector<int>* p, std::string name, std::vector<int> def,
                          std::string usage) {
  IntSliceVarP(p, std::move(name), "", std::move(def), std::move(usage));
}
std::vector<int>* FlagSet::IntSliceP(std::string name, std::string shorthand, std::vector<int> def,
                                     std::string usage) {
  return internal::IntSliceStorage(*VarP(NewIntSliceValue(std::move(def), nullptr), std::move(name),
                                         std::move(shorthand), std::move(usage))
                                        .Value);
}
std::vector<int>* FlagSet::IntSlice(std::string name, std::vector<int> def, std::string usage) {
  return IntSliceP(std::move(name), "", std::move(def), std::move(usage));
}

void FlagSet::StringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  VarP(NewStringSliceValue(std::move(def), p), std::move(name), std::move(shorthand),
       std::move(usage));
}
void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name,
                             std::vector<std::string> def, std::string usage) {
  StringSliceVarP(p, std::move(name), "", std::move(def), std::move(usage));
}
std::vector<std::string>* FlagSet::StringSliceP(std::string name, std::string shorthand,
                                                std::vector<std::string> def, std::string usage) {
  return internal::StringSliceStorage(*VarP(NewStringSliceValue(std::move(def), nullptr),
                                            std::move(name), std::move(shorthand), std::move(usage))
                                           .Value);
}
std::vector<std::string>* FlagSet::StringSlice(std::string name, std::vector<std::string> def,
                                               std::string usage) {
  return StringSliceP(std::move(name), "", std::move(def), std::move(usage));
}

void FlagSet::StringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  // Arrays and slices of strings share the C++ type but not the flag type: GetStringArray insists
  // on stringArray and GetStringSlice on stringSlice, so each must be read with its own getter.
  VarP(NewStringArrayValue(std::move(def), p), std::move(name), std::move(shorthand),
       std::move(usage));
}
void FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name,
                             std::vector<std::string> def, std::string usage) {
  StringArrayVarP(p, std::move(name), "", std::move(def), std::move(usage));
}
std::vector<std::string>* FlagSet::StringArrayP(std::string name, std::string shorthand,
                                                std::vector<std::string> def, std::string usage) {
  return internal::StringArrayStorage(*VarP(NewStringArrayValue(std::move(def), nullptr),
                                            std::move(name), std::move(shorthand), std::move(usage))
                                           .Value);
}
std::vector<std::string>* FlagSet::StringArray(std::string name, std::vector<std::string> def,
                                               std::string usage) {
  return StringArrayP(std::move(name), "", std::move(def), std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const { return LookupShared(name).get(); }

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = formal_.find(NormalizeFlagName(name));
  return it == formal_.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  if (shorthand.empty()) return nullptr;
  if (shorthand.size() > 1) {
    throw std::logic_error(base::Sprintf(
        "can not look up shorthand which is more than one ASCII character: %q", shorthand));
  }
  auto it = shorthands_.find(shorthand[0]);
  return it == shorthands_.end() ? nullptr : it->second;
}

// Returns a list made for the call, so a callback of VisitAll may add flags without upsetting the
// walk; it does not see them in that round. With SortFlags the order is that of the name map,
// otherwise that in which flags were added.
std::vector<Flag*> FlagSet::Ordered() const {
  std::vector<Flag*> out;
  out.reserve(formal_.size());
  if (SortFlags) {
    for (const auto& [name, flag] : formal_) out.push_back(flag.get());
  } else {
    for (const auto& flag : ordered_) out.push_back(flag.get());
  }
  return out;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : Ordered()) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : Ordered()) {
    if (f->Changed) fn(*f);
  }
}

// Deprecated flags do not count once MarkDeprecated has hidden them.
bool FlagSet::HasAvailableFlags() const {
  return std::any_of(formal_.begin(), formal_.end(),
                     [](const auto& kv) { return !kv.second->Hidden; });
}

void FlagSet::SetFlag(Flag& flag, const std::string& value) {
  try {
    flag.Value->Set(value);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("invalid argument %q for %q flag: %v", value,
                                    FlagDisplayName(flag), e.what()));
  }
  // Reached only after the value took the text, so a refused one does not mark the flag. The
  // notice below is printed at each use: a deprecated flag given three times gives three notices.
  flag.Changed = true;
  if (!flag.Deprecated.empty()) {
    Output() << base::Sprintf("Flag --%s has been deprecated, %s\n", flag.Name, flag.Deprecated);
  }
}

void FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) throw base::Error(base::Sprintf("no such flag -%v", name));
  SetFlag(*flag, std::string(value));
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* flag = Lookup(name);
  return flag != nullptr && flag->Changed;
}

void FlagSet::SetAnnotation(std::string_view name, const std::string& key,
                            std::vector<std::string> values) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) throw base::Error(base::Sprintf("no such flag -%v", name));
  flag->Annotations[key] = std::move(values);
}

void FlagSet::MarkHidden(std::string_view name) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) throw base::Error(base::Sprintf("flag %q does not exist", name));
  flag->Hidden = true;
}

void FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) throw base::Error(base::Sprintf("flag %q does not exist", name));
  // An empty text cannot be stored, because an empty Deprecated is how SetFlag and FlagUsages tell
  // that a flag is current.
  if (message.empty()) {
    throw base::Error(base::Sprintf("deprecated message for flag %q must be set", name));
  }
  flag->Deprecated = std::move(message);
  // Hides the flag from the listing only; parsing finds it as before, and SetFlag then prints the
  // message.
  flag->Hidden = true;
}

void FlagSet::MarkShorthandDeprecated(std::string_view name, std::string message) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) throw base::Error(base::Sprintf("flag %q does not exist", name));
  if (message.empty()) {
    throw base::Error(base::Sprintf("shorthand deprecated message for flag %q must be set", name));
  }
  flag->ShorthandDeprecated = std::move(message);
}

void FlagSet::Parse(const std::vector<std::string>& arguments) {
  // Set even if parsing then throws. Arguments of an earlier run are dropped, but the flags keep
  // their values and Changed marks.
  parsed_ = true;
  args_.clear();
  args_len_at_dash_ = -1;
  std::vector<std::string> args = arguments;
  size_t i = 0;
  while (i < args.size()) {
    const std::string s = args[i++];
    // A lone dash, by custom standard input, and an empty word are arguments, not flags.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      // Without interspersed flags the first argument ends the parsing: all later words are kept
      // as they are, even a --, and args_len_at_dash_ stays -1.
      if (!interspersed_) {
        args_.insert(args_.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
        return;
      }
      continue;
    }
    // The parsers get all words after the flag and return those they did not use up, so the index
    // starts over at 0. For --n 3 a, with n taking a value, the list comes back as just a.
    std::vector<std::string> rest(args.begin() + static_cast<ptrdiff_t>(i), args.end());
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        // Counts the arguments before the dashes: for a --n 3 -- b it is 1, and args_ ends as a,
        // b. The initial -1 means that no such mark was met.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), rest.begin(), rest.end());
        return;
      }
      args = ParseLongArg(s, std::move(rest));
    } else {
      args = ParseShortArg(s, std::move(rest));
    }
    i = 0;
  }
}

namespace {

// An unknown flag that is being ignored takes the next word as its value unless that is a flag.
std::vector<std::string> StripUnknownFlagValue(std::vector<std::string> args) {
  // In --x 5 a the 5 is dropped and a stays. An empty word has no dash and is dropped as well.
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return args;
  args.erase(args.begin());
  return args;
}

}  // namespace

std::vector<std::string> FlagSet::ParseLongArg(const std::string& s,
                                               std::vector<std::string> args) {
  std::string name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    throw base::Error(base::Sprintf("bad flag syntax: %s", s));
  }
  // Splits at the first equals sign only: --a=b=c gives a the value b=c. --a= gives an empty
  // value, which has_value keeps apart from no value at all.
  size_t eq = name.find('=');
  bool has_value = eq != std::string::npos;
  std::string value = has_value ? name.substr(eq + 1) : "";
  name = name.substr(0, eq);
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    // Reached only when no help flag is defined; a defined one is set like any other. The test
    // stands before the whitelist, so help works even if unknown flags are ignored.
    if (name == "help") throw HelpRequested();
    if (ParseErrorsWhitelist.UnknownFlags) {
      return has_value ? args : StripUnknownFlagValue(std::move(args));
    }
    throw base::Error(base::Sprintf("unknown flag: --%s", name));
  }
  if (!has_value) {
    // The order matters: a flag with NoOptDefVal does not look at the next word. Others take it
    // whatever it is, so --n -5 sets -5.
    if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;
    } else if (!args.empty()) {
      value = args.front();
      args.erase(args.begin());
    } else {
      throw base::Error(base::Sprintf("flag needs an argument: %s", s));
    }
  }
  SetFlag(*flag, value);
  return args;
}

std::vector<std::string> FlagSet::ParseShortArg(const std::string& s,
                                                std::vector<std::string> args) {
  std::string shorthands = s.substr(1);
  // Walks through a cluster. For -vn5, with v a bool, the first round sets v to true and leaves
  // n5; the second takes 5 as the value of n and empties the rest.
  while (!shorthands.empty()) {
    char c = shorthands[0];
    std::string rest = shorthands.substr(1);
    auto it = shorthands_.find(c);
    if (it == shorthands_.end()) {
      if (c == 'h') throw HelpRequested();
      if (ParseErrorsWhitelist.UnknownFlags) {
        if (!(shorthands.size() > 2 && shorthands[1] == '=')) {
          args = StripUnknownFlagValue(std::move(args));
        }
        return args;
      }
      throw base::Error(
          base::Sprintf("unknown shorthand flag: %s in -%s", QuoteByte(c), shorthands));
    }
    Flag& flag = *it->second;
    std::string value;
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      rest.clear();
    } else if (!flag.NoOptDefVal.empty()) {
      // The rest stays as further shorthands, which is what allows clusters such as -abc. A value
      // for such a flag needs the equals sign.
      value = flag.NoOptDefVal;
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      rest.clear();
    } else if (!args.empty()) {
      value = args.front();
      args.erase(args.begin());
    } else {
      throw base::Error(
          base::Sprintf("flag needs an argument: %s in -%s", QuoteByte(c), shorthands));
    }
    if (!flag.ShorthandDeprecated.empty()) {
      Output() << base::Sprintf("Flag shorthand -%s has been deprecated, %s\n", flag.Shorthand,
                                flag.ShorthandDeprecated);
    }
    SetFlag(flag, value);
    shorthands = rest;
  }
  return args;
}

std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t max_len = 0;
  VisitAll([&](Flag& flag) {
    if (flag.Hidden) return;
    Line line;
    if (!flag.Shorthand.empty() && flag.ShorthandDeprecated.empty()) {
      line.left = base::Sprintf("  -%s, --%s", flag.Shorthand, flag.Name);
    } else {
      line.left = base::Sprintf("      --%s", flag.Name);
    }
    auto [varname, usage] = UnquoteUsage(flag);
    if (!varname.empty()) line.left += " " + varname;
    if (!flag.NoOptDefVal.empty()) {
      const std::string type = flag.Value->Type();
      // Shows what the flag means without a value, such as [="auto"]. The usual cases, true for
      // bool and +1 for count, say nothing new and are left out.
      if (type == "string") {
        line.left += base::Sprintf("[=\"%s\"]", flag.NoOptDefVal);
      } else if ((type != "bool" || flag.NoOptDefVal != "true") &&
                 (type != "count" || flag.NoOptDefVal != "+1")) {
        line.left += base::Sprintf("[=%s]", flag.NoOptDefVal);
      }
    }
    max_len = std::max(max_len, line.left.size());
    line.usage = usage;
    if (!DefaultIsZeroValue(flag)) {
      line.usage += flag.Value->Type() == "string" ? base::Sprintf(" (default %q)", flag.DefValue)
                                                   : base::Sprintf(" (default %s)", flag.DefValue);
    }
    // MarkDeprecated also hides the flag, so this shows only if Hidden was cleared or Deprecated
    // was set without it.
    if (!flag.Deprecated.empty()) {
      line.usage += base::Sprintf(" (DEPRECATED: %s)", flag.Deprecated);
    }
    lines.push_back(std::move(line));
  });
  // Usage texts start three blanks after the longest left part; continuation lines align.
  const size_t column = max_len + 3;
  std::string out;
  for (const auto& line : lines) {
    // With a longest left part of 17 the column is 20, and a left part of 12 gets 8 blanks. The
    // difference is at least 3, as max_len covers every line.
    out += line.left + std::string(column - line.left.size(), ' ');
    out += base::ReplaceAll(line.usage, "\n", "\n" + std::string(column, ' '));
    out += '\n';
  }
  return out;
}

namespace {

// An unknown name and a wrong type both throw base::Error, so a getter does not make up a default.
// The type has to match exactly: int and int64 are different.
Flag& TypedFlag(const FlagSet& set, std::string_view name, const char* type) {
  Flag* flag = set.Lookup(name);
  if (flag == nullptr) {
    throw base::Error(base::Sprintf("flag accessed but not defined: %s", name));
  }
  if (flag->Value->Type() != type) {
    throw base::Error(
        base::Sprintf("trying to get %s value of flag of type %s", type, flag->Value->Type()));
  }
  return *flag;
}

}  // namespace

bool FlagSet::GetBool(std::string_view name) const {
  // The scalar getters other than GetString print the value and parse it again, so String() has to
  // produce what the matching parser reads.
  return base::ParseBool(TypedFlag(*this, name, "bool").Value->String());
}
std::string FlagSet::GetString(std::string_view name) const {
  return TypedFlag(*this, name, "string").Value->String();
}
int FlagSet::GetInt(std::string_view name) const {
  return static_cast<int>(ParseInt(TypedFlag(*this, name, "int").Value->String(), 32));
}
int64_t FlagSet::GetInt64(std::string_view name) const {
  return ParseInt(TypedFlag(*this, name, "int64").Value->String(), 64);
}
unsigned FlagSet::GetUint(std::string_view name) const {
  return static_cast<unsigned>(ParseUint(TypedFlag(*this, name, "uint").Value->String(), 32));
}
base::Duration FlagSet::GetDuration(std::string_view name) const {
  return base::ParseDuration(TypedFlag(*this, name, "duration").Value->String());
}
std::vector<int> FlagSet::GetIntSlice(std::string_view name) const {
  // Slices are read from their storage, without the detour over text. The return type makes this a
  // copy, so changes to it do not reach the flag.
  return *internal::IntSliceStorage(*TypedFlag(*this, name, "intSlice").Value);
}
std::vector<std::string> FlagSet::GetStringSlice(std::string_view name) const {
  return *internal::StringSliceStorage(*TypedFlag(*this, name, "stringSlice").Value);
}
std::vector<std::string> FlagSet::GetStringArray(std::string_view name) const {
  return *internal::StringArrayStorage(*TypedFlag(*this, name, "stringArray").Value);
}

}  // namespace zuvak::vipex
