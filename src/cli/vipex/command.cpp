// The command tree, streams and execution of one command.
#include "cli/vipex/command.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/errors.h"
#include "cli/vipex/internal.h"

namespace zuvak::vipex {

// Keeps a tree of commands and runs the one that the argument words select. ExecuteC climbs to the
// root, adds the default commands, lets Find or Traverse pick a command and passes the words left
// over to the private Execute, which parses flags, checks arguments and runs the hooks. Children
// may be deferred, so methods that add, remove or list them call EnsureCommands first. Streams are
// resolved through parent_, so a setting on the root serves the whole tree. A std::logic_error
// passes through execution unprinted, while other errors are reported unless silenced.
bool CommandSortingEnabled = true;
bool PrefixMatchingEnabled = false;
std::vector<std::function<void()>> Initializers;
std::function<void(Command& root)> PreExecuteHook;

namespace {

// The process's arguments after the program name, from the kernel's copy of the command line.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t start = 0;
  // Each argument ends with a NUL, and empty ones are kept: "app\0\0x\0" gives "app", "" and "x".
  // After the last NUL, start equals the size and the loop ends.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // An unreadable or empty file leaves no words, and begin() + 1 below would then pass the end.
  if (words.empty()) return {};
  std::string_view program = words[0];
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  // The framework's own test binary runs without arguments.
  if (program == "vipex.test") return {};
  return {words.begin() + 1, words.end()};
}

}  // namespace

Command::Command() = default;
Command::~Command() = default;

void Command::DeferCommands(std::function<void(Command&)> add, bool runnable_child) {
  // Runs a builder that is still pending, since the assignment below would otherwise discard its
  // children.
  EnsureCommands();
  add_commands_ = std::move(add);
  deferred_runnable_child_ = runnable_child;
}

void Command::EnsureCommands() const {
  if (!add_commands_) return;
  // Building the children does not change what the command is, only when it is done.
  auto* self = const_cast<Command*>(this);
  // The member is emptied before the builder is called, because the builder's own AddCommand calls
  // come back into EnsureCommands and would otherwise start it again without end.
  std::exchange(self->add_commands_, nullptr)(*self);
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  EnsureCommands();
  if (child.get() == this) {
    // Not destroyed here: the caller still runs on it.
    static_cast<void>(child.release());
    throw std::logic_error("Command can't be a child of itself");
  }
  // Must come before the widths are measured: CommandPath() reads parent_, so "run" under "app"
  // counts as "app run", 7 characters.
  child->parent_ = this;
  // An id that no group has yet gets a group titled with the id itself.
  if (!child->Group.empty() && !ContainsGroup(child->Group)) {
    command_groups_.push_back({child->Group, child->Group});
  }
  commands_max_use_len_ = std::max(commands_max_use_len_, child->Use.size());
  commands_max_command_path_len_ =
      std::max(commands_max_command_path_len_, child->CommandPath().size());
  commands_max_name_len_ = std::max(commands_max_name_len_, child->Name().size());
  if (glob_norm_func_) child->SetGlobalNormalizationFunc(glob_norm_func_);
  commands_.push_back(std::move(child));
  commands_are_sorted_ = false;
  // The reference outlives later growth of the vector, which moves the owning pointers and not the
  // commands.
  return *commands_.back();
}

// Matches by address, not by name. Ownership passes to the caller, so ignoring the result destroys
// the command and its subtree.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  EnsureCommands();
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [&](const auto& c) { return c.get() == child; });
  if (it == commands_.end()) return nullptr;
  std::unique_ptr<Command> removed = std::move(*it);
  commands_.erase(it);
  removed->parent_ = nullptr;
  // A maximum can't be lowered by subtracting one child, so the widths are measured again over
  // those that remain.
  RecomputeWidths();
  return removed;
}

void Command::RecomputeWidths() {
  commands_max_use_len_ = commands_max_command_path_len_ = commands_max_name_len_ = 0;
  for (const auto& c : commands_) {
    commands_max_use_len_ = std::max(commands_max_use_len_, c->Use.size());
    commands_max_command_path_len_ =
        std::max(commands_max_command_path_len_, c->CommandPath().size());
    commands_max_name_len_ = std::max(commands_max_name_len_, c->Name().size());
  }
}

void Command::ResetCommands() {
  // A pending builder is dropped without running. Clearing commands_ then destroys the children,
  // so pointers obtained earlier from Commands() dangle.
  add_commands_ = nullptr;
  parent_ = nullptr;
  commands_.clear();
  help_command_ = nullptr;
  detached_help_command_.reset();
  parents_pers_flags_.reset();
  RecomputeWidths();
}

