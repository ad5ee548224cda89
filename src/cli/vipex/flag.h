// Command-line flags: typed flag values, flag sets with long and one-letter names, the parser
// (grouped one-letter flags, "--", "=" values, flags without a value, interspersed positional
// arguments, deprecation notices) and the formatted flag listing of help texts.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"

namespace zuvak::vipex {

// Asking for help with --help or -h where no such flag is defined, or running a command that
// cannot run: the caller shows the help instead of an error.
class HelpRequested : public base::Error {
 public:
  HelpRequested() : base::Error("vipex: help requested") {}
};

// A flag's typed value. Set throws with the parse error text of the type.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual void Set(const std::string& text) = 0;
  // "bool", "string", "int", "int64", "uint", "duration", "intSlice", "stringSlice",
  // "stringArray".
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string Name;
  std::string Shorthand;  // one ASCII letter or empty
  std::string Usage;
  std::unique_ptr<FlagValue> Value;
  std::string DefValue;     // the default as text
  bool Changed = false;     // given in a parsed argument list
  std::string NoOptDefVal;  // the value taken when the flag is given without one
  std::string Deprecated;
  bool Hidden = false;
  std::string ShorthandDeprecated;
  std::map<std::string, std::vector<std::string>> Annotations;
};

// The value name of a flag for listings (a `quoted` word of the usage, else the type's short
// name, none for booleans) and the usage without the quotes.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

class FlagSet {
 public:
  using NormalizeFunc = std::function<std::string(const FlagSet&, std::string_view)>;

  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Visits and listings in name order; off: in the order of definition.
  bool SortFlags = true;
  // Unknown flags (and the value after one) are skipped by Parse.
  struct {
    bool UnknownFlags = false;
  } ParseErrorsWhitelist;

