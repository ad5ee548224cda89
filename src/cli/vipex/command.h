// The command framework: a tree of Command records with flags, hooks run in a fixed order,
// help and usage texts from templates with listing groups, command lookup with suggestions, and
// the shell-completion protocol. It knows nothing of the program's own commands.
#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "cli/vipex/flag.h"

namespace zuvak::vipex {

class Command;

// A hook gets the command being run and its positional arguments; it fails by throwing.
using CommandHook = std::function<void(Command& cmd, const std::vector<std::string>& args)>;
// Validates the positional arguments; throws when they are refused.
using PositionalArgs = std::function<void(Command& cmd, const std::vector<std::string>& args)>;
using UsageFunction = std::function<void(Command& cmd)>;
using HelpFunction = std::function<void(Command& cmd, const std::vector<std::string>& args)>;
// Maps a flag parsing error to the error to raise; null lets the command go on.
using FlagErrorFunction = std::function<std::exception_ptr(Command& cmd, std::exception_ptr err)>;

// How the completion script treats an answer; the bits combine.
using ShellCompDirective = int;
inline constexpr ShellCompDirective kShellCompDirectiveDefault = 0;
inline constexpr ShellCompDirective kShellCompDirectiveError = 1;
inline constexpr ShellCompDirective kShellCompDirectiveNoSpace = 2;
inline constexpr ShellCompDirective kShellCompDirectiveNoFileComp = 4;
inline constexpr ShellCompDirective kShellCompDirectiveFilterFileExt = 8;
inline constexpr ShellCompDirective kShellCompDirectiveFilterDirs = 16;
// "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp" and so on.
std::string ShellCompDirectiveString(ShellCompDirective d);

struct Completions {
  std::vector<std::string> candidates;  // "word" or "word\tdescription"
  ShellCompDirective directive = kShellCompDirectiveDefault;
};
// Computes completions of a word from the command and the positional arguments before it.
using CompletionFunc = std::function<Completions(Command& cmd, const std::vector<std::string>& args,
                                                 const std::string& to_complete)>;

// A titled section of a command's listing; children name it by its id.
struct Group {
  std::string Group;  // id
  std::string Title;
};

// A usage layout written out in code: the twin of a usage template, giving the same text byte for
// byte (a test over every command of the program checks it), set with it. Parsing and running the
// template was the dearest part of a "-h".
struct UsageLayout {
  bool command_line = true;    // "<path> [command]" under the use line
  bool examples_last = false;  // examples after the help topics, then "Support from: v<version>"
};

// Annotation keys on flags.
inline constexpr const char* kBashCompOneRequiredFlag =
    "vipex_annotation_bash_completion_one_required_flag";
inline constexpr const char* kBashCompFilenameExt =
    "vipex_annotation_bash_completion_filename_extensions";
inline constexpr const char* kBashCompCustom = "vipex_annotation_bash_completion_custom";
inline constexpr const char* kBashCompSubdirsInDir =
    "vipex_annotation_bash_completion_subdirs_in_dir";
inline constexpr const char* kRequiredAsGroup = "vipex_annotation_required_if_others_set";
inline constexpr const char* kMutuallyExclusive = "vipex_annotation_mutually_exclusive";

// Process-wide settings, set before execution.
// Commands() returns the children sorted by name; off keeps the order of AddCommand.
extern bool CommandSortingEnabled;
// A unique prefix of a child's name or alias selects it.
extern bool PrefixMatchingEnabled;
// Run before the argument check of every runnable command.
extern std::vector<std::function<void()>> Initializers;
// Run by ExecuteC on the root before anything else.
extern std::function<void(Command& root)> PreExecuteHook;

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // One-line usage; its first word is the command's name.
  std::string Use;
  std::vector<std::string> Aliases;
  // Words for which this command is suggested although they are not similar to its name.
  std::vector<std::string> SuggestFor;
  std::string Short;
  // Id of the parent's listing group; empty: the ungrouped section.
  std::string Group;
  std::string Long;
  std::string Example;
  // Words offered when the first positional argument is completed.
  std::vector<std::string> ValidArgs;
  CompletionFunc ValidArgsFunction;
  // Positional argument rule; unset: the lookup's rule applies.
  PositionalArgs Args;
  std::vector<std::string> ArgAliases;
  std::string BashCompletionFunction;
  // Non-empty: printed whenever the command runs; the command is left out of listings.
  std::string Deprecated;
  std::map<std::string, std::string> Annotations;
  // Non-empty: a --version flag prints it.
  std::string Version;
  // Program version since which the command exists, without a leading "v".
  std::string SupportFrom;