std::vector<Command*> Command::Commands() {
  EnsureCommands();
  if (CommandSortingEnabled && !commands_are_sorted_) {
    // Sorts the owned list in place, and the stable sort leaves children of equal name in the
    // order they were added. Turning sorting off afterwards doesn't bring the old order back.
    std::stable_sort(commands_.begin(), commands_.end(),
                     [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    commands_are_sorted_ = true;
  }
  // The result is a separate list of non-owning pointers, so adding a child while walking it
  // doesn't disturb the walk.
  std::vector<Command*> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.get());
  return out;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

void Command::VisitParents(const std::function<void(Command&)>& fn) {
  for (Command* p = parent_; p != nullptr; p = p->parent_) fn(*p);
}

void Command::AddGroup(std::vector<vipex::Group> groups) {
  command_groups_.insert(command_groups_.end(), groups.begin(), groups.end());
}

bool Command::ContainsGroup(std::string_view id) const {
  return std::any_of(command_groups_.begin(), command_groups_.end(),
                     [&](const vipex::Group& g) { return g.Group == id; });
}

// Without a space, find gives npos and the whole of Use is the name; "get [key]" gives "get".
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

bool Command::HasAlias(std::string_view word) const {
  return std::find(Aliases.begin(), Aliases.end(), word) != Aliases.end();
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : Aliases) out += ", " + a;
  return out;
}

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::CalledAs() const { return called_ ? called_as_name_ : std::string(); }

base::Context Command::Context() const { return ctx_ ? *ctx_ : base::Context::Background(); }

void Command::SetHelpCommand(std::unique_ptr<Command> cmd) {
  if (help_command_ != nullptr) {
    // The old one stays a child only if it was added; forget it either way.
    RemoveCommand(help_command_);
  }
  // The plain pointer is taken before the move empties cmd; ownership stays in
  // detached_help_command_ until the command becomes a child.
  help_command_ = cmd.get();
  detached_help_command_ = std::move(cmd);
}

void Command::SetHelpCommandGroup(std::string id) {
  if (help_command_ != nullptr) help_command_->Group = id;
  help_command_group_ = std::move(id);
}

std::ostream& Command::OutOrStdout() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

// Looks at out_, not err_: SetOut therefore redirects the Print forms too, and only the fallback
// differs from OutOrStdout.
std::ostream& Command::OutOrStderr() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cerr;
}

std::ostream& Command::ErrOrStderr() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

std::istream& Command::InOrStdin() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return std::cin;
}

void Command::Print(std::string_view text) { OutOrStderr() << text; }
void Command::Println(std::string_view text) { OutOrStderr() << text << '\n'; }
void Command::PrintErr(std::string_view text) { ErrOrStderr() << text; }
void Command::PrintErrln(std::string_view text) { ErrOrStderr() << text << '\n'; }

Command* Command::ExecuteContextC(base::Context ctx) {
  ctx_ = std::move(ctx);
  return ExecuteC();
}

Command* Command::ExecuteC() {
  if (!ctx_) ctx_ = base::Context::Background();
  // From here on `this` is the root, so its settings and streams govern lookup and error printing.
  if (HasParent()) return Root().ExecuteC();
  if (PreExecuteHook) PreExecuteHook(*this);
  // The default commands have to be in the tree before the lookup below, or their names would be
  // unknown words.
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();
  // A list given by SetArgs wins even when it is empty; the process's own arguments serve only
  // when none was set.
  std::vector<std::string> args = args_ ? *args_ : ProcessArgs();
  InitCompleteCmd(args);

  Command* cmd = nullptr;
  std::vector<std::string> flags;
  try {
    std::tie(cmd, flags) = TraverseChildren ? Traverse(args) : Find(args);
  } catch (const std::logic_error&) {
    throw;
  } catch (...) {
    // Lookup errors are the root's: only it refuses unknown words.
    if (!SilenceErrors) {
      PrintErrln("Error: " + base::ErrorText(std::current_exception()));
      PrintErrf("Run '%v --help' for usage.\n", CommandPath());
    }
    throw;
  }
  cmd->called_ = true;
  if (cmd->called_as_name_.empty()) cmd->called_as_name_ = cmd->Name();
  // A context the command already holds is kept; otherwise it takes the root's.
  if (!cmd->ctx_) cmd->ctx_ = ctx_;

  try {
    if (!cmd->Execute(flags)) {
      // The help function gets the full argument list, not just the words left for the command,
      // and the normal return makes help a success.
      cmd->HelpFunc()(*cmd, args);
      return cmd;
    }
  } catch (const std::logic_error&) {
    throw;
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    // Help can also arrive as an exception; testing for it first keeps it from being printed as an
    // error.
    if (base::FindInChain<HelpRequested>(err) != nullptr) {
      cmd->HelpFunc()(*cmd, args);
      return cmd;
    }
    // Silencing on either the command or the root is enough. The error goes to the error stream,
    // the usage text to the one Println uses.
    if (!cmd->SilenceErrors && !SilenceErrors) PrintErrln("Error: " + base::ErrorText(err));
    if (!cmd->SilenceUsage && !SilenceUsage) Println(cmd->UsageString());
    throw;
  }
  return cmd;
}