  // Definitions. The Var forms store into *p (which receives the default at once); the others
  // keep the value themselves and return where it is stored. A shorthand is one ASCII letter.
  // Redefining a name or a shorthand is a programming error (std::logic_error).
  void BoolVarP(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  bool* BoolP(std::string name, std::string shorthand, bool def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  void StringVarP(std::string* p, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  std::string* StringP(std::string name, std::string shorthand, std::string def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  void IntVarP(int* p, std::string name, std::string shorthand, int def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  int* IntP(std::string name, std::string shorthand, int def, std::string usage);
  int* Int(std::string name, int def, std::string usage);
  void Int64VarP(int64_t* p, std::string name, std::string shorthand, int64_t def,
                 std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  int64_t* Int64P(std::string name, std::string shorthand, int64_t def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  void UintVarP(unsigned* p, std::string name, std::string shorthand, unsigned def,
                std::string usage);
  void UintVar(unsigned* p, std::string name, unsigned def, std::string usage);
  unsigned* UintP(std::string name, std::string shorthand, unsigned def, std::string usage);
  unsigned* Uint(std::string name, unsigned def, std::string usage);
  void DurationVarP(base::Duration* p, std::string name, std::string shorthand, base::Duration def,
                    std::string usage);
  void DurationVar(base::Duration* p, std::string name, base::Duration def, std::string usage);
  base::Duration* DurationP(std::string name, std::string shorthand, base::Duration def,
                            std::string usage);
  base::Duration* Duration(std::string name, base::Duration def, std::string usage);
  // Comma-separated integers; each occurrence adds to the list.
  void IntSliceVarP(std::vector<int>* p, std::string name, std::string shorthand,
                    std::vector<int> def, std::string usage);
  void IntSliceVar(std::vector<int>* p, std::string name, std::vector<int> def, std::string usage);
  std::vector<int>* IntSliceP(std::string name, std::string shorthand, std::vector<int> def,
                              std::string usage);
  std::vector<int>* IntSlice(std::string name, std::vector<int> def, std::string usage);
  // Texts split at commas (CSV quoting); each occurrence adds to the list.
  void StringSliceVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  void StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                      std::string usage);
  std::vector<std::string>* StringSliceP(std::string name, std::string shorthand,
                                         std::vector<std::string> def, std::string usage);
  std::vector<std::string>* StringSlice(std::string name, std::vector<std::string> def,
                                        std::string usage);
  // One element per occurrence, commas kept.
  void StringArrayVarP(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  void StringArrayVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                      std::string usage);
  std::vector<std::string>* StringArrayP(std::string name, std::string shorthand,
                                         std::vector<std::string> def, std::string usage);
  std::vector<std::string>* StringArray(std::string name, std::vector<std::string> def,
                                        std::string usage);
  // A flag of any value type.
  Flag& VarP(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand,
             std::string usage);

  // Adds a flag, which may be shared with other sets (changes show in all of them).
  void AddFlag(std::shared_ptr<Flag> flag);
  // Adds every flag of `other` whose name is not present yet.
  void AddFlagSet(const FlagSet& other);

  // By (normalised) name; nullptr when absent.
  Flag* Lookup(std::string_view name) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  // By one-letter shorthand; nullptr when absent. A longer text is a programming error.
  Flag* ShorthandLookup(std::string_view shorthand) const;

  // All flags, in name order when SortFlags is on, else in order of definition.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  // Only the changed ones, in the same order.
  void Visit(const std::function<void(Flag&)>& fn) const;
  bool HasFlags() const { return !formal_.empty(); }
  // At least one flag that is not hidden.
  bool HasAvailableFlags() const;

  // Sets a flag's value as the parser does (marks it changed, writes a deprecation notice).
  // Throws "no such flag -<name>" or "invalid argument ..." errors.
  void Set(std::string_view name, std::string_view value);
  bool Changed(std::string_view name) const;
  // Throws "no such flag -<name>".
  void SetAnnotation(std::string_view name, const std::string& key,
                     std::vector<std::string> values);
  // Each throws "flag \"<name>\" does not exist"; an empty message is refused as well.
  void MarkHidden(std::string_view name);
  void MarkDeprecated(std::string_view name, std::string message);
  void MarkShorthandDeprecated(std::string_view name, std::string message);

  void SetNormalizeFunc(NormalizeFunc fn);
  const NormalizeFunc& GetNormalizeFunc() const { return normalize_; }
  std::string NormalizeFlagName(std::string_view name) const;

  // Flags may follow positional arguments (the default).
  void SetInterspersed(bool on) { interspersed_ = on; }
  bool GetInterspersed() const { return interspersed_; }
  // Where deprecation notices go; standard error when unset.
  void SetOutput(std::ostream* out) { output_ = out; }
  // The stream, made by `fn` when first written to; in place of SetOutput's.
  void SetOutputFunc(std::function<std::ostream&()> fn) { output_func_ = std::move(fn); }
  std::ostream& Output() const;

  // Parses an argument list. Throws the parser's error (texts as Go's flag parser writes
  // them), or HelpRequested for an undefined --help or -h.
  void Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The positional arguments left by the last parse.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // How many positional arguments stood before "--" in the last parse, -1 without "--".
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // The listing of help texts: one line per flag that is not hidden.
  std::string FlagUsages() const;

  // Typed reads. Throw "flag accessed but not defined: <name>" or
  // "trying to get <type> value of flag of type <type>".
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  int GetInt(std::string_view name) const;
  int64_t GetInt64(std::string_view name) const;
  unsigned GetUint(std::string_view name) const;
  base::Duration GetDuration(std::string_view name) const;
  std::vector<int> GetIntSlice(std::string_view name) const;
  std::vector<std::string> GetStringSlice(std::string_view name) const;
  std::vector<std::string> GetStringArray(std::string_view name) const;

 private:
  std::vector<std::string> ParseLongArg(const std::string& s, std::vector<std::string> args);
  std::vector<std::string> ParseShortArg(const std::string& s, std::vector<std::string> args);
  void SetFlag(Flag& flag, const std::string& value);
  std::vector<Flag*> Ordered() const;

  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> formal_;
  std::vector<std::shared_ptr<Flag>> ordered_;
  std::map<char, Flag*> shorthands_;
  NormalizeFunc normalize_;
  bool interspersed_ = true;
  bool parsed_ = false;
  std::ostream* output_ = nullptr;
  std::function<std::ostream&()> output_func_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
};

}  // namespace zuvak::vipex
