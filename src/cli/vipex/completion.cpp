// The shell-completion protocol (the hidden __complete command), the registry of flag-value
// completion functions, the debug channel and the completion command with one subcommand per
// shell.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "base/format.h"
#include "base/strings.h"
#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"

namespace zuvak::vipex {

namespace {

// The leading underscore of both names matters: InitCompleteCmd() skips its work when no argument
// starts with one.
constexpr const char* kShellCompRequestCmd = "__complete";
// An alias of the same command; called by this name, it leaves the descriptions out of the answer.
constexpr const char* kShellCompNoDescRequestCmd = "__completeNoDesc";

// Flag -> its value-completion function. The flag is kept alive so its address stays unique.
struct Registry {
  // Lookups take it shared, registration takes it exclusively.
  std::shared_mutex mu;
  std::map<const Flag*, std::pair<std::shared_ptr<Flag>, CompletionFunc>> funcs;
};

// One registry for the whole process, built on first use, so registrations made during static
// initialization work too.
Registry& FlagCompletions() {
  static Registry registry;
  return registry;
}

// A flag the command does not know, met while completing.
class FlagCompError : public base::Error {
 public:
  // A type of its own, so that GetCompletions() can tell this error from others and ignore it once
  // flags have ended.
  FlagCompError(const std::string& sub_command, const std::string& flag_name)
      : base::Error("Subcommand '" + sub_command + "' does not support flag '" + flag_name + "'") {}
};

// True for "-p" and "--port", false for a lone "-" and for "--", which ends the flags.
bool IsFlagArg(std::string_view arg) {
  return (arg.size() >= 3 && arg.substr(0, 2) == "--") ||
         (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// Takes the name without dashes. A single character is looked up as a shorthand only, then
// translated: "v" becomes "verbose", which Flag() finds in any of the sets.
Flag* FindFlag(Command& cmd, std::string name) {
  if (name.size() == 1) {
    // A shorthand: its long name, from the command's own flags or the inherited ones.
    Flag* f = cmd.Flags().ShorthandLookup(name);
    if (f == nullptr) f = cmd.InheritedFlags().ShorthandLookup(name);
    if (f == nullptr) return nullptr;
    name = f->Name;
  }
  return cmd.Flag(name);
}

// What the last word turned out to be. A null flag means that no flag value is being completed;
// args are the words still to be parsed. The error is stored, not thrown, because only after
// parsing does the caller know whether it counts.
struct FlagCompletion {
  Flag* flag = nullptr;
  std::vector<std::string> args;
  std::string to_complete;
  std::exception_ptr err;
};

// Whether the word completes a flag's value ("--flag=", "-f=", or after "--flag").
FlagCompletion CheckIfFlagCompletion(Command& cmd, const std::vector<std::string>& args,
                                     const std::string& last) {
  // The answer for "not a flag value": all words unchanged.
  FlagCompletion out{nullptr, args, last, nullptr};
  if (cmd.DisableFlagParsing) return out;
  std::string flag_name;
  bool with_equal = false;
  if (!last.empty() && last[0] == '-') {
    size_t eq = last.find('=');
    if (eq == std::string::npos) return out;  // a flag name is being completed
    // For "--out=fi" the '=' is at 5, giving "out" and the value "fi". With a single dash the
    // letter just before '=' counts, so "-vo=fi" gives "o", the last shorthand of the cluster.
    flag_name = last.starts_with("--") ? last.substr(2, eq - 2) : last.substr(eq - 1, 1);
    out.to_complete = last.substr(eq + 1);
    with_equal = true;
  }
  if (flag_name.empty() && !args.empty()) {
    const std::string& prev = args.back();
    // A previous word with '=' already carries its value, so the current word cannot belong to it.
    if (IsFlagArg(prev) && prev.find('=') == std::string::npos) {
      flag_name = prev.starts_with("--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      // The flag has no complete value yet, so leaving it in would make the later parse fail.
      out.args.pop_back();
    }
  }
  if (flag_name.empty()) return out;
  Flag* flag = FindFlag(cmd, flag_name);
  if (flag == nullptr) {
    return {nullptr, args, last, std::make_exception_ptr(FlagCompError(cmd.Name(), flag_name))};
  }
  // A flag with a NoOptDefVal takes a value only through '='. After "--verbose" the next word is
  // an argument, so the flag goes back into args to be parsed; "--verbose=t" still completes the
  // value.
  if (!with_equal && !flag->NoOptDefVal.empty()) {
    // A boolean takes no value: the word is an argument.
    out.args = args;
    return out;
  }
  out.flag = flag;
  return out;
}

// Candidates have the form name, tab, usage; the tab is where the description is cut off when none
// is wanted. The word "-" matches both "--verbose" and "-v", while "--" matches only the long
// form. Hidden and deprecated flags yield nothing.
std::vector<std::string> FlagNameCompletions(const Flag& flag, const std::string& word) {
  std::vector<std::string> out;
  if (flag.Hidden || !flag.Deprecated.empty()) return out;
  std::string long_name = "--" + flag.Name;
  if (long_name.starts_with(word)) out.push_back(base::Sprintf("%s\t%s", long_name, flag.Usage));
  std::string short_name = "-" + flag.Shorthand;
  if (!flag.Shorthand.empty() && short_name.starts_with(word)) {
    out.push_back(base::Sprintf("%s\t%s", short_name, flag.Usage));
  }
  return out;
}

// Relies on Changed, so it has to run after the words were parsed; a required flag already given
// is no longer offered.
std::vector<std::string> CompleteRequireFlags(Command& cmd, const std::string& word) {
  std::vector<std::string> out;
  auto add = [&](vipex::Flag& f) {
    if (f.Annotations.contains(kBashCompOneRequiredFlag) && !f.Changed) {
      auto names = FlagNameCompletions(f, word);
      out.insert(out.end(), names.begin(), names.end());
    }
  };
  cmd.InheritedFlags().VisitAll(add);
  cmd.NonInheritedFlags().VisitAll(add);
  return out;
}

}  // namespace

// A directive is a set of bits, so several names can apply and are joined with commas. No bit set
// means the default directive.
std::string ShellCompDirectiveString(ShellCompDirective d) {
  if (d >= 32) return base::Sprintf("ERROR: unexpected ShellCompDirective value: %d", d);
  static const std::pair<int, const char*> kNames[] = {
      {kShellCompDirectiveError, "ShellCompDirectiveError"},
      {kShellCompDirectiveNoSpace, "ShellCompDirectiveNoSpace"},
      {kShellCompDirectiveNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kShellCompDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kShellCompDirectiveFilterDirs, "ShellCompDirectiveFilterDirs"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if ((d & bit) != 0) names.emplace_back(name);
  }
  if (names.empty()) return "ShellCompDirectiveDefault";
  return base::Join(names, ", ");
}

Completions NoFileCompletions(Command&, const std::vector<std::string>&, const std::string&) {
  return {{}, kShellCompDirectiveNoFileComp};
}

// Writes to the file named by the environment variable, if it is set and can be opened, and to
// stderr on request. Stdout is left alone because it carries the answer the shell script reads. No
// newline is added.
void CompDebug(std::string_view message, bool to_stderr) {
  std::string text = "[Debug] " + std::string(message);
  if (const char* path = std::getenv("BASH_COMP_DEBUG_FILE"); path != nullptr && *path != '\0') {
    std::ofstream f(path, std::ios::app);
    if (f) WriteStringAndCheck(f, text);
  }
  if (to_stderr) std::cerr << text;
}

void CompDebugln(std::string_view message, bool to_stderr) {
  CompDebug(std::string(message) + "\n", to_stderr);
}

// Passes through CompDebug(), so the text starts with "[Debug] [Error] " and goes to stderr as
// well as to the debug file.
void CompError(std::string_view message) { CompDebug("[Error] " + std::string(message), true); }

void CompErrorln(std::string_view message) { CompError(std::string(message) + "\n"); }

// Flags are matched by address, not by name, so two commands may have flags of the same name with
// different functions.
bool HasFlagCompletionFunc(const Flag* flag) {
  Registry& r = FlagCompletions();
  std::shared_lock lock(r.mu);
  return r.funcs.contains(flag);
}

// Throws if the flag is unknown or already has a function. The flag must therefore be defined
// first, on this command or as a persistent flag of an ancestor.
void Command::RegisterFlagCompletionFunc(std::string_view flag_name, CompletionFunc fn) {
  std::shared_ptr<vipex::Flag> flag = FlagShared(flag_name);
  if (!flag) {
    throw base::Error(
        base::Sprintf("RegisterFlagCompletionFunc: flag '%s' does not exist", flag_name));
  }
  Registry& r = FlagCompletions();
  // Held over both the check and the insertion, so two threads cannot register the same flag.
  std::unique_lock lock(r.mu);
  if (r.funcs.contains(flag.get())) {
    throw base::Error(
        base::Sprintf("RegisterFlagCompletionFunc: flag '%s' already registered", flag_name));
  }
  // Read before the move: afterwards flag is empty and get() would return null.
  const vipex::Flag* key = flag.get();
  r.funcs[key] = {std::move(flag), std::move(fn)};
}

// Adds the request command to the tree only for a run that needs it, and takes it out again if the
// arguments select another command.
void Command::InitCompleteCmd(const std::vector<std::string>& args) {
  // Its name and alias begin with "_": no other word selects it, not even as a prefix, so other
  // runs skip building it.
  if (std::none_of(args.begin(), args.end(),
                   [](const std::string& a) { return a.starts_with('_'); })) {
    return;
  }
  auto complete = std::make_unique<Command>();
  complete->Use = base::Sprintf("%s [command-line]", kShellCompRequestCmd);
  complete->Aliases = {kShellCompNoDescRequestCmd};
  complete->Short = "Request shell completion choices for the specified command-line";
  complete->Long = base::Sprintf(
      "%[2]s is a special command that is used by the shell completion logic\n%[1]s",
      "to request completion choices for the specified command-line.", kShellCompRequestCmd);
  complete->Hidden = true;
  complete->DisableFlagParsing = true;
  complete->DisableFlagsInUseLine = true;
  complete->Args = MinimumNArgs(1);
  complete->Run = [](Command& cmd, const std::vector<std::string>& words) {
    // Stays this command if the lookup fails, so there is always a command whose streams can be
    // used.
    Command* final_cmd = &cmd;
    Completions result;
    try {
      result = cmd.GetCompletions(words, &final_cmd);
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      // The script still needs a well-formed answer.
      CompErrorln(e.what());
    }
    // The command serves both names, so the word it was called by decides about descriptions.
    bool no_desc = cmd.CalledAs() == kShellCompNoDescRequestCmd;
    std::ostream& out = final_cmd->OutOrStdout();
    for (std::string c : result.candidates) {
      // Without a tab find gives npos, and the whole candidate is kept.
      if (no_desc) c = c.substr(0, c.find('\t'));
      // The answer holds one candidate per line, so only the first line of a description may
      // remain: "run", tab, "Run it", newline, "More" loses "More".
      c = c.substr(0, c.find('\n'));
      out << base::TrimSpace(c) << '\n';
    }
    // The last line of the answer, a colon and the directive as a number; the readable form goes
    // to stderr, out of the script's way.
    out << ':' << result.directive << '\n';
    final_cmd->ErrOrStderr() << "Completion ended with directive: "
                             << ShellCompDirectiveString(result.directive) << '\n';
  };
  Command* added = &AddCommand(std::move(complete));
  Command* found = nullptr;
  try {
    // An underscore in some argument does not prove that completion was asked for, so the normal
    // lookup decides. Its errors are dropped here; they only mean that this command was not
    // selected.
    found = Find(args).first;
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    found = nullptr;
  }
  if (found != added) RemoveCommand(added);
}

// Runs on the request command itself. args must not be empty, which MinimumNArgs(1) ensures. The
// target command is stored in final_cmd as soon as it is found, so that errors met later are
// reported through its streams.
Completions Command::GetCompletions(const std::vector<std::string>& args, Command** final_cmd) {
  // The last word is the one being typed, and may be empty. From "serve", "--port", "" the typed
  // words are "serve" and "--port", and the empty word is completed.
  const std::string to_complete = args.back();
  std::vector<std::string> typed(args.begin(), args.end() - 1);

  Command& root = Root();
  Command* cmd = nullptr;
  std::vector<std::string> final_args;
  try {
    if (root.TraverseChildren) {
      std::tie(cmd, final_args) = root.Traverse(typed);
    } else {
      // A root whose only child is this command would refuse every word.
      if (root.Commands().size() == 1) root.parked_ = root.RemoveCommand(this);
      std::tie(cmd, final_args) = root.Find(typed);
    }
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error(base::Sprintf("Unable to find a command for arguments: %v", typed));
  }
  *final_cmd = cmd;
  // Completion functions run on the target command and should see the context of this request.
  cmd->ctx_ = ctx_;

  FlagCompletion fc = CheckIfFlagCompletion(*cmd, final_args, to_complete);
  final_args = fc.args;
  const std::string& word = fc.to_complete;

  // Counting the arguments with an extra "--" tells whether flags have ended already.
  bool flag_completion = true;
  std::vector<std::string> with_dash = final_args;
  with_dash.push_back("--");
  try {
    // A failure here is dropped, because the parse without the extra "--" follows and reports it.
    cmd->ParseFlags(with_dash);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
  }
  size_t new_count = cmd->Flags().NArg();
  try {
    cmd->ParseFlags(final_args);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(
        base::Sprintf("Error while parsing flags from args %v: %s", final_args, e.what()));
  }
  // Before the end of flags the extra "--" is swallowed and the counts agree: "x" gives 1 and 1.
  // After an earlier "--" it counts as an argument: "--", "x" gives 2 against 1, so the word
  // cannot be a flag or its value.
  if (new_count > cmd->Flags().NArg()) flag_completion = false;
  if (fc.err) {
    bool comp_error = base::FindInChain<FlagCompError>(fc.err) != nullptr;
    // An unknown flag is no error once flags have ended, since what looks like a flag is then an
    // argument.
    if (!(comp_error && !flag_completion)) std::rethrow_exception(fc.err);
  }
  // Leaves only the positional arguments. With flag parsing disabled nothing was parsed, and the
  // command gets all words.
  if (!cmd->DisableFlagParsing) final_args = cmd->Flags().Args();

  Completions out;
  // The file and directory annotations are tried before a registered function, which is asked only
  // if neither applies.
  if (fc.flag != nullptr && flag_completion) {
    auto& ann = fc.flag->Annotations;
    if (auto it = ann.find(kBashCompFilenameExt); it != ann.end() && !it->second.empty()) {
      return {it->second, kShellCompDirectiveFilterFileExt};
    }
    if (auto it = ann.find(kBashCompSubdirsInDir); it != ann.end()) {
      // A single entry is passed on as the directory to look in.
      if (it->second.size() == 1) return {it->second, kShellCompDirectiveFilterDirs};
      return {{}, kShellCompDirectiveFilterDirs};
    }
  }

  if (fc.flag == nullptr && !word.empty() && word[0] == '-' &&
      word.find('=') == std::string::npos && flag_completion) {
    // Required flags come first: the others are offered only when no missing required flag matches
    // the word.
    out.candidates = CompleteRequireFlags(*cmd, word);
    if (out.candidates.empty()) {
      auto add = [&](vipex::Flag& f) {
        std::string type = f.Value->Type();
        // A flag already given is not offered again, unless its type name shows a list, which may
        // be given repeatedly.
        if (!f.Changed || base::Contains(type, "Slice") || base::Contains(type, "Array")) {
          auto names = FlagNameCompletions(f, word);
          out.candidates.insert(out.candidates.end(), names.begin(), names.end());
        }
      };
      cmd->InheritedFlags().VisitAll(add);
      cmd->NonInheritedFlags().VisitAll(add);
    }
    out.directive = kShellCompDirectiveNoFileComp;
    if (out.candidates.size() == 1 && out.candidates[0].ends_with("=")) {
      out.directive = kShellCompDirectiveNoSpace;
    }
    // A command that parses its own flags may have more to offer, so its function is asked below.
    if (!cmd->DisableFlagParsing) return out;
  } else if (fc.flag == nullptr) {
    bool local_flag_given = false;
    // Unless the root traverses children, a local non-persistent flag already given keeps
    // subcommands from being offered.
    if (!root.TraverseChildren) {
      std::unique_ptr<FlagSet> non_persistent = cmd->LocalNonPersistentFlags();
      cmd->NonInheritedFlags().VisitAll([&](vipex::Flag& f) {
        if (non_persistent->Lookup(f.Name) != nullptr && f.Changed) local_flag_given = true;
      });
    }
    if (final_args.empty() && !local_flag_given) {
      for (Command* sub : cmd->Commands()) {
        // The help command is offered even if it does not count as available.
        if (sub->IsAvailableCommand() || sub == cmd->help_command_) {
          if (sub->Name().starts_with(word)) {
            out.candidates.push_back(base::Sprintf("%s\t%s", sub->Name(), sub->Short));
          }
          // Set even when the name does not match the word: where a subcommand is expected, file
          // names would be wrong.
          out.directive = kShellCompDirectiveNoFileComp;
        }
      }
    }
    // Offered even before a dash is typed, since an empty word matches every name.
    auto required = CompleteRequireFlags(*cmd, word);
    out.candidates.insert(out.candidates.end(), required.begin(), required.end());
    if (!cmd->ValidArgs.empty()) {
      // The fixed list applies to the first argument only; later ones get no candidates from it.
      if (final_args.empty()) {
        for (const auto& v : cmd->ValidArgs) {
          if (v.starts_with(word)) out.candidates.push_back(v);
        }
        // The aliases are a fallback, tried only if nothing at all matched so far, subcommands and
        // required flags included.
        if (out.candidates.empty()) {
          for (const auto& a : cmd->ArgAliases) {
            if (a.starts_with(word)) out.candidates.push_back(a);
          }
        }
        out.directive = kShellCompDirectiveNoFileComp;
      }
      // A command with ValidArgs never has its ValidArgsFunction asked for an argument.
      return out;
    }
  }

  CompletionFunc fn;
  if (fc.flag != nullptr && flag_completion) {
    Registry& r = FlagCompletions();
    // Held only for the lookup. The function is copied out and called after the lock is released,
    // so it may use the registry itself without a deadlock.
    std::shared_lock lock(r.mu);
    if (auto it = r.funcs.find(fc.flag); it != r.funcs.end()) fn = it->second.second;
  } else {
    // Also reached when a flag was recognized but flags have already ended: the word is then an
    // argument.
    fn = cmd->ValidArgsFunction;
  }
  if (fn) {
    Completions more = fn(*cmd, final_args, word);
    // The function adds to the candidates found so far, but its directive replaces the earlier
    // one.
    out.candidates.insert(out.candidates.end(), more.candidates.begin(), more.candidates.end());
    out.directive = more.directive;
  }
  return out;
}

// Adds nothing if it is disabled, if there are no subcommands, or if a child already uses the name
// or alias "completion". It therefore has to run after the program has added its own commands.
void Command::InitDefaultCompletionCmd() {
  if (CompletionOptions.DisableDefaultCmd || !HasSubCommands()) return;
  for (const auto& c : commands_) {
    if (c->Name() == "completion" || c->HasAlias("completion")) return;
  }
  // The flag makes sense only while descriptions are on; if they are disabled for good, there is
  // nothing to switch.
  const bool offer_no_desc =
      !CompletionOptions.DisableNoDescFlag && !CompletionOptions.DisableDescriptions;
  // Shared by the flags and the Run functions of all the shells, which outlive this call. It
  // starts as true when descriptions are disabled, so the scripts are then written without them.
  auto no_desc = std::make_shared<bool>(CompletionOptions.DisableDescriptions);
  const std::string root = Name();

  auto completion = std::make_unique<Command>();
  completion->Use = "completion";
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long = base::Sprintf(
      "Generate the autocompletion script for %[1]s for the specified shell.\nSee each "
      "sub-command's help for details on how to use the generated script.\n",
      root);
  completion->Args = NoArgs;
  completion->ValidArgsFunction = NoFileCompletions;
  completion->Hidden = CompletionOptions.HiddenDefaultCmd;
  // Fixed at this point: the scripts go to the stream in use now, which must still exist when one
  // is written.
  std::ostream* out = &OutOrStdout();

  struct Shell {
    const char* name;
    const char* long_text;
    void (*write)(Command& root, std::ostream& out, bool with_descriptions);
  };
  // Static because the deferred callback reads the table after this function has returned. In the
  // texts %[1]s stands for the root's name, repeated as often as needed.
  static const Shell kShells[] = {
      {"bash",
       "Generate the autocompletion script for the bash shell.\n\nThis script depends on the "
       "'bash-completion' package.\nIf it is not installed already, you can install it via your "
       "OS's package manager.\n\nTo load completions in your current shell session:\n\n\tsource "
       "<(%[1]s completion bash)\n\nTo load completions for every new session, execute "
       "once:\n\n#### Linux:\n\n\t%[1]s completion bash > /etc/bash_completion.d/%[1]s\n\n#### "
       "macOS:\n\n\t%[1]s completion bash > /usr/local/etc/bash_completion.d/%[1]s\n\nYou will "
       "need to start a new shell for this setup to take effect.\n",
       [](Command& r, std::ostream& o, bool desc) { r.GenBashCompletionV2(o, desc); }},
      {"zsh",
       "Generate the autocompletion script for the zsh shell.\n\nIf shell completion is not "
       "already enabled in your environment you will need\nto enable it.  You can execute the "
       "following once:\n\n\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\nTo load "
       "completions in your current shell session:\n\n\tsource <(%[1]s completion zsh); compdef "
       "_%[1]s %[1]s\n\nTo load completions for every new session, execute once:\n\n#### "
       "Linux:\n\n\t%[1]s completion zsh > \"${fpath[1]}/_%[1]s\"\n\n#### macOS:\n\n\t%[1]s "
       "completion zsh > /usr/local/share/zsh/site-functions/_%[1]s\n\nYou will need to start a "
       "new shell for this setup to take effect.\n",
       [](Command& r, std::ostream& o, bool desc) {
         desc ? r.GenZshCompletion(o) : r.GenZshCompletionNoDesc(o);
       }},
      {"fish",
       "Generate the autocompletion script for the fish shell.\n\nTo load completions in your "
       "current shell session:\n\n\t%[1]s completion fish | source\n\nTo load completions for "
       "every new session, execute once:\n\n\t%[1]s completion fish > "
       "~/.config/fish/completions/%[1]s.fish\n\nYou will need to start a new shell for this "
       "setup to take effect.\n",
       [](Command& r, std::ostream& o, bool desc) { r.GenFishCompletion(o, desc); }},
      {"powershell",
       "Generate the autocompletion script for powershell.\n\nTo load completions in your "
       "current shell session:\n\n\t%[1]s completion powershell | Out-String | "
       "Invoke-Expression\n\nTo load completions for every new session, add the output of the "
       "above command\nto your powershell profile.\n",
       [](Command& r, std::ostream& o, bool desc) {
         desc ? r.GenPowerShellCompletionWithDesc(o) : r.GenPowerShellCompletion(o);
       }},
  };
  // Built when first needed: most runs never ask for a completion script.
  completion->DeferCommands(
      [offer_no_desc, no_desc, root, out](Command& parent) {
        for (const Shell& shell : kShells) {
          auto sub = std::make_unique<Command>();
          sub->Use = shell.name;
          sub->Short = base::Sprintf("Generate the autocompletion script for %s", shell.name);
          sub->Long = base::Sprintf(shell.long_text, root);
          sub->Args = NoArgs;
          sub->ValidArgsFunction = NoFileCompletions;
          sub->DisableFlagsInUseLine = std::string_view(shell.name) == "bash";
          if (offer_no_desc) {
            // The flag gets a raw pointer; the shared pointer captured by Run below keeps its
            // target alive.
            sub->Flags().BoolVar(no_desc.get(), "no-descriptions", false,
                                 "disable completion descriptions");
          }
          auto write = shell.write;
          sub->Run = [write, no_desc, out](Command& c, const std::vector<std::string>&) {
            // The root is looked up when the command runs, so the script is generated from the
            // tree as it is then.
            write(c.Root(), *out, !*no_desc);
          };
          parent.AddCommand(std::move(sub));
        }
      },
      /*runnable_child=*/true);
  AddCommand(std::move(completion));
}

}  // namespace zuvak::vipex
