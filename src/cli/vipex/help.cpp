// Help, usage and version texts: the layouts, what they may read of a command, the default help
// and version flags and the default help command.
#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"
#include "core/tmpl/template.h"

namespace zuvak::vipex {

// The usual path never renders this text: UsageFunc() asks UsageTwin() first, and with no template
// set up to the root that yields a default UsageLayout, which WriteUsage() writes in code. A
// change here must be repeated in WriteUsage(), or UsageTemplate() will describe one layout and
// Usage() print another.
const char* const kDefaultUsageTemplate =
    R"(Usage:{{if .Runnable}}
  {{.UseLine}}{{end}}{{if .HasAvailableSubCommands}}
  {{.CommandPath}} [command]{{end}}{{if gt (len .Aliases) 0}}

Aliases:
  {{.NameAndAliases}}{{end}}{{if .HasExample}}

Examples:
{{.Example}}{{end}}{{if .HasAvailableSubCommands}}{{$cmds := .Commands}}

Available Commands:{{range $cmds}}{{if (and (eq .Group "") (or .IsAvailableCommand (eq .Name "help")))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{range $group := .Groups}}

{{.Title}}{{range $cmds}}{{if (and (eq .Group $group.Group) (or .IsAvailableCommand (eq .Name "help")))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{end}}{{end}}{{if .HasAvailableLocalFlags}}

Flags:
{{.LocalFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasAvailableInheritedFlags}}

Global Flags:
{{.InheritedFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasHelpSubCommands}}

Additional help topics:{{range .Commands}}{{if .IsAdditionalHelpTopicCommand}}
  {{rpad .CommandPath .CommandPathPadding}} {{.Short}}{{end}}{{end}}{{end}}{{if .HasAvailableSubCommands}}

Use "{{.CommandPath}} [command] --help" for more information about a command.{{end}}
)";

// HelpFunc() compares the template in force with this text. While they are equal, WriteHelp()
// writes the help and the engine is not used, so both must keep the same layout.
const char* const kDefaultHelpTemplate =
    R"({{with (or .Long .Short)}}{{. | trimTrailingWhitespaces}}

{{end}}{{if or .Runnable .HasSubCommands}}{{.UsageString}}{{end}})";

// WriteVersion() writes the same line in code. An empty name drops its trailing space too.
const char* const kDefaultVersionTemplate =
    R"({{with .Name}}{{printf "%s " .}}{{end}}{{printf "version %s" .Version}}
)";

namespace {

// Least column widths; the padding methods below widen them when the parent has recorded a longer
// entry.
constexpr int kMinUsagePadding = 25;
constexpr int kMinCommandPathPadding = 11;
constexpr int kMinNamePadding = 11;

using tmpl::Value;

// Drops whole code points from the end, not bytes, so a space encoded in several bytes is never
// cut in half. A text of nothing but spaces becomes empty.
std::string TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    size_t width = 0;
    char32_t r = base::utf8::DecodeLastRune(s, &width);
    if (!base::IsSpace(r)) break;
    s.remove_suffix(width);
  }
  return std::string(s);
}

// The integer `gt` compares: lengths of lists and maps, texts parsed as decimal (0 on failure).
int64_t GtOperand(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kList:
      return static_cast<int64_t>(v.AsList().size());
    case Value::Kind::kMap:
      return static_cast<int64_t>(v.AsMap().size());
    case Value::Kind::kString:
      // Atoi reports a bad number by throwing; catching it here keeps a layout such as `gt .Name
      // 0` from failing on text that is no number.
      try {
        return base::Atoi(v.AsString());
      } catch (const std::exception&) {
        return 0;
      }
    // Any other kind counts as 0, so even a true boolean is not greater than 0.
    default:
      return 0;
  }
}

// The template's rpad, also for the layouts written in code.
std::string Pad(const std::string& s, int64_t width) {
  // The width goes into the format itself: "serve" at width 11 uses "%-11s" and gets six spaces
  // after it. Text longer than the width is not cut.
  return base::Sprintf("%-" + std::to_string(width) + "s", s);
}

