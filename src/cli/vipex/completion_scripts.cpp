// Completion scripts for bash, zsh, fish and PowerShell. Each script asks the program itself for
// candidates through the hidden completion command and applies the directive of the answer.
#include <ostream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "cli/vipex/command.h"
#include "core/file.h"

namespace zuvak::vipex {

namespace {

// The directive bits as script variables; PowerShell's names begin with a capital letter.
std::string Fill(std::string_view script, const std::string& name, const std::string& func_name,
                 bool with_descriptions) {
  // The name goes in first, and each later pass scans the text with the name already in it, so a
  // program name must not contain one of the later markers. A lone at sign, as in the shells' own
  // array syntax words[@], matches no marker and stays as it is.
  std::string out = base::ReplaceAll(script, "@N@", name);
  // Only the fish script uses this marker, because its function names are built from a changed
  // form of the program's name. In the other three scripts the pass finds nothing.
  out = base::ReplaceAll(out, "@F@", func_name);
  // Pads the name with blanks on the right to 36 columns: a name of 4 letters gets 32 blanks, and
  // one longer than 36 is kept whole. It lands in a comment line of the script, so the width has
  // no effect on completion.
  out = base::ReplaceAll(out, "@HEAD@", base::Sprintf("%-36s", name));
  // Whether descriptions are wanted is settled here, when the script is written, not when the user
  // presses the key. The rest of the text is the same for both forms, since a tab and a
  // description after a candidate are optional to all four scripts.
  out = base::ReplaceAll(out, "@CMD@", with_descriptions ? "__complete" : "__completeNoDesc");
  // The bits are written as decimal text from the constants this program is compiled with, so an
  // installed script has to come from a build with the same values. The fish script tests a bit
  // with floor(directive / bit) % 2, which needs each constant to be a single bit and not zero:
  // for a directive of 6 and a bit of 4 it gets floor(1.5) % 2 = 1, for a bit of 8 it gets 0.
  out = base::ReplaceAll(out, "@ERR@", std::to_string(kShellCompDirectiveError));
  // Asks for no blank after an inserted candidate. Each shell gets there differently: bash through
  // compopt, zsh through an empty suffix, fish through a second, made-up candidate, and PowerShell
  // by appending an empty string where it would append a blank.
  out = base::ReplaceAll(out, "@NOSPACE@", std::to_string(kShellCompDirectiveNoSpace));
  // Turns off the fallback to file names. Without this bit the shells offer files once the answer
  // brings nothing that fits the current word.
  out = base::ReplaceAll(out, "@NOFILE@", std::to_string(kShellCompDirectiveNoFileComp));
  // With this bit or the next one the lines of the answer are not candidates: here they are file
  // extensions, there a directory whose folders are listed. Bash and zsh pass them to their own
  // file completion. Fish and PowerShell return before offering them, so that an extension such as
  // yaml does not show up as a candidate.
  out = base::ReplaceAll(out, "@FILEEXT@", std::to_string(kShellCompDirectiveFilterFileExt));
  return base::ReplaceAll(out, "@DIRS@", std::to_string(kShellCompDirectiveFilterDirs));
}

// The entry is __start_@N@, which the last lines register with complete. Its locals cur, words,
// out and directive are seen by the functions it calls, because bash scopes locals dynamically,
// and that is how the steps pass data. cur loses its flag text on the way, so --out=a is matched
// as a. Descriptions share the terminal line: with 80 columns and a longest candidate of 10, 80 -
// 10 - 4 = 66 characters remain, the 4 being two blanks and two parentheses, and a longer text is
// cut to 65 plus an ellipsis.
constexpr std::string_view kBashV2 = R"SCRIPT(# bash completion V2 for @HEAD@ -*- shell-script -*-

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

# Asks the program; sets out (the candidates) and directive.
__@N@_get_completion_results()
{
    local requestComp lastParam lastChar args

    # The first word, not the program's name: an alias of the program completes too.
    args=("${words[@]:1}")
    requestComp="${words[0]} @CMD@ ${args[*]}"

    lastParam=${words[$((${#words[@]}-1))]}
    lastChar=${lastParam:$((${#lastParam}-1)):1}
    __@N@_debug "lastParam ${lastParam}, lastChar ${lastChar}"

    if [[ -z ${cur} && ${lastChar} != = ]]; then
        # A blank was typed: a new, empty word begins.
        requestComp="${requestComp} ''"
    fi

    # A flag with its value: only the value is completed.
    if [[ ${cur} == -*=* ]]; then
        cur="${cur#*=}"
    fi

    __@N@_debug "Calling ${requestComp}"
    out=$(eval "${requestComp}" 2>/dev/null)

    if [[ ${out} == *:* ]]; then
        directive=${out##*:}
        out=${out%%:*}
    else
        directive=0
    fi
    __@N@_debug "The completion directive is: ${directive}"
    __@N@_debug "The completions are: ${out}"
}

__@N@_process_completion_results()
{
    local shellCompDirectiveError=@ERR@
    local shellCompDirectiveNoSpace=@NOSPACE@
    local shellCompDirectiveNoFileComp=@NOFILE@
    local shellCompDirectiveFilterFileExt=@FILEEXT@
    local shellCompDirectiveFilterDirs=@DIRS@

    if (((directive & shellCompDirectiveError) != 0)); then
        __@N@_debug "Received error from the completion request"
        return
    fi

    if (((directive & shellCompDirectiveNoSpace) != 0)); then
        if [[ $(type -t compopt) == builtin ]]; then
            __@N@_debug "Activating no space"
            compopt -o nospace
        else
            __@N@_debug "No space directive not supported in this version of bash"
        fi
    fi
    if (((directive & shellCompDirectiveNoFileComp) != 0)); then
        if [[ $(type -t compopt) == builtin ]]; then
            __@N@_debug "Activating no file completion"
            compopt +o default
        else
            __@N@_debug "No file completion directive not supported in this version of bash"
        fi
    fi

    if (((directive & shellCompDirectiveFilterFileExt) != 0)); then
        local fullFilter="" filter
        for filter in ${out}; do
            fullFilter+="${filter}|"
        done
        __@N@_debug "File filtering command: _filedir ${fullFilter}"
        _filedir "${fullFilter}"
    elif (((directive & shellCompDirectiveFilterDirs) != 0)); then
        local subdir
        subdir=${out%$'\n'}
        if [[ -n ${subdir} ]]; then
            __@N@_debug "Listing directories in ${subdir}"
            pushd "${subdir}" >/dev/null 2>&1 && _filedir -d && popd >/dev/null 2>&1 || return
        else
            __@N@_debug "Listing directories in ."
            _filedir -d
        fi
    else
        __@N@_handle_completion_types
    fi

    __@N@_handle_special_char "${cur}" :
    __@N@_handle_special_char "${cur}" =
}

__@N@_handle_completion_types()
{
    __@N@_debug "COMP_TYPE: ${COMP_TYPE}"
    case ${COMP_TYPE} in
    37|42)
        # Menu completion inserts one candidate at a time, or all at once: no descriptions.
        local tab=$'\t' comp
        while IFS='' read -r comp; do
            [[ -z ${comp} ]] && continue
            comp=${comp%%${tab}*}
            if [[ ${comp} == "${cur}"* ]]; then
                COMPREPLY+=("${comp}")
            fi
        done <<<"${out}"
        ;;
    *)
        __@N@_handle_standard_completion_case
        ;;
    esac
}

__@N@_handle_standard_completion_case()
{
    local tab=$'\t' comp compline longest=0

    # The candidates are compared as text, never expanded by the shell.
    while IFS='' read -r compline; do
        [[ -z ${compline} ]] && continue
        comp=${compline%%${tab}*}
        if [[ ${comp} == "${cur}"* ]]; then
            COMPREPLY+=("${compline}")
            if ((${#comp} > longest)); then
                longest=${#comp}
            fi
        fi
    done <<<"${out}"

    if [[ ${out} != *${tab}* ]]; then
        return
    fi
    if ((${#COMPREPLY[@]} == 1)); then
        __@N@_debug "One completion left: ${COMPREPLY[0]}"
        COMPREPLY[0]=${COMPREPLY[0]%%${tab}*}
    else
        __@N@_format_comp_descriptions "${longest}"
    fi
}

# Removes from every reply the part of the current word up to the last char, when the shell
# breaks words at that char.
__@N@_handle_special_char()
{
    local comp="$1" char=$2
    if [[ ${comp} == *"${char}"* && ${COMP_WORDBREAKS} == *"${char}"* ]]; then
        local word=${comp%"${comp##*"${char}"}"}
        local idx=${#COMPREPLY[*]}
        while ((--idx >= 0)); do
            COMPREPLY[idx]=${COMPREPLY[idx]#"${word}"}
        done
    fi
}

__@N@_format_comp_descriptions()
{
    local tab=$'\t' comp desc maxdesclength ci
    local longest=$1

    for ci in "${!COMPREPLY[@]}"; do
        comp=${COMPREPLY[ci]}
        if [[ ${comp} == *${tab}* ]]; then
            desc=${comp#*${tab}}
            comp=${comp%%${tab}*}

            maxdesclength=$((COLUMNS - longest - 4))
            if ((maxdesclength > 8)); then
                # Aligned descriptions.
                printf -v comp "%-${longest}s" "${comp}"
            else
                maxdesclength=$((COLUMNS - ${#comp} - 4))
            fi

            if ((maxdesclength > 0)); then
                if ((${#desc} > maxdesclength)); then
                    desc=${desc:0:$((maxdesclength - 1))}
                    desc+="…"
                fi
                comp+="  (${desc})"
            fi
            COMPREPLY[ci]=${comp}
            __@N@_debug "Final comp: ${comp}"
        fi
    done
}

__start_@N@()
{
    local cur prev words cword split

    COMPREPLY=()

    # "=" and ":" stay inside the words.
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n "=:" || return
    else
        __@N@_init_completion -n "=:" || return
    fi

    __@N@_debug
    __@N@_debug "========= starting completion logic =========="
    __@N@_debug "cur is ${cur}, words[*] is ${words[*]}, #words[@] is ${#words[@]}, cword is ${cword}"

    # Words after the cursor do not count.
    words=("${words[@]:0:$cword+1}")
    __@N@_debug "Truncated words[*]: ${words[*]},"

    local out directive
    __@N@_get_completion_results
    __@N@_process_completion_results
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_@N@ @N@
else
    complete -o default -o nospace -F __start_@N@ @N@
fi

# ex: ts=4 sw=4 et filetype=sh
)SCRIPT";

// The text has to begin with #compdef, hence no line break after the opening parenthesis: zsh's
// completion system looks for that tag in the first line of the file. The last line of the answer
// is the directive if it begins with a colon; the others go into two lists. completions holds them
// for _describe, which splits at a colon, so a:b with the text t is stored as a\:b:t. raw keeps
// them unescaped for the two file filters, where yaml turns into the pattern *.yaml. For --out=x
// the offered values get --out= in front through -P.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @N@
# zsh completion for @HEAD@ -*- shell-script -*-

__@N@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        echo "$*" >> "${file}"
    fi
}

_@N@()
{
    local shellCompDirectiveError=@ERR@
    local shellCompDirectiveNoSpace=@NOSPACE@
    local shellCompDirectiveNoFileComp=@NOFILE@
    local shellCompDirectiveFilterFileExt=@FILEEXT@
    local shellCompDirectiveFilterDirs=@DIRS@

    local lastParam lastChar flagPrefix requestComp out directive line comp desc
    local -a lines completions raw

    __@N@_debug "========= starting completion logic =========="
    __@N@_debug "CURRENT: ${CURRENT}, words[*]: ${words[*]}"

    # Words after the cursor do not count.
    words=("${(@)words[1,CURRENT]}")
    __@N@_debug "Truncated words[*]: ${words[*]},"

    lastParam=${words[-1]}
    lastChar=${lastParam[-1]}
    __@N@_debug "lastParam: ${lastParam}, lastChar: ${lastChar}"

    # A flag with its value: the offered values carry the flag text in front.
    if [[ ${lastParam} == -*=* ]]; then
        flagPrefix="${lastParam%=*}="
        __@N@_debug "Setting flag prefix to: ${flagPrefix}"
    fi

    # The first word, not the program's name: an alias of the program completes too.
    requestComp="${words[1]} @CMD@ ${words[2,-1]}"
    if [[ -z ${lastChar} ]]; then
        # A blank was typed: a new, empty word begins.
        requestComp="${requestComp} \"\""
    fi

    __@N@_debug "About to call: eval ${requestComp}"
    out=$(eval ${requestComp} 2>/dev/null)
    __@N@_debug "completion output: ${out}"

    lines=("${(@f)out}")
    if [[ ${#lines} -gt 0 && ${lines[-1][1]} == : ]]; then
        directive=${lines[-1][2,-1]}
        lines=("${(@)lines[1,-2]}")
    else
        directive=0
    fi
    [[ -z ${directive} ]] && directive=0
    __@N@_debug "directive: ${directive}"

    if (( (directive & shellCompDirectiveError) != 0 )); then
        __@N@_debug "Completion received error. Ignoring completions."
        return
    fi

    for line in "${lines[@]}"; do
        [[ -z ${line} ]] && continue
        comp=${line%%$'\t'*}
        raw+=("${comp}")
        if [[ ${line} == *$'\t'* ]]; then
            desc=${line#*$'\t'}
            completions+=("${comp//:/\\:}:${desc}")
        else
            completions+=("${comp//:/\\:}")
        fi
        __@N@_debug "Adding completion: ${completions[-1]}"
    done

    local -a opts
    if (( (directive & shellCompDirectiveNoSpace) != 0 )); then
        __@N@_debug "Activating nospace."
        opts+=(-S '')
    fi
    if [[ -n ${flagPrefix} ]]; then
        opts+=(-P "${flagPrefix}")
    fi

    if (( (directive & shellCompDirectiveFilterFileExt) != 0 )); then
        local -a globs
        local filter
        for filter in "${raw[@]}"; do
            if [[ ${filter[1]} == '*' ]]; then
                globs+=(-g "${filter}")
            else
                globs+=(-g "*.${filter}")
            fi
        done
        __@N@_debug "File filtering: _files ${globs[*]}"
        _files "${globs[@]}"
    elif (( (directive & shellCompDirectiveFilterDirs) != 0 )); then
        local subdir=${raw[1]}
        if [[ -n ${subdir} ]]; then
            __@N@_debug "Listing directories in ${subdir}"
            _files -/ -W "${subdir}"
        else
            __@N@_debug "Listing directories in ."
            _files -/
        fi
    else
        __@N@_debug "Calling _describe"
        if _describe "completions" completions "${opts[@]}"; then
            __@N@_debug "_describe found some completions"
            return 0
        fi
        if (( (directive & shellCompDirectiveNoFileComp) != 0 )); then
            __@N@_debug "deactivating file completion"
            # Failing lets the shell try its other matching rules.
            return 1
        fi
        _arguments '*:filename:_files'
    fi
}

# Run only when the completion system calls this file as _@N@, not when it is sourced.
if [ "${funcstack[1]}" = "_@N@" ]; then
    _@N@
fi
)SCRIPT";

// Fish runs __@F@_prepare_completions as the condition of the complete rule at the end and then
// expands __@F@_comp_results, the global that the condition has just filled; the single quotes
// delay the expansion until then. A condition that returns 1 switches the rule off and with it -f,
// so fish offers files. The answer travels as lines, candidates first and the directive last, and
// that order must be kept. When no blank is wanted, a sole candidate ab is offered as both ab and
// "ab.", whose common part ab is all that fish inserts.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @HEAD@ -*- shell-script -*-

function __@F@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

function __@F@_perform_completion
    __@F@_debug "Starting __@F@_perform_completion"

    # The tokens before the cursor, and the current one escaped so that a blank in it survives.
    set -l args (commandline -opc)
    set -l lastArg (string escape -- (commandline -ct))
    __@F@_debug "args: $args"
    __@F@_debug "last arg: $lastArg"

    # The first token, not the program's name: an alias of the program completes too.
    set -l requestComp "$args[1] @CMD@ $args[2..-1] $lastArg"
    __@F@_debug "Calling $requestComp"
    set -l results (eval $requestComp 2> /dev/null)

    # Empty lines at the end are dropped; the last line left is the directive.
    while test (count $results) -gt 0; and test -z (string trim -- "$results[-1]")
        set -e results[-1]
    end
    set -l n (count $results)
    if test $n -eq 0
        return
    end
    set -l directiveLine $results[$n]
    set -l comps
    if test $n -gt 1
        set comps $results[1..(math $n - 1)]
    end

    # A flag with its value: the candidates carry the flag text in front.
    set -l flagPrefix (string match -r -- '^-.*=' "$lastArg")
    for comp in $comps
        printf "%s%s\n" "$flagPrefix" "$comp"
    end
    printf "%s\n" "$directiveLine"
end

function __@F@_prepare_completions
    __@F@_debug ""
    __@F@_debug "========= starting completion logic =========="

    set --erase __@F@_comp_results

    set -l results (__@F@_perform_completion)
    __@F@_debug "Completion results: $results"
    if test -z "$results"
        __@F@_debug "No completion, probably due to a failure"
        return 1
    end

    set -l n (count $results)
    set -l directive (string sub --start 2 -- $results[$n])
    if test -z "$directive"
        set directive 0
    end
    set -l comps
    if test $n -gt 1
        set comps $results[1..(math $n - 1)]
    end
    __@F@_debug "Directive: $directive"

    set -l shellCompDirectiveError @ERR@
    set -l shellCompDirectiveNoSpace @NOSPACE@
    set -l shellCompDirectiveNoFileComp @NOFILE@
    set -l shellCompDirectiveFilterFileExt @FILEEXT@
    set -l shellCompDirectiveFilterDirs @DIRS@

    set -l compErr (math --scale 0 "floor($directive / $shellCompDirectiveError) % 2")
    if test $compErr -eq 1
        __@F@_debug "Received error directive: aborting."
        return 1
    end

    # fish cannot filter file names: it completes all of them instead.
    set -l filefilter (math --scale 0 "floor($directive / $shellCompDirectiveFilterFileExt) % 2")
    set -l dirfilter (math --scale 0 "floor($directive / $shellCompDirectiveFilterDirs) % 2")
    if test $filefilter -eq 1; or test $dirfilter -eq 1
        __@F@_debug "File extension filtering or directory filtering not supported"
        return 1
    end

    set -l nospace (math --scale 0 "floor($directive / $shellCompDirectiveNoSpace) % 2")
    set -l nofiles (math --scale 0 "floor($directive / $shellCompDirectiveNoFileComp) % 2")
    __@F@_debug "nospace: $nospace, nofiles: $nofiles"

    set --global __@F@_comp_results $comps

    if test $nospace -eq 1; or test $nofiles -eq 0
        set -l prefix (commandline -t | string escape --style=regex)
        set --global __@F@_comp_results (string match -r -- "^$prefix.*" $__@F@_comp_results)
        set -l numComps (count $__@F@_comp_results)
        __@F@_debug "Candidates starting with the current token: $numComps"

        if test $numComps -eq 1; and test $nospace -eq 1
            # Two choices keep fish from adding a space.
            set -l split (string split --max 1 \t -- $__@F@_comp_results[1])
            if not string match -q -r -- '[@=/:.,]$' "$split[1]"
                set --global __@F@_comp_results $split[1] $split[1].
            end
        end

        if test $numComps -eq 0; and test $nofiles -eq 0
            __@F@_debug "Requesting file completion"
            return 1
        end
    end

    return 0
end

# Completions defined elsewhere for @N@ are loaded first, so that erasing them sticks.
if type -q "@N@"
    complete --do-complete "@N@ " > /dev/null 2>&1
end

complete -c @N@ -e

complete -c @N@ -n '__@F@_prepare_completions' -f -a '$__@F@_comp_results'
)SCRIPT";

// The block runs the rebuilt command line and takes the last line of the answer as the directive
// before the rest is split at tabs. A missing description becomes one blank, since
// CompletionResult refuses an empty tool tip. The flag text is cut off before matching and put
// back afterwards: --out=a is matched as a and offered as --out=abc. What is inserted depends on
// the function bound to Tab: with Complete and several candidates the padded name with its
// description, with MenuComplete the escaped name plus the blank, otherwise the escaped name
// alone.
constexpr std::string_view kPowerShell =
    R"SCRIPT(# powershell completion for @HEAD@ -*- shell-script -*-

function __@N@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

# A backtick before every blank and every character PowerShell would read as syntax.
filter __@N@_escapeStringWithSpecialChars {
    $_ -replace '\s|#|@|\$|;|,|''|\{|\}|\(|\)|"|`|\||<|>|&','`$&'
}

Register-ArgumentCompleter -CommandName '@N@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $errBit = @ERR@
    $noSpaceBit = @NOSPACE@
    $noFileBit = @NOFILE@
    $fileExtBit = @FILEEXT@
    $dirsBit = @DIRS@

    # The command line up to the cursor.
    $line = "$($commandAst.CommandElements)"
    if ($line.Length -gt $cursorPosition) {
        $line = $line.Substring(0, $cursorPosition)
    }
    __@N@_debug "completing: $line (word: $wordToComplete, cursor: $cursorPosition)"

    # The first word is the program called, so that an alias completes too.
    $program, $rest = $line.Split(" ", 2)
    $request = "$program @CMD@ $rest"

    # The word passed in is wrong after the cursor was moved: take the last argument again.
    if ($wordToComplete -ne "") {
        $wordToComplete = $rest.Split(" ")[-1]
    }

    $flagText = $null
    if ($wordToComplete -like "--*=*") {
        $flagText, $wordToComplete = $wordToComplete.Split("=", 2)
    }
    if ($wordToComplete -eq "" -and $null -eq $flagText) {
        # A blank was typed: a new, empty word begins.
        $request = $request + ' `"`"'
    }

    __@N@_debug "request: $request"
    $answer = Invoke-Expression -Command "$request" 2>$null | Out-String -Stream
    if (-not $answer) {
        return
    }

    $last = $answer[-1]
    $directive = 0
    if ($last.TrimStart(':') -ne "") {
        $directive = [int]$last.TrimStart(':')
    }
    $answer = $answer | Where-Object { $_ -ne $last }
    __@N@_debug "directive: $directive"

    if (($directive -band $errBit) -ne 0) {
        return
    }

    $widest = 0
    [Array]$items = $answer | ForEach-Object {
        $name, $desc = $_.Split("`t", 2)
        if (-not $desc) {
            $desc = " "
        }
        if ($name.Length -gt $widest) {
            $widest = $name.Length
        }
        @{ Name = "$name"; Description = "$desc" }
    }

    $blank = " "
    if (($directive -band $noSpaceBit) -ne 0) {
        $blank = ""
    }
    if ((($directive -band $fileExtBit) -ne 0) -or (($directive -band $dirsBit) -ne 0)) {
        __@N@_debug "file and directory filters are not supported"
        return
    }

    [Array]$items = $items | Where-Object { $_.Name -like "$wordToComplete*" } | ForEach-Object {
        if ($null -ne $flagText) {
            $_.Name = $flagText + "=" + $_.Name
        }
        $_
    }

    if ($items.Length -eq 0) {
        if (($directive -band $noFileBit) -ne 0) {
            # An empty string keeps PowerShell from falling back to paths.
            ""
        }
        return
    }

    $tabMode = (Get-PSReadLineKeyHandler | Where-Object { $_.Key -eq "Tab" }).Function
    foreach ($item in $items) {
        $escaped = $item.Name | __@N@_escapeStringWithSpecialChars
        if ($tabMode -eq "Complete") {
            if ($items.Length -eq 1) {
                [System.Management.Automation.CompletionResult]::new($escaped + $blank, "$($item.Name)", 'ParameterValue', "$($item.Description)")
            } else {
                $shown = $item.Name.PadRight($widest)
                if ($item.Description -ne " ") {
                    $shown = $shown + "  ($($item.Description))"
                }
                [System.Management.Automation.CompletionResult]::new($shown, $shown, 'ParameterValue', "$($item.Description)")
            }
        } elseif ($tabMode -eq "MenuComplete") {
            [System.Management.Automation.CompletionResult]::new($escaped + $blank, "$($item.Name)", 'ParameterValue', "$($item.Description)")
        } else {
            [System.Management.Automation.CompletionResult]::new($escaped, "$($item.Name)", 'ParameterValue', "$($item.Description)")
        }
    }
}
)SCRIPT";

// Makes the name that fish functions and the global __@F@_comp_results are built from: my-tool
// becomes my_tool, because a fish variable name cannot hold a dash or a colon. The mapping is not
// one to one, as my-tool and my_tool give the same result.
std::string FishName(std::string name) {
  for (char& c : name) {
    if (c == '-' || c == ':') c = '_';
  }
  return name;
}

// The script is assembled first and written in one piece.
void WriteScript(std::ostream& out, const std::string& script) {
  out << script;
  // A buffered stream may accept the text and fail only when it reaches the device, for example on
  // a full disk. Flushing first brings such a failure out before the test; without it the function
  // could return as if the script had been written.
  out.flush();
  if (!out) throw base::Error("cannot write the completion script");
}

void WriteScriptFile(const std::string& path, const std::string& script) {
  // The leading zero makes the mode octal: read and write for owner, group and others, with no
  // execute bit, because a shell sources the script and does not start it as a program. Without
  // the zero, 666 would be octal 1232, a different set of bits.
  file::WriteFile(path, script, 0666);
}

// The four builders differ only in the template and in the name used for functions. Each takes the
// name from the command it is given and does not climb to a parent, so that command has to be the
// one whose name the user types first.
std::string BashCompletionV2Script(Command& root, bool with_descriptions) {
  return Fill(kBashV2, root.Name(), root.Name(), with_descriptions);
}

std::string ZshCompletionScript(Command& root, bool with_descriptions) {
  return Fill(kZsh, root.Name(), root.Name(), with_descriptions);
}

// The one builder that passes two different names: for my-tool the functions begin with
// __my_tool_, while complete -c and type -q get my-tool, the word the shell looks up.
std::string FishCompletionScript(Command& root, bool with_descriptions) {
  return Fill(kFish, root.Name(), FishName(root.Name()), with_descriptions);
}

std::string PowerShellCompletionScript(Command& root, bool with_descriptions) {
  return Fill(kPowerShell, root.Name(), root.Name(), with_descriptions);
}

}  // namespace

// The script text is complete before the stream is touched, so an error while building it leaves
// the stream as it was. A failed write reaches the caller as base::Error from WriteScript.
void Command::GenBashCompletionV2(std::ostream& out, bool with_descriptions) {
  WriteScript(out, BashCompletionV2Script(*this, with_descriptions));
}
void Command::GenBashCompletionFileV2(const std::string& path, bool with_descriptions) {
  WriteScriptFile(path, BashCompletionV2Script(*this, with_descriptions));
}
// The zsh methods have no parameter for descriptions; the choice lies in the name instead. The
// plain name makes the script call __complete, the one ending in NoDesc __completeNoDesc.
void Command::GenZshCompletion(std::ostream& out) {
  WriteScript(out, ZshCompletionScript(*this, true));
}
void Command::GenZshCompletionNoDesc(std::ostream& out) {
  WriteScript(out, ZshCompletionScript(*this, false));
}
// The guard at the end of the script runs the completion only when zsh loads the file as the
// function _@N@, and zsh names that function after the file. For my-tool the path should therefore
// end in _my-tool; this is not checked here.
void Command::GenZshCompletionFile(const std::string& path) {
  WriteScriptFile(path, ZshCompletionScript(*this, true));
}
void Command::GenZshCompletionFileNoDesc(const std::string& path) {
  WriteScriptFile(path, ZshCompletionScript(*this, false));
}
void Command::GenFishCompletion(std::ostream& out, bool with_descriptions) {
  WriteScript(out, FishCompletionScript(*this, with_descriptions));
}
// Fish loads completions by file name, so for my-tool the path should end in my-tool.fish, with
// the real name and not the form that FishName gives.
void Command::GenFishCompletionFile(const std::string& path, bool with_descriptions) {
  WriteScriptFile(path, FishCompletionScript(*this, with_descriptions));
}
// Here the plain name leaves descriptions out and the longer name adds them, the reverse of the
// zsh pair. Mind this when copying a call from one shell to another.
void Command::GenPowerShellCompletion(std::ostream& out) {
  WriteScript(out, PowerShellCompletionScript(*this, false));
}
// With Complete bound to Tab and several candidates, the description becomes part of the listed
// text, after the name padded to the widest one; in the other cases it is the tool tip only.
void Command::GenPowerShellCompletionWithDesc(std::ostream& out) {
  WriteScript(out, PowerShellCompletionScript(*this, true));
}
// PowerShell does not search a folder for completers: the file takes effect once it is sourced,
// for instance from the user's profile.
void Command::GenPowerShellCompletionFile(const std::string& path) {
  WriteScriptFile(path, PowerShellCompletionScript(*this, false));
}
void Command::GenPowerShellCompletionFileWithDesc(const std::string& path) {
  WriteScriptFile(path, PowerShellCompletionScript(*this, true));
}

}  // namespace zuvak::vipex