  // Only the nearest persistent pre-run and post-run run; the E forms take precedence.
  CommandHook PersistentPreRun;
  CommandHook PersistentPreRunE;
  CommandHook PreRun;
  CommandHook PreRunE;
  CommandHook Run;
  CommandHook RunE;
  CommandHook PostRun;
  CommandHook PostRunE;
  CommandHook PersistentPostRun;
  CommandHook PersistentPostRunE;

  struct {
    bool UnknownFlags = false;  // unknown flags are ignored by parsing
  } FParseErrWhitelist;
  struct {
    bool DisableDefaultCmd = false;
    bool DisableNoDescFlag = false;
    bool DisableDescriptions = false;
    bool HiddenDefaultCmd = false;
  } CompletionOptions;

  bool TraverseChildren = false;  // on the root: parse each level's flags while descending
  bool Hidden = false;
  bool SilenceErrors = false;
  bool SilenceUsage = false;
  bool DisableFlagParsing = false;  // all arguments reach the hooks as they are
  bool DisableAutoGenTag = false;
  bool DisableFlagsInUseLine = false;
  bool DisableSuggestions = false;
  int SuggestionsMinimumDistance = 0;  // 0 or less: 2

  // Tree. A command owns its children. Adding a command to itself is a programming error.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Unlinks a child and hands it back; null when it is not a child.
  std::unique_ptr<Command> RemoveCommand(Command* child);
  void ResetCommands();
  std::vector<Command*> Commands();
  bool HasSubCommands() const {
    EnsureCommands();
    return !commands_.empty();
  }
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  void VisitParents(const std::function<void(Command&)>& fn);
  void AddGroup(std::vector<vipex::Group> groups);
  const std::vector<vipex::Group>& Groups() const {
    EnsureCommands();
    return command_groups_;
  }
  // Adds the children with `add` when they are first needed (lookup, listing, this command's help,
  // completion) rather than now: a run of another command never builds them. `runnable_child`
  // promises that one of them is runnable, neither hidden nor deprecated, which is all a parent's
  // listing asks of them: its help then builds none.
  void DeferCommands(std::function<void(Command&)> add, bool runnable_child = false);
  bool ContainsGroup(std::string_view id) const;

  std::string Name() const;
  bool HasAlias(std::string_view word) const;
  std::string NameAndAliases() const;
  std::string CommandPath() const;
  // The word that selected the command; empty unless it was executed.
  std::string CalledAs() const;
  bool Runnable() const { return Run || RunE; }
  bool HasExample() const { return !Example.empty(); }
  bool HasSupportFrom() const { return !SupportFrom.empty(); }

  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // The context handed to the hooks (background until one is set).
  base::Context Context() const;
  void SetIn(std::istream* in) { in_ = in; }
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  void SetOutput(std::ostream* out) { out_ = err_ = out; }
  void SetUsageFunc(UsageFunction fn) { usage_func_ = std::move(fn); }
  // A template set without its twin is run by the template engine.
  void SetUsageTemplate(std::string text, std::optional<UsageLayout> twin = std::nullopt) {
    usage_template_ = std::move(text);
    usage_twin_ = twin;
  }
  void SetHelpFunc(HelpFunction fn) { help_func_ = std::move(fn); }
  void SetHelpTemplate(std::string text) { help_template_ = std::move(text); }
  void SetVersionTemplate(std::string text) { version_template_ = std::move(text); }
  void SetFlagErrorFunc(FlagErrorFunction fn) { flag_error_func_ = std::move(fn); }
  // Replaces the default help command (added as a child during execution).
  void SetHelpCommand(std::unique_ptr<Command> cmd);
  void SetHelpCommandGroup(std::string id);

  // Own stream, else the nearest ancestor's, else the process's.
  std::ostream& OutOrStdout();
  std::ostream& OutOrStderr();
  std::ostream& ErrOrStderr();
  std::istream& InOrStdin();
  // Print forms write to OutOrStderr, PrintErr forms to ErrOrStderr; ln adds a line feed.
  void Print(std::string_view text);
  void Println(std::string_view text = {});
  void PrintErr(std::string_view text);
  void PrintErrln(std::string_view text = {});
  template <typename... A>
  void Printf(std::string_view format, const A&... args) {
    Print(base::Sprintf(format, args...));
  }
  template <typename... A>
  void PrintErrf(std::string_view format, const A&... args) {
    PrintErr(base::Sprintf(format, args...));
  }

  // Runs the tree from the root: finds the command the arguments name and executes it. Returns
  // the command that ran; throws the lookup or execution error (after printing it unless
  // silenced). A help request prints the help and is no error.
  Command* ExecuteC();
  void Execute() { ExecuteC(); }
  Command* ExecuteContextC(base::Context ctx);
  void ExecuteContext(base::Context ctx) { ExecuteContextC(std::move(ctx)); }