// Each function checks its argument count before it touches `a`, because indexing a span past its
// end is undefined behaviour.
tmpl::FuncMap MakeTemplateFunctions() {
  tmpl::FuncMap m;
  m["trim"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("trim", a, 1);
    return base::TrimSpace(a[0].AsString());
  };
  m["trimRightSpace"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("trimRightSpace", a, 1);
    return TrimRightSpace(a[0].AsString());
  };
  m["trimTrailingWhitespaces"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("trimTrailingWhitespaces", a, 1);
    return TrimRightSpace(a[0].AsString());
  };
  m["appendIfNotPresent"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("appendIfNotPresent", a, 2);
    const std::string& s = a[0].AsString();
    const std::string& add = a[1].AsString();
    // This is a substring test, not a word test: adding "flag" to "x [flags]" changes nothing,
    // since the text already contains it.
    return base::Contains(s, add) ? s : s + " " + add;
  };
  m["rpad"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("rpad", a, 2);
    return Pad(a[0].AsString(), a[1].AsInt());
  };
  m["gt"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("gt", a, 2);
    return GtOperand(a[0]) > GtOperand(a[1]);
  };
  m["eq"] = [](std::span<const Value> a) -> Value {
    tmpl::CheckArgCount("eq", a, 2);
    // The kind of the first argument picks the rule. A list or map there throws, an integer
    // accepts only another integer, and a string compared with another kind is simply unequal. The
    // remaining kinds are unequal even to themselves, so a layout should test a boolean directly
    // and not through `eq`.
    switch (a[0].kind()) {
      case Value::Kind::kList:
      case Value::Kind::kMap:
        throw std::logic_error("Eq called on unsupported type");
      case Value::Kind::kInt:
        if (a[1].kind() != Value::Kind::kInt) {
          throw std::logic_error("Eq called with an integer and a " + a[1].TypeName());
        }
        return a[0].AsInt() == a[1].AsInt();
      case Value::Kind::kString:
        return a[1].kind() == Value::Kind::kString && a[0].AsString() == a[1].AsString();
      default:
        return false;
    }
  };
  return m;
}

// Lets a layout read a flag set. It only borrows the pointer, so the set must outlive each value
// made from it.
class FlagSetObject : public tmpl::Object {
 public:
  explicit FlagSetObject(FlagSet* set) : set_(set) {}
  std::optional<Value> Member(std::string_view name, std::span<const Value> args) const override {
    if (name == "FlagUsages") {
      tmpl::CheckArgCount(name, args, 0);
      return Value(set_->FlagUsages());
    }
    if (name == "HasFlags") {
      tmpl::CheckArgCount(name, args, 0);
      return Value(set_->HasFlags());
    }
    if (name == "HasAvailableFlags") {
      tmpl::CheckArgCount(name, args, 0);
      return Value(set_->HasAvailableFlags());
    }
    // An empty result means that there is no such member, as distinct from a member whose value is
    // empty.
    return std::nullopt;
  }
  std::string TypeName() const override { return "*vipex.FlagSet"; }

 private:
  FlagSet* set_;
};

// Declared ahead because the member table of CommandObject wraps children and parents through it,
// while its body needs the complete class.
Value CommandValue(Command* cmd);

// What a layout may read of a command.
class CommandObject : public tmpl::Object {
 public:
  // The command is borrowed and must outlive the rendering.
  explicit CommandObject(Command* cmd) : cmd_(cmd) {}