// The steps run strictly in order and a throw ends them at once, so a failing Run skips both kinds
// of post-run hook.
bool Command::Execute(const std::vector<std::string>& args) {
  if (!Deprecated.empty()) Printf("Command %q is deprecated, %s\n", Name(), Deprecated);
  // The default flags must exist before parsing, so that the parser knows them and the lookups
  // below find them.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();

  try {
    ParseFlags(args);
  } catch (const std::logic_error&) {
    throw;
  } catch (...) {
    if (auto mapped = FlagErrorFunc()(*this, std::current_exception())) {
      std::rethrow_exception(mapped);
    }
  }

  bool help = false;
  try {
    help = Flags().GetBool("help");
  } catch (const base::Error&) {
    Println("\"help\" flag declared as non-bool. Please correct your code");
    throw;
  }
  // Help is settled before the argument and required-flag checks, so it works on an otherwise
  // incomplete command line.
  if (help) return false;

  if (!Version.empty()) {
    bool version = false;
    try {
      version = Flags().GetBool("version");
    } catch (const base::Error&) {
      Println("\"version\" flag declared as non-bool. Please correct your code");
      throw;
    }
    if (version) {
      try {
        // The default template is written directly, without going through RenderTemplate.
        if (VersionTemplate() == kDefaultVersionTemplate) {
          WriteVersion(OutOrStdout(), *this);
          return true;
        }
        RenderTemplate(OutOrStdout(), VersionTemplate(), *this);
      } catch (const std::logic_error&) {
        throw;
      } catch (const std::exception& e) {
        Println(e.what());
        throw;
      }
      return true;
    }
  }

  // Comes before the initializers, so a command that only groups others shows its help without
  // running them.
  if (!Runnable()) return false;

  for (const auto& init : Initializers) init();

  // With flag parsing disabled the hooks see every word as typed, dashes included; otherwise only
  // what parsing left over.
  const std::vector<std::string> positional = DisableFlagParsing ? args : Flags().Args();
  ValidateArgs(positional);

  // The walk starts at the command itself and stops at the first level with a hook: if both "app"
  // and "db" have one, "app db dump" runs only that of "db". A plain hook on a nearer level beats
  // an E form further up. The hook receives the command being run, not the one that defines it.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->PersistentPreRunE) {
      p->PersistentPreRunE(*this, positional);
      break;
    }
    if (p->PersistentPreRun) {
      p->PersistentPreRun(*this, positional);
      break;
    }
  }
  if (PreRunE) {
    PreRunE(*this, positional);
  } else if (PreRun) {
    PreRun(*this, positional);
  }

  // Checked after the pre-run hooks, so these may still set flags, but they have already run when
  // a check fails here.
  ValidateRequiredFlags();
  ValidateFlagGroups();

  if (RunE) {
    RunE(*this, positional);
  } else {
    // Runnable() held above, so Run is set whenever RunE is not.
    Run(*this, positional);
  }
  if (PostRunE) {
    PostRunE(*this, positional);
  } else if (PostRun) {
    PostRun(*this, positional);
  }
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->PersistentPostRunE) {
      p->PersistentPostRunE(*this, positional);
      break;
    }
    if (p->PersistentPostRun) {
      p->PersistentPostRun(*this, positional);
      break;
    }
  }
  return true;
}

void Command::ValidateArgs(const std::vector<std::string>& args) {
  if (Args) Args(*this, args);
}

void NoArgs(Command& cmd, const std::vector<std::string>& args) {
  if (!args.empty()) {
    // Names just the first extra word: for "app run x y" the error is about "x".
    throw base::Error(base::Sprintf("unknown command %q for %q", args[0], cmd.CommandPath()));
  }
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    // MinimumNArgs(2) given one argument compares 1 < 2 and throws. n must not be negative: the
    // cast turns -1 into the largest size_t, which no list reaches.
    if (args.size() < static_cast<size_t>(n)) {
      throw base::Error(
          base::Sprintf("requires at least %d arg(s), only received %d", n, args.size()));
    }
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    if (args.size() != static_cast<size_t>(n)) {
      throw base::Error(base::Sprintf("accepts %d arg(s), received %d", n, args.size()));
    }
  };
}

// A null pointer means success and returns. Otherwise std::exit ends the process without
// unwinding, so destructors of the callers' local objects don't run.
void CheckErr(const std::exception_ptr& err) {
  if (!err) return;
  std::cerr << "Error: " << base::ErrorText(err) << '\n';
  std::exit(1);
}

void WriteStringAndCheck(std::ostream& out, std::string_view text) {
  out << text;
  // The test reads the stream's state, so a stream that had failed before this call ends the
  // process too.
  if (!out) CheckErr(std::make_exception_ptr(base::Error("write error")));
}

}  // namespace zuvak::vipex