  // Flags. Flags() is the full set (own flags, then merged persistent ones).
  FlagSet& Flags();
  // Defines the command's own flags with `define` when Flags() is first used (parsing, help,
  // completion) rather than now: for defaults that cost something to find, which a run of another
  // command never needs.
  // On a command whose flags are in use already, `define` runs at once.
  void DeferFlags(std::function<void(Command&)> define);
  FlagSet& PersistentFlags();
  FlagSet& LocalFlags();
  FlagSet& NonInheritedFlags() { return LocalFlags(); }
  FlagSet& InheritedFlags();
  std::unique_ptr<FlagSet> LocalNonPersistentFlags();
  bool HasFlags() { return Flags().HasFlags(); }
  bool HasPersistentFlags() { return PersistentFlags().HasFlags(); }
  bool HasLocalFlags() { return LocalFlags().HasFlags(); }
  bool HasInheritedFlags() { return InheritedFlags().HasFlags(); }
  bool HasAvailableFlags() { return Flags().HasAvailableFlags(); }
  bool HasAvailablePersistentFlags() { return PersistentFlags().HasAvailableFlags(); }
  bool HasAvailableLocalFlags() { return LocalFlags().HasAvailableFlags(); }
  bool HasAvailableInheritedFlags() { return InheritedFlags().HasAvailableFlags(); }
  // In the full set, else the persistent set, else the ancestors' persistent flags.
  vipex::Flag* Flag(std::string_view name);
  void ParseFlags(const std::vector<std::string>& args);
  void ResetFlags();
  void SetGlobalNormalizationFunc(FlagSet::NormalizeFunc fn);
  const FlagSet::NormalizeFunc& GlobalNormalizationFunc() const { return glob_norm_func_; }
  void ValidateArgs(const std::vector<std::string>& args);
  int ArgsLenAtDash() { return Flags().ArgsLenAtDash(); }
  // Each throws "no such flag -<name>" for an unknown flag.
  void MarkFlagRequired(std::string_view name);
  void MarkPersistentFlagRequired(std::string_view name);
  void MarkFlagFilename(std::string_view name, std::vector<std::string> extensions = {});
  void MarkPersistentFlagFilename(std::string_view name, std::vector<std::string> extensions = {});
  void MarkFlagCustom(std::string_view name, std::string function);
  void MarkFlagDirname(std::string_view name);
  void MarkPersistentFlagDirname(std::string_view name);
  // An unknown name is a programming error.
  void MarkFlagsRequiredTogether(const std::vector<std::string>& names);
  void MarkFlagsMutuallyExclusive(const std::vector<std::string>& names);
  void DebugFlags();