  std::optional<Value> Member(std::string_view name, std::span<const Value> args) const override {
    using Getter = Value (*)(Command&);
    // Built once, on the first lookup. The keys are views of string literals, so they stay valid,
    // and the lambdas capture nothing, which lets them convert to plain function pointers. The
    // command therefore arrives as an argument, and one table serves all commands.
    static const std::map<std::string_view, Getter> kMembers = {
        {"Runnable", [](Command& c) -> Value { return c.Runnable(); }},
        {"UseLine", [](Command& c) -> Value { return c.UseLine(); }},
        {"CommandPath", [](Command& c) -> Value { return c.CommandPath(); }},
        {"Name", [](Command& c) -> Value { return c.Name(); }},
        {"Use", [](Command& c) -> Value { return c.Use; }},
        {"Short", [](Command& c) -> Value { return c.Short; }},
        {"Long", [](Command& c) -> Value { return c.Long; }},
        {"Example", [](Command& c) -> Value { return c.Example; }},
        {"Aliases", [](Command& c) -> Value { return Value(c.Aliases); }},
        {"Version", [](Command& c) -> Value { return c.Version; }},
        {"Group", [](Command& c) -> Value { return c.Group; }},
        {"SupportFrom", [](Command& c) -> Value { return c.SupportFrom; }},
        {"Deprecated", [](Command& c) -> Value { return c.Deprecated; }},
        {"Hidden", [](Command& c) -> Value { return c.Hidden; }},
        {"NameAndAliases", [](Command& c) -> Value { return c.NameAndAliases(); }},
        {"HasExample", [](Command& c) -> Value { return c.HasExample(); }},
        {"HasSupportFrom", [](Command& c) -> Value { return c.HasSupportFrom(); }},
        {"HasSubCommands", [](Command& c) -> Value { return c.HasSubCommands(); }},
        {"HasAvailableSubCommands",
         [](Command& c) -> Value { return c.HasAvailableSubCommands(); }},
        {"IsAvailableCommand", [](Command& c) -> Value { return c.IsAvailableCommand(); }},
        {"IsAdditionalHelpTopicCommand",
         [](Command& c) -> Value { return c.IsAdditionalHelpTopicCommand(); }},
        {"HasHelpSubCommands", [](Command& c) -> Value { return c.HasHelpSubCommands(); }},
        {"Commands",
         [](Command& c) -> Value {
           tmpl::List list;
           // Each child is wrapped as a CommandObject of its own, so a layout can read the same
           // members of it as of the command itself.
           for (Command* child : c.Commands()) list.push_back(CommandValue(child));
           return list;
         }},
        {"Groups",
         [](Command& c) -> Value {
           tmpl::List list;
           for (const auto& g : c.Groups()) {
             // A group becomes a map with the keys "Group" and "Title"; the default usage layout
             // reads $group.Group and .Title by these names.
             list.push_back(tmpl::Map{{"Group", g.Group}, {"Title", g.Title}});
           }
           return list;
         }},
        {"NamePadding", [](Command& c) -> Value { return c.NamePadding(); }},
        {"CommandPathPadding", [](Command& c) -> Value { return c.CommandPathPadding(); }},
        {"UsagePadding", [](Command& c) -> Value { return c.UsagePadding(); }},
        {"HasAvailableFlags", [](Command& c) -> Value { return c.HasAvailableFlags(); }},
        {"HasAvailableLocalFlags", [](Command& c) -> Value { return c.HasAvailableLocalFlags(); }},
        {"HasAvailableInheritedFlags",
         [](Command& c) -> Value { return c.HasAvailableInheritedFlags(); }},
        {"HasAvailablePersistentFlags",
         [](Command& c) -> Value { return c.HasAvailablePersistentFlags(); }},
        {"LocalFlags",
         [](Command& c) -> Value {
           // The object keeps the address of the set that LocalFlags() returns and makes no copy
           // of the flags.
           return std::shared_ptr<const tmpl::Object>(
               std::make_shared<FlagSetObject>(&c.LocalFlags()));
         }},
        {"InheritedFlags",
         [](Command& c) -> Value {
           return std::shared_ptr<const tmpl::Object>(
               std::make_shared<FlagSetObject>(&c.InheritedFlags()));
         }},
        {"UsageString", [](Command& c) -> Value { return c.UsageString(); }},
        {"Parent",
         [](Command& c) -> Value { return c.HasParent() ? CommandValue(c.Parent()) : Value(); }},
        {"HasParent", [](Command& c) -> Value { return c.HasParent(); }},
    };
    auto it = kMembers.find(name);
    if (it == kMembers.end()) return std::nullopt;
    // No getter takes arguments, so this single check covers the whole table. An unknown name has
    // already returned above, whatever arguments came with it.
    tmpl::CheckArgCount(name, args, 0);
    return it->second(*cmd_);
  }
  std::string TypeName() const override { return "*vipex.Command"; }
  std::string String() const override { return cmd_->CommandPath(); }

 private:
  Command* cmd_;
};

// The value owns the small wrapper object, not the command behind it.
Value CommandValue(Command* cmd) {
  return std::shared_ptr<const tmpl::Object>(std::make_shared<CommandObject>(cmd));
}

}  // namespace

const tmpl::FuncMap& TemplateFunctions() {
  // Built at the first call and kept until the program ends, so callers may hold the reference.
  static const tmpl::FuncMap kFuncs = MakeTemplateFunctions();
  return kFuncs;
}

// The layout is parsed again at each call. Execute() stays outside the try block, so only parse
// errors turn into std::logic_error, which the default usage and help functions pass on without
// printing.
void RenderTemplate(std::ostream& out, std::string_view layout, Command& cmd) {
  tmpl::Template t("top");
  t.Funcs(TemplateFunctions());
  try {
    t.Parse(layout);
  } catch (const tmpl::Error& e) {
    throw std::logic_error(e.what());
  }
  t.Execute(out, CommandValue(&cmd));
}

