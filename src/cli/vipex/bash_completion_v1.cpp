// The older bash completion script: the whole command tree written into the script (one function
// per command with its subcommands, aliases, flags, required flags and valid arguments); the
// program is asked only for registered completion functions. No command of zuvak writes it.
#include <algorithm>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"
#include "core/file.h"

namespace zuvak::vipex {

namespace {

// Helper functions common to all commands; GenBashCompletion replaces the marks between @ signs.
// handle_word takes the word at index c and calls itself until c reaches the cursor's word, where
// handle_reply fills COMPREPLY. Each handler must advance c, or the recursion would not end. For
// "prog list" and a third word being typed, c=0 runs the function of the root, c=1 that of "list",
// and c=2 gives the reply from the arrays "list" has set. Flags and arguments passed on the way
// narrow these arrays.
constexpr std::string_view kPreamble = R"SCRIPT(# bash completion for @HEAD@ -*- shell-script -*-

__@N@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Used when the bash-completion package does not provide _init_completion.
__@N@_init_completion()
{
    COMPREPLY=()
    _get_comp_words_by_ref "$@" cur prev words cword
}

# Sets index to the position of $1 among the other arguments, -1 when absent.
__@N@_index_of_word()
{
    local w word=$1
    shift
    index=0
    for w in "$@"; do
        [[ ${w} = "${word}" ]] && return
        index=$((index+1))
    done
    index=-1
}

__@N@_contains_word()
{
    local w word=$1
    shift
    for w in "$@"; do
        [[ ${w} = "${word}" ]] && return
    done
    return 1
}

# Asks the program, for commands and flags with a completion function.
__@N@_handle_go_custom_completion()
{
    local shellCompDirectiveError=@ERR@
    local shellCompDirectiveNoSpace=@NOSPACE@
    local shellCompDirectiveNoFileComp=@NOFILE@
    local shellCompDirectiveFilterFileExt=@FILEEXT@
    local shellCompDirectiveFilterDirs=@DIRS@
    local out requestComp lastParam lastChar comp directive args

    args=("${words[@]:1}")
    requestComp="${words[0]} __completeNoDesc ${args[*]}"
    lastParam=${words[$((${#words[@]}-1))]}
    lastChar=${lastParam:$((${#lastParam}-1)):1}
    if [[ -z ${cur} && ${lastChar} != = ]]; then
        requestComp="${requestComp} ''"
    fi
    __@N@_debug "asking: ${requestComp}"
    out=$(eval "${requestComp}" 2>/dev/null)
    if [[ ${out} == *:* ]]; then
        directive=${out##*:}
        out=${out%%:*}
    else
        directive=0
    fi
    __@N@_debug "directive ${directive}, candidates: ${out}"

    if (((directive & shellCompDirectiveError) != 0)); then
        return
    fi
    if (((directive & shellCompDirectiveNoSpace) != 0)) && [[ $(type -t compopt) = builtin ]]; then
        compopt -o nospace
    fi
    if (((directive & shellCompDirectiveNoFileComp) != 0)) && [[ $(type -t compopt) = builtin ]]; then
        compopt +o default
    fi
    if (((directive & shellCompDirectiveFilterFileExt) != 0)); then
        local fullFilter="" filter
        for filter in ${out}; do
            fullFilter+="${filter}|"
        done
        _filedir "${fullFilter}"
    elif (((directive & shellCompDirectiveFilterDirs) != 0)); then
        local subdir=${out%$'\n'}
        if [[ -n ${subdir} ]]; then
            __@N@_handle_subdirs_in_dir_flag "${subdir}"
        else
            _filedir -d
        fi
    else
        while IFS='' read -r comp; do
            [[ -n ${comp} && ${comp} == "${cur}"* ]] && COMPREPLY+=("${comp}")
        done <<<"${out}"
    fi
}

# Adds the words of the list that start with the current word.
__@N@_add_matching()
{
    local comp
    while IFS='' read -r comp; do
        [[ -n ${comp} ]] && COMPREPLY+=("${comp}")
    done < <(compgen -W "$*" -- "${cur}")
}

__@N@_handle_reply()
{
    __@N@_debug "${FUNCNAME[0]}: cur ${cur}"
    local index flag
    if [[ ${cur} == -* ]]; then
        if [[ ${cur} == *=* ]]; then
            # The value of --flag=: that flag's own completion.
            flag=${cur%%=*}
            __@N@_index_of_word "${flag}" "${flags_with_completion[@]}"
            if [[ ${index} -ge 0 ]]; then
                cur=${cur#*=}
                ${flags_completion[${index}]}
            fi
        elif [[ ${#must_have_one_flag[@]} -ne 0 ]]; then
            __@N@_add_matching "${must_have_one_flag[@]}"
        else
            __@N@_add_matching "${flags[@]}" "${two_word_flags[@]}"
        fi
        # A single "--flag=" is followed by its value, not a blank.
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && [[ $(type -t compopt) = builtin ]]; then
            compopt -o nospace
        fi
        if [[ -z ${flag_parsing_disabled} ]]; then
            return
        fi
    fi

    # The value of a flag given in the word before.
    __@N@_index_of_word "${prev}" "${flags_with_completion[@]}"
    if [[ ${index} -ge 0 ]]; then
        ${flags_completion[${index}]}
        return
    fi

    local completions=("${commands[@]}")
    if [[ ${#must_have_one_noun[@]} -ne 0 ]]; then
        completions+=("${must_have_one_noun[@]}")
    elif [[ -n ${has_completion_function} ]]; then
        __@N@_handle_go_custom_completion
    fi
    completions+=("${must_have_one_flag[@]}")
    __@N@_add_matching "${completions[@]}"

    if [[ ${#COMPREPLY[@]} -eq 0 && ${#noun_aliases[@]} -gt 0 ]]; then
        __@N@_add_matching "${noun_aliases[@]}"
    fi
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        if declare -F __@N@_custom_func >/dev/null; then
            __@N@_custom_func
        elif declare -F __custom_func >/dev/null; then
            __custom_func
        fi
    fi

    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "${cur}"
    fi
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == --*= ]] && [[ $(type -t compopt) = builtin ]]; then
        compopt -o nospace
    fi
}

__@N@_handle_filename_extension_flag()
{
    _filedir "$1"
}

__@N@_handle_subdirs_in_dir_flag()
{
    local dir="$1"
    pushd "${dir}" >/dev/null 2>&1 && _filedir -d && popd >/dev/null 2>&1 || return
}

__@N@_handle_flag()
{
    __@N@_debug "${FUNCNAME[0]}: c ${c} words[c] ${words[c]}"
    local word=${words[c]}
    local flagname=${word%%=*}
    local flagvalue=""
    if [[ ${word} == *=* ]]; then
        flagvalue=${word#*=}
    elif __@N@_contains_word "${flagname}" "${two_word_flags[@]}"; then
        flagvalue=${words[c+1]-}
    else
        flagvalue=true
    fi
    if [[ -z ${BASH_VERSION:-} || ${BASH_VERSINFO[0]:-} -gt 3 ]]; then
        flaghash[${flagname}]=${flagvalue}
    fi

    # A required flag given: every flag is offered again.
    if __@N@_contains_word "${flagname}" "${must_have_one_flag[@]}" ||
        __@N@_contains_word "${flagname}=" "${must_have_one_flag[@]}"; then
        must_have_one_flag=()
    fi
    # A flag of this command alone: no subcommand can follow.
    if __@N@_contains_word "${flagname}" "${local_nonpersistent_flags[@]}"; then
        commands=()
    fi
    # The next word is this flag's value.
    if [[ ${word} != *=* ]] && __@N@_contains_word "${flagname}" "${two_word_flags[@]}"; then
        c=$((c+1))
        if [[ ${c} -eq ${cword} ]]; then
            commands=()
        fi
    fi
    c=$((c+1))
}

__@N@_handle_noun()
{
    __@N@_debug "${FUNCNAME[0]}: c ${c} words[c] ${words[c]}"
    if __@N@_contains_word "${words[c]}" "${must_have_one_noun[@]}" ||
        __@N@_contains_word "${words[c]}" "${noun_aliases[@]}"; then
        must_have_one_noun=()
    fi
    nouns+=("${words[c]}")
    c=$((c+1))
}

__@N@_handle_command()
{
    __@N@_debug "${FUNCNAME[0]}: c ${c} words[c] ${words[c]}"
    local next_command
    if [[ -n ${last_command} ]]; then
        next_command="_${last_command}_${words[c]//:/__}"
    elif [[ ${c} -eq 0 ]]; then
        next_command="_@N@_root_command"
    else
        next_command="_${words[c]//:/__}"
    fi
    c=$((c+1))
    __@N@_debug "${FUNCNAME[0]}: looking for ${next_command}"
    declare -F "${next_command}" >/dev/null && ${next_command}
}

__@N@_handle_word()
{
    if [[ ${c} -ge ${cword} ]]; then
        __@N@_handle_reply
        return
    fi
    if [[ ${words[c]} == -* ]]; then
        __@N@_handle_flag
    elif __@N@_contains_word "${words[c]}" "${commands[@]}"; then
        __@N@_handle_command
    elif [[ ${c} -eq 0 ]]; then
        __@N@_handle_command
    elif __@N@_contains_word "${words[c]}" "${command_aliases[@]}"; then
        # The alias table needs bash 4; older shells take the alias as an argument.
        if [[ -z ${BASH_VERSION:-} || ${BASH_VERSINFO[0]:-} -gt 3 ]]; then
            words[c]=${aliashash[${words[c]}]}
            __@N@_handle_command
        else
            __@N@_handle_noun
        fi
    else
        __@N@_handle_noun
    fi
    __@N@_handle_word
}

)SCRIPT";

// Entry point that bash calls for a completion. All working arrays are local here, and bash's
// dynamic scoping lets the helpers and the command functions change them without leaving anything
// in the user's shell. A new array used by a command function belongs in this list too. The first
// word always leads to the root function, because handle_word treats c=0 as a command however the
// program was typed, for instance with a path. Shells without associative arrays fail the two
// declare -A lines quietly and carry on.
constexpr std::string_view kPostscript = R"SCRIPT(__start_@M@()
{
    local cur prev words cword split
    declare -A flaghash 2>/dev/null || :
    declare -A aliashash 2>/dev/null || :
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -s || return
    else
        __@M@_init_completion -n "=" || return
    fi

    local c=0
    local flag_parsing_disabled=
    local flags=()
    local two_word_flags=()
    local local_nonpersistent_flags=()
    local flags_with_completion=()
    local flags_completion=()
    local commands=("@M@")
    local command_aliases=()
    local must_have_one_flag=()
    local must_have_one_noun=()
    local has_completion_function=""
    local last_command=""
    local nouns=()
    local noun_aliases=()

    __@M@_handle_word
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_@M@ @M@
else
    complete -o default -o nospace -F __start_@M@ @M@
fi

# ex: ts=4 sw=4 et filetype=sh
)SCRIPT";

// A value in double quotes, safe inside the script.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Bash still interprets these four characters between double quotes. Without the backslash, a
    // value such as a$b would have its variable expanded when the function runs.
    if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Must agree with handle_command in the script, which joins last_command and the next word by "_"
// and turns ":" into "__". The path "prog db:x list" gives prog_db__x_list under both; a name
// built otherwise would not be found, and completion would stay at the parent command.
std::string FuncPath(const std::string& command_path) {
  return base::ReplaceAll(base::ReplaceAll(command_path, " ", "_"), ":", "__");
}

// Appends one array element to the function being written: list "flags" and value "--force" give
// flags+=("--force"). Quoting keeps a value with blanks a single element.
void Line(std::string& buf, const std::string& list, std::string_view value) {
  buf += "    " + list + "+=(" + Quoted(value) + ")\n";
}

// Writes a flag's value completion, taken from its annotations, into two parallel arrays. The
// script finds the flag's index in flags_with_completion and runs the entry at that index of
// flags_completion. Should a flag have several of the known annotations, each adds a pair, and the
// script uses the first one it finds.
void WriteFlagHandler(std::string& buf, const std::string& word, const Flag& flag,
                      const std::string& root_name) {
  for (const auto& [key, values] : flag.Annotations) {
    std::string handler;
    if (key == kBashCompFilenameExt) {
      // The extensions become one argument: "yaml" and "yml" give yaml|yml. The script runs the
      // handler from an expanded variable, where "|" is an ordinary character and not a pipe.
      handler = values.empty() ? "_filedir"
                               : "__" + root_name + "_handle_filename_extension_flag " +
                                     base::Join(values, "|");
    } else if (key == kBashCompSubdirsInDir) {
      // Just one value names the directory to look in; with none or several, directories are
      // offered from the current one.
      handler = values.size() == 1 ? "__" + root_name + "_handle_subdirs_in_dir_flag " + values[0]
                                   : "_filedir -d";
    } else if (key == kBashCompCustom) {
      // ":" is the shell's command that does nothing, so a flag without handlers still has an
      // entry and simply gets no candidates.
      handler = values.empty() ? ":" : base::Join(values, "; ");
    } else {
      continue;
    }
    // Both lines belong together: one without the other would shift every later index and pair
    // flags with the wrong handlers.
    Line(buf, "flags_with_completion", word);
    Line(buf, "flags_completion", handler);
  }
}

}  // namespace

// Collects the script in memory in this order: helpers, the program's own shell code, one function
// per command, entry point. Nothing reaches the stream until all of it is built. It is to be
// called on the root command, since only a command without a parent gets the _root_command
// function the script starts from.
void Command::GenBashCompletion(std::ostream& out) {
  const std::string name = Name();
  // The name is padded to 36 columns, so a name of five letters is followed by 31 blanks and the
  // editor mark after it stays in the same column.
  std::string buf = base::ReplaceAll(kPreamble, "@HEAD@", base::Sprintf("%-36s", name));
  buf = base::ReplaceAll(buf, "@N@", name);
  // The directive bits come from the program's own constants, so the script tests the same values
  // that the program prints after the colon.
  buf = base::ReplaceAll(buf, "@ERR@", std::to_string(kShellCompDirectiveError));
  buf = base::ReplaceAll(buf, "@NOSPACE@", std::to_string(kShellCompDirectiveNoSpace));
  buf = base::ReplaceAll(buf, "@NOFILE@", std::to_string(kShellCompDirectiveNoFileComp));
  buf = base::ReplaceAll(buf, "@FILEEXT@", std::to_string(kShellCompDirectiveFilterFileExt));
  buf = base::ReplaceAll(buf, "@DIRS@", std::to_string(kShellCompDirectiveFilterDirs));
  // This code may define the __<name>_custom_func that handle_reply calls when nothing else has
  // matched.
  if (!BashCompletionFunction.empty()) buf += BashCompletionFunction + "\n";

  // Read from the command the script is generated for and applied to the whole tree.
  const bool traverse = TraverseChildren;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(Command&)> write = [&](Command& cmd) {
    // Children are written before their parent. Bash looks functions up when they are called, so
    // this order does not affect completion. The help command is included even when it does not
    // count as available.
    for (Command* child : cmd.Commands()) {
      if (child->IsAvailableCommand() || child == cmd.help_command_) write(*child);
    }
    const std::string path = FuncPath(cmd.CommandPath());
    buf += "_" + path + (cmd.HasParent() ? "" : "_root_command") + "()\n{\n";
    // Set without the _root_command suffix, so that a child of the root is looked up as
    // _prog_list. The arrays are emptied because they still hold the parent's entries, which would
    // otherwise be offered after the subcommand as well.
    buf += "    last_command=" + Quoted(path) + "\n\n    command_aliases=()\n\n    commands=()\n";
    for (Command* child : cmd.Commands()) {
      // The same condition as in the walk above: a listed command needs a function of its own, or
      // the script would find nothing to run for it.
      if (!child->IsAvailableCommand() && child != cmd.help_command_) continue;
      Line(buf, "commands", child->Name());
      if (!child->Aliases.empty()) {
        // Sorted in a copy, which gives a steady order in the script and leaves the command's own
        // alias list alone.
        std::vector<std::string> aliases = child->Aliases;
        std::sort(aliases.begin(), aliases.end());
        // Older shells have no associative arrays. handle_word makes the same version test before
        // it reads the table.
        buf += "    if [[ -z \"${BASH_VERSION:-}\" || \"${BASH_VERSINFO[0]:-}\" -gt 3 ]]; then\n";
        for (const std::string& alias : aliases) {
          buf += "    ";
          Line(buf, "command_aliases", alias);
          // For an alias "ls" of "list" this writes aliashash["ls"]="list"; handle_word swaps the
          // word for the real name before looking for the function, so no functions are needed for
          // aliases.
          buf += "        aliashash[" + Quoted(alias) + "]=" + Quoted(child->Name()) + "\n";
        }
        buf += "    fi\n";
      }
    }
    buf +=
        "\n    flags=()\n    two_word_flags=()\n    local_nonpersistent_flags=()\n"
        "    flags_with_completion=()\n    flags_completion=()\n\n";

    // Flags with a registered function complete through the program.
    cmd.Flags().VisitAll([&](vipex::Flag& f) {
      // Has to run before write_flag reads the annotations. It replaces a custom handler given for
      // the flag, and the change stays on the flag after the script is written.
      if (HasFlagCompletionFunc(&f)) {
        f.Annotations[kBashCompCustom] = {"__" + name + "_handle_go_custom_completion"};
      }
    });
    // With this set, handle_reply goes on to arguments after offering flags, since a word with a
    // leading dash may be an argument here.
    if (cmd.DisableFlagParsing) buf += "    flag_parsing_disabled=1\n";
    std::unique_ptr<FlagSet> non_persistent = cmd.LocalNonPersistentFlags();
    auto write_flag = [&](vipex::Flag& f, bool local) {
      if (f.Hidden || !f.Deprecated.empty()) return;
      // A flag with a NoOptDefVal may stand alone, so the next word is not its value. A flag
      // "name" without one puts "--name=" in flags and "--name" in two_word_flags, by which the
      // script knows to skip the following word; a flag "force" with one puts just "--force" in
      // flags.
      const bool takes_value = f.NoOptDefVal.empty();
      const std::string long_form = "--" + f.Name;
      Line(buf, "flags", takes_value ? long_form + "=" : long_form);
      if (takes_value) Line(buf, "two_word_flags", long_form);
      WriteFlagHandler(buf, long_form, f, name);
      if (!f.Shorthand.empty()) {
        const std::string short_form = "-" + f.Shorthand;
        // The short form never gets a "=": one that takes a value is listed as a two-word flag
        // only.
        Line(buf, takes_value ? "two_word_flags" : "flags", short_form);
        WriteFlagHandler(buf, short_form, f, name);
      }
      // Once such a flag has been typed, the script stops offering subcommands. With
      // TraverseChildren a parent's own flags may come before a subcommand, so the list is left
      // empty then.
      if (local && !traverse && non_persistent->Lookup(f.Name) != nullptr) {
        Line(buf, "local_nonpersistent_flags", long_form);
        if (takes_value) Line(buf, "local_nonpersistent_flags", long_form + "=");
        if (!f.Shorthand.empty()) Line(buf, "local_nonpersistent_flags", "-" + f.Shorthand);
      }
    };
    cmd.LocalFlags().VisitAll([&](vipex::Flag& f) { write_flag(f, true); });
    // Passed as not local, so an inherited flag does not stop subcommands from being offered.
    cmd.InheritedFlags().VisitAll([&](vipex::Flag& f) { write_flag(f, false); });

    buf += "\n    must_have_one_flag=()\n";
    // While this list has entries, handle_reply offers only them for a word starting with a dash.
    // Giving any one of them clears the list, and the other flags are offered again. The
    // annotation's presence is what counts, not its values.
    cmd.LocalFlags().VisitAll([&](vipex::Flag& f) {
      if (!f.Annotations.contains(kBashCompOneRequiredFlag)) return;
      const bool boolean = f.Value->Type() == "bool";
      // The script compares a typed flag both with and without "=", so either spelling written
      // here is recognised.
      Line(buf, "must_have_one_flag", "--" + f.Name + (boolean ? "" : "="));
      if (!f.Shorthand.empty()) Line(buf, "must_have_one_flag", "-" + f.Shorthand);
    });
    buf += "    must_have_one_noun=()\n";
    std::vector<std::string> nouns = cmd.ValidArgs;
    std::sort(nouns.begin(), nouns.end());
    for (const std::string& noun : nouns) {
      // What follows a tab is a description and is cut off: "a\tfirst" gives "a". Without a tab,
      // find returns npos and substr keeps the whole text.
      Line(buf, "must_have_one_noun", noun.substr(0, noun.find('\t')));
    }
    // The script asks the program only while must_have_one_noun is empty, so fixed arguments take
    // precedence until one of them has been given.
    if (cmd.ValidArgsFunction) buf += "    has_completion_function=1\n";
    buf += "    noun_aliases=()\n";
    std::vector<std::string> arg_aliases = cmd.ArgAliases;
    std::sort(arg_aliases.begin(), arg_aliases.end());
    // Offered only when nothing else matches the current word, but a typed alias satisfies the
    // argument just as the listed nouns do.
    for (const std::string& alias : arg_aliases) Line(buf, "noun_aliases", alias);
    buf += "}\n\n";
  };
  write(*this);

  buf += base::ReplaceAll(kPostscript, "@M@", base::ReplaceAll(name, ":", "__"));
  out << buf;
  // Flushed before the test, so that a write error held back by buffering is seen here.
  out.flush();
  if (!out) throw base::Error("cannot write the completion script");
}

void Command::GenBashCompletionFile(const std::string& path) {
  // Generated in memory first, so an exception while building leaves a file already at the path as
  // it was.
  std::ostringstream out;
  GenBashCompletion(out);
  file::WriteFile(path, out.str(), 0666);
}

}  // namespace zuvak::vipex