  // Lookup: the command the words name and the arguments left for it. Find throws only the
  // root's "unknown command" error; Traverse throws flag errors of the commands passed.
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);
  std::pair<Command*, std::vector<std::string>> Traverse(const std::vector<std::string>& args);
  std::vector<std::string> SuggestionsFor(std::string_view typed);

  // Help and usage.
  void Usage();
  std::string UsageString();
  void Help();
  // Own function, else the nearest ancestor's, else the default.
  UsageFunction UsageFunc();
  HelpFunction HelpFunc();
  FlagErrorFunction FlagErrorFunc();
  std::string UsageTemplate() const;
  // The twin of UsageTemplate(), if it has one; the default template's twin is UsageLayout{}.
  std::optional<UsageLayout> UsageTwin() const;
  std::string HelpTemplate() const;
  std::string VersionTemplate() const;
  int UsagePadding() const;
  int CommandPathPadding() const;
  int NamePadding() const;
  std::string UseLine();
  bool IsAvailableCommand() const;
  bool IsAdditionalHelpTopicCommand() const;
  bool HasHelpSubCommands() const;
  bool HasAvailableSubCommands() const;
  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();
  void InitDefaultHelpCmd();

  // Completion. Throws "RegisterFlagCompletionFunc: flag '<name>' does not exist" or
  // "... already registered".
  void RegisterFlagCompletionFunc(std::string_view flag_name, CompletionFunc fn);
  void InitDefaultCompletionCmd();
  // Completion scripts for this command's name. Each is assembled, then written in one piece;
  // a write failure throws. The file forms create or truncate the file (0666 less the mask).
  void GenBashCompletionV2(std::ostream& out, bool with_descriptions);
  void GenBashCompletionFileV2(const std::string& path, bool with_descriptions);
  void GenZshCompletion(std::ostream& out);
  void GenZshCompletionNoDesc(std::ostream& out);
  void GenZshCompletionFile(const std::string& path);
  void GenZshCompletionFileNoDesc(const std::string& path);
  void GenFishCompletion(std::ostream& out, bool with_descriptions);
  void GenFishCompletionFile(const std::string& path, bool with_descriptions);
  void GenPowerShellCompletion(std::ostream& out);
  void GenPowerShellCompletionWithDesc(std::ostream& out);
  void GenPowerShellCompletionFile(const std::string& path);
  void GenPowerShellCompletionFileWithDesc(const std::string& path);
  // The older bash script, with the whole command tree inside; used by no command of zuvak.
  void GenBashCompletion(std::ostream& out);
  void GenBashCompletionFile(const std::string& path);
  // Kept for programs written against the older zsh script; they do nothing.
  void MarkZshCompPositionalArgumentFile(int, const std::vector<std::string>& = {}) {}
  void MarkZshCompPositionalArgumentWords(int, const std::vector<std::string>& = {}) {}

 private:
  // Runs the command; false when help was asked for instead (the help flag, or a command that
  // cannot run): a plain answer, since help is what most quick runs do and a throw costs them the
  // unwinder's set-up.
  bool Execute(const std::vector<std::string>& args);
  void MergePersistentFlags();
  void UpdateParentsPersFlags();
  void ValidateRequiredFlags();
  void ValidateFlagGroups();
  std::unique_ptr<FlagSet> NewFlagSet();
  std::shared_ptr<vipex::Flag> FlagShared(std::string_view name);
  Command* FindNext(const std::string& word);
  std::string FindSuggestions(const std::string& word);
  std::vector<size_t> StripFlags(const std::vector<std::string>& args);
  void MarkGroup(const std::vector<std::string>& names, const char* annotation, const char* fault);
  void InitCompleteCmd(const std::vector<std::string>& args);
  // Candidates for the last word of `args`; *final_cmd receives the command completed for.
  Completions GetCompletions(const std::vector<std::string>& args, Command** final_cmd);
  void RecomputeWidths();
  Command* HelpCommand() const { return help_command_; }

  std::vector<vipex::Group> command_groups_;
  std::optional<std::vector<std::string>> args_;
  std::unique_ptr<std::ostringstream> flag_error_buf_;
  size_t flag_error_printed_ = 0;
  std::unique_ptr<FlagSet> flags_;
  std::function<void(Command&)> add_commands_;
  bool deferred_runnable_child_ = false;
  // Children not built yet, one of them promised runnable and listed.
  bool PromisesRunnableChild() const { return add_commands_ && deferred_runnable_child_; }
  void EnsureCommands() const;
  std::function<void(Command&)> define_flags_;
  std::unique_ptr<FlagSet> pers_flags_;
  std::unique_ptr<FlagSet> lflags_;
  std::unique_ptr<FlagSet> iflags_;
  std::unique_ptr<FlagSet> parents_pers_flags_;
  FlagSet::NormalizeFunc glob_norm_func_;
  UsageFunction usage_func_;
  std::string usage_template_;
  std::optional<UsageLayout> usage_twin_;
  FlagErrorFunction flag_error_func_;
  std::string help_template_;
  HelpFunction help_func_;
  Command* help_command_ = nullptr;
  std::unique_ptr<Command> detached_help_command_;  // set but not yet a child
  std::string help_command_group_;
  std::string version_template_;
  std::istream* in_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool commands_are_sorted_ = false;
  std::string called_as_name_;
  bool called_ = false;
  std::optional<base::Context> ctx_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::unique_ptr<Command> parked_;  // a running command taken out of the tree
  Command* parent_ = nullptr;
  size_t commands_max_use_len_ = 0;
  size_t commands_max_command_path_len_ = 0;
  size_t commands_max_name_len_ = 0;
};

// Positional argument rules.
void NoArgs(Command& cmd, const std::vector<std::string>& args);
PositionalArgs MinimumNArgs(int n);
PositionalArgs ExactArgs(int n);

// No candidates and no file completion.
Completions NoFileCompletions(Command& cmd, const std::vector<std::string>& args,
                              const std::string& to_complete);

// The completion debug channel: "[Debug] " + message appended to $BASH_COMP_DEBUG_FILE when
// set, and to standard error when asked.
void CompDebug(std::string_view message, bool to_stderr);
void CompDebugln(std::string_view message, bool to_stderr);
void CompError(std::string_view message);
void CompErrorln(std::string_view message);

// For places no caller can take an error: "Error: <message>" on standard error, exit status 1.
void CheckErr(const std::exception_ptr& err);
void WriteStringAndCheck(std::ostream& out, std::string_view text);

}  // namespace zuvak::vipex