void WriteUsage(std::ostream& out, Command& c, const UsageLayout& layout) {
  // The text is gathered in `s` and written once at the end, so an exception on the way leaves no
  // half-written usage on `out`. Sections bring their own leading line breaks, so one that is
  // skipped leaves no gap.
  std::string s = "Usage:";
  if (c.Runnable()) s += "\n  " + c.UseLine();
  const bool subs = c.HasAvailableSubCommands();
  if (layout.command_line && subs) s += "\n  " + c.CommandPath() + " [command]";
  if (!c.Aliases.empty()) s += "\n\nAliases:\n  " + c.NameAndAliases();
  if (!layout.examples_last && c.HasExample()) s += "\n\nExamples:\n" + c.Example;
  if (subs) {
    const std::vector<Command*> cmds = c.Commands();
    // Lists the children of one group. The help command is let in by name because
    // IsAvailableCommand() refuses it. With a padding of 11, "serve" is indented by two, filled up
    // to 11 and followed by one space, so the descriptions start after 14 characters.
    auto list = [&](const std::string& group) {
      for (Command* k : cmds) {
        if (k->Group == group && (k->IsAvailableCommand() || k->Name() == "help")) {
          s += "\n  " + Pad(k->Name(), k->NamePadding()) + " " + k->Short;
        }
      }
    };
    s += "\n\nAvailable Commands:";
    // Children without a group come first, then each group in the order of Groups(). A child whose
    // group is not among them appears in neither list.
    list("");
    for (const Group& g : c.Groups()) {
      s += "\n\n" + g.Title;
      list(g.Group);
    }
  }
  // Each of these sets is assembled anew from the command's and its ancestors' flags when asked.
  if (FlagSet& local = c.LocalFlags(); local.HasAvailableFlags()) {
    // Trimming the end of the flag text leaves exactly one blank line before the next section,
    // however the flag text ends.
    s += "\n\nFlags:\n" + TrimRightSpace(local.FlagUsages());
  }
  if (FlagSet& inherited = c.InheritedFlags(); inherited.HasAvailableFlags()) {
    s += "\n\nGlobal Flags:\n" + TrimRightSpace(inherited.FlagUsages());
  }
  if (c.HasHelpSubCommands()) {
    s += "\n\nAdditional help topics:";
    for (Command* k : c.Commands()) {
      if (k->IsAdditionalHelpTopicCommand()) {
        s += "\n  " + Pad(k->CommandPath(), k->CommandPathPadding()) + " " + k->Short;
      }
    }
  }
  // The other half of the choice made above: the examples go here instead of before the command
  // list, and only this layout prints the support line.
  if (layout.examples_last) {
    if (c.HasExample()) s += "\n\nExamples:\n" + c.Example;
    if (c.HasSupportFrom()) s += "\n\nSupport from: v" + c.SupportFrom;
  }
  if (subs) {
    s += "\n\nUse \"" + c.CommandPath() +
         " [command] --help\" for more information about a command.";
  }
  s += "\n";
  out << s;
}

void WriteVersion(std::ostream& out, Command& c) {
  // A command named "app" with version "1.2" gives "app version 1.2"; without a name the line
  // starts at "version".
  const std::string name = c.Name();
  out << (name.empty() ? "" : name + " ") << "version " << c.Version << "\n";
}

void WriteHelp(std::ostream& out, Command& c) {
  // The short text stands in only when the long one is empty; with both empty, the help starts
  // directly with the usage.
  const std::string& text = c.Long.empty() ? c.Short : c.Long;
  if (!text.empty()) out << TrimRightSpace(text) << "\n\n";
  // Going through UsageString() and not WriteUsage() keeps a custom usage function or template in
  // force inside the help. That call swaps the command's streams for a while, but `out` is a
  // reference taken earlier and still points to the real target.
  if (c.Runnable() || c.HasSubCommands()) out << c.UsageString();
}

// The nearest function set on the way up to the root wins. The default takes the command as a
// parameter, so although the root hands it out, it describes the command it is called with.
UsageFunction Command::UsageFunc() {
  if (usage_func_) return usage_func_;
  if (HasParent()) return parent_->UsageFunc();
  return [](Command& c) {
    c.MergePersistentFlags();
    try {
      // A template with a twin is written in code; only one without a twin reaches the engine.
      if (std::optional<UsageLayout> twin = c.UsageTwin()) {
        WriteUsage(c.OutOrStderr(), c, *twin);
        return;
      }
      RenderTemplate(c.OutOrStderr(), c.UsageTemplate(), c);
    } catch (const std::logic_error&) {
      // This handler must stand before the one for std::exception, its base class, or programming
      // errors would be printed as if they were ordinary failures.
      throw;
    } catch (const std::exception& e) {
      c.PrintErrln(e.what());
      // The error is printed and also passed on, so that UsageString() and other callers learn of
      // it.
      throw;
    }
  };
}

// Searches upwards in the same way as UsageFunc(), but the default writes to the output stream and
// not to the error stream.
HelpFunction Command::HelpFunc() {
  if (help_func_) return help_func_;
  if (HasParent()) return parent_->HelpFunc();
  return [](Command& c, const std::vector<std::string>&) {
    c.MergePersistentFlags();
    try {
      if (c.HelpTemplate() == kDefaultHelpTemplate) {
        WriteHelp(c.OutOrStdout(), c);
        return;
      }
      RenderTemplate(c.OutOrStdout(), c.HelpTemplate(), c);
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      // Unlike in the usage function, the error ends here: it is printed, and Help() returns
      // normally.
      c.PrintErrln(e.what());
    }
  };
}

FlagErrorFunction Command::FlagErrorFunc() {
  if (flag_error_func_) return flag_error_func_;
  if (HasParent()) return parent_->FlagErrorFunc();
  // The default hands the error back unchanged.
  return [](Command&, std::exception_ptr err) { return err; };
}

std::string Command::UsageTemplate() const {
  // Empty means "not set", so a command cannot use an empty template to hide that of its parent.
  if (!usage_template_.empty()) return usage_template_;
  if (parent_ != nullptr) return parent_->UsageTemplate();
  return kDefaultUsageTemplate;
}

// Must climb exactly as UsageTemplate() does, so that the twin belongs to the template in force. A
// command with a template but no twin returns nothing here and does not go on to its parent, whose
// twin would describe another layout.
std::optional<UsageLayout> Command::UsageTwin() const {
  if (!usage_template_.empty()) return usage_twin_;
  if (parent_ != nullptr) return parent_->UsageTwin();
  return UsageLayout{};
}

std::string Command::HelpTemplate() const {
  if (!help_template_.empty()) return help_template_;
  if (parent_ != nullptr) return parent_->HelpTemplate();
  return kDefaultHelpTemplate;
}

std::string Command::VersionTemplate() const {
  if (!version_template_.empty()) return version_template_;
  if (parent_ != nullptr) return parent_->VersionTemplate();
  return kDefaultVersionTemplate;
}

void Command::Usage() { UsageFunc()(*this); }

void Command::Help() { HelpFunc()(*this, {}); }

std::string Command::UsageString() {
  std::ostringstream buf;
  std::ostream* saved_out = out_;
  std::ostream* saved_err = err_;
  // Both streams are redirected because the default usage writes to the error stream while a
  // custom function may use either.
  out_ = err_ = &buf;
  std::exception_ptr err;
  try {
    Usage();
  } catch (const std::logic_error&) {
    // The streams are put back on every way out; otherwise they would point to `buf` after it is
    // gone.
    out_ = saved_out;
    err_ = saved_err;
    throw;
  } catch (...) {
    err = std::current_exception();
  }
  out_ = saved_out;
  err_ = saved_err;
  // Runs only after the streams are back, so that a report of the error cannot end up in the
  // discarded buffer. On success `err` is null.
  CheckErr(err);
  return buf.str();
}

int Command::UsagePadding() const {
  if (parent_ == nullptr) return kMinUsagePadding;
  // The width comes from the parent, so siblings share one column. A root has no siblings and
  // keeps the minimum.
  return std::max(kMinUsagePadding, static_cast<int>(parent_->commands_max_use_len_));
}

int Command::CommandPathPadding() const {
  if (parent_ == nullptr) return kMinCommandPathPadding;
  return std::max(kMinCommandPathPadding,
                  static_cast<int>(parent_->commands_max_command_path_len_));
}

int Command::NamePadding() const {
  if (parent_ == nullptr) return kMinNamePadding;
  // A recorded maximum of 15 gives 15, while 6 gives the minimum of 11.
  return std::max(kMinNamePadding, static_cast<int>(parent_->commands_max_name_len_));
}

// Under a parent with the path "app db", a Use of "dump FILE" gives "app db dump FILE", plus "
// [flags]" if the command has available flags and the line does not mention them already.
std::string Command::UseLine() {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + Use : Use;
  if (DisableFlagsInUseLine) return line;
  if (HasAvailableFlags() && !base::Contains(line, "[flags]")) line += " [flags]";
  return line;
}

bool Command::IsAvailableCommand() const {
  if (!Deprecated.empty() || Hidden) return false;
  // If the help command counted, a parent with no other usable child would claim to have available
  // subcommands.
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  // A command that cannot run itself is still available when something usable lies below it; the
  // two methods call each other down the tree.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden) return false;
  if (PromisesRunnableChild()) return false;  // that child is no help topic
  EnsureCommands();
  // With no children this is true, so a visible command that neither runs nor has children is a
  // help topic. One child that is no topic rules the parent out.
  return std::all_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAdditionalHelpTopicCommand(); });
}

bool Command::HasHelpSubCommands() const {
  EnsureCommands();
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAdditionalHelpTopicCommand(); });
}

bool Command::HasAvailableSubCommands() const {
  // Answers before EnsureCommands() is needed.
  if (PromisesRunnableChild()) return true;
  EnsureCommands();
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

void Command::InitDefaultHelpFlag() {
  // Merging comes before the lookup, so that a help flag among the persistent flags is found and
  // not defined again. A second call finds the flag and does nothing.
  MergePersistentFlags();
  if (Flags().Lookup("help") != nullptr) return;
  std::string name = Name();
  Flags().BoolP("help", "h", false, "help for " + (name.empty() ? "this command" : name));
}

void Command::InitDefaultVersionFlag() {
  if (Version.empty()) return;
  MergePersistentFlags();
  if (Flags().Lookup("version") != nullptr) return;
  std::string name = Name();
  std::string usage = "version for " + (name.empty() ? "this command" : name);
  // A flag that already uses -v keeps it; the version flag then has only its long form.
  if (Flags().ShorthandLookup("v") == nullptr) {
    Flags().BoolP("version", "v", false, usage);
  } else {
    Flags().Bool("version", false, usage);
  }
}

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  // The command is created once. Later calls skip this block and only move it to the end of the
  // list.
  if (help_command_ == nullptr) {
    auto help = std::make_unique<Command>();
    help->Use = "help [command]";
    help->Short = "Help about any command";
    help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
                 " help [path to command] for full details.";
    help->Group = help_command_group_;
    help->ValidArgsFunction = [](Command& c, const std::vector<std::string>& args,
                                 const std::string& to_complete) {
      Completions out;
      // Set before the lookup, so the early return on failure carries it as well.
      out.directive = kShellCompDirectiveNoFileComp;
      Command* cmd = nullptr;
      try {
        cmd = c.Root().Find(args).first;
      } catch (const std::logic_error&) {
        throw;
      } catch (const std::exception&) {
        return out;
      }
      for (Command* sub : cmd->Commands()) {
        // The help command is not "available" and has to be admitted separately. After `help db`,
        // typing "du" offers the child "dump" of db, with its short text behind a tab.
        if ((sub->IsAvailableCommand() || sub == cmd->help_command_) &&
            sub->Name().starts_with(to_complete)) {
          out.candidates.push_back(base::Sprintf("%s\t%s", sub->Name(), sub->Short));
        }
      }
      return out;
    };
    help->Run = [](Command& c, const std::vector<std::string>& args) {
      Command* cmd = nullptr;
      try {
        // The leftover arguments are dropped: if db has no child "nosuch", `help db nosuch` shows
        // the help of db. Only an error from Find() leads to the unknown-topic message.
        cmd = c.Root().Find(args).first;
      } catch (const std::logic_error&) {
        throw;
      } catch (const std::exception&) {
        cmd = nullptr;
      }
      if (cmd == nullptr) {
        c.Printf("Unknown help topic %#q\n", args);
        try {
          c.Root().Usage();
        } catch (const std::logic_error&) {
          throw;
        } catch (...) {
          CheckErr(std::current_exception());
        }
        return;
      }
      // The topic is not the command being run, so its help flag may not exist yet and would be
      // absent from the text.
      cmd->InitDefaultHelpFlag();
      cmd->Help();
    };
    // The raw pointer stays valid through the moves below, since they hand over ownership and
    // leave the object where it is.
    help_command_ = help.get();
    detached_help_command_ = std::move(help);
  }
  // Moved behind the children present now.
  std::unique_ptr<Command> help = RemoveCommand(help_command_);
  // On the first call the command is no child yet, so nothing is removed and it comes from the
  // detached holder. Later calls get it back from the removal.
  if (!help) help = std::move(detached_help_command_);
  if (help) AddCommand(std::move(help));
}

}  // namespace zuvak::vipex
