// Finding the command that an argument list names, and "Did you mean this?" suggestions.
#include <algorithm>
#include <numeric>

#include "base/format.h"
#include "base/strings.h"
#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"

namespace zuvak::vipex {

namespace {

// Whether a flag given as `--name` takes no value (it has a no-value default). Unknown flags
// count as taking one.
bool HasNoOptDefVal(std::string_view name, const FlagSet& flags) {
  const Flag* f = flags.Lookup(name);
  return f != nullptr && !f->NoOptDefVal.empty();
}

bool ShortHasNoOptDefVal(std::string_view name, const FlagSet& flags) {
  if (name.empty()) return false;
  // Only the first byte is looked up, as shorthands are single characters.
  const Flag* f = flags.ShorthandLookup(name.substr(0, 1));
  return f != nullptr && !f->NoOptDefVal.empty();
}

bool IsFlagArg(std::string_view arg) {
  // A lone "-" or "--" is not a flag here.
  return (arg.size() >= 3 && arg.substr(0, 2) == "--") ||
         (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// A flag word whose value is the next word.
bool TakesNextValue(std::string_view s, const FlagSet& flags) {
  // "--out=x" carries its own value. Below, "-n" may take the next word, but "-n5" is longer than
  // two characters and does not.
  if (s.find('=') != std::string_view::npos) return false;
  if (s.substr(0, 2) == "--") return !HasNoOptDefVal(s.substr(2), flags);
  return s.size() == 2 && s[0] == '-' && !ShortHasNoOptDefVal(s.substr(1), flags);
}

// Levenshtein distance over bytes.
size_t Distance(std::string a, std::string b, bool ignore_case) {
  if (ignore_case) {
    a = base::ToLower(a);
    b = base::ToLower(b);
  }
  // One row of the usual table is enough: row[j] is the distance between the bytes of `a` handled
  // so far and the first j bytes of `b`. It starts as 0, 1, 2 and so on, the cost of inserting j
  // bytes.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      // `diag` is the old row[j - 1], saved before it was overwritten. Equal bytes cost nothing;
      // otherwise the cheapest of deletion, insertion and replacement adds 1, so "srve" and
      // "serve" are 1 apart.
      row[j] = a[i - 1] == b[j - 1] ? diag : 1 + std::min({up, row[j - 1], diag});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

size_t LevenshteinDistance(std::string_view a, std::string_view b, bool ignore_case) {
  return Distance(std::string(a), std::string(b), ignore_case);
}

// Returns positions and not the words, so that Find() can remove exactly the word that named a
// command. If --out takes a value, {"--out", "x", "db"} gives {2}.
std::vector<size_t> Command::StripFlags(const std::vector<std::string>& args) {
  std::vector<size_t> words;
  if (args.empty()) return words;
  // The flags must be merged first, since an unknown flag would be taken to swallow the next word.
  MergePersistentFlags();
  FlagSet& flags = Flags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s[0] == '-' && TakesNextValue(s, flags)) {
      // Its value follows; with nothing after the value there is no command word either.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(i);
  }
  return words;
}

Command* Command::FindNext(const std::string& word) {
  EnsureCommands();
  std::vector<Command*> matches;
  for (auto& c : commands_) {
    // An exact name or alias wins at once, even over prefix matches collected earlier.
    if (c->Name() == word || c->HasAlias(word)) {
      c->called_as_name_ = word;
      return c.get();
    }
    if (PrefixMatchingEnabled) {
      if (c->Name().starts_with(word)) {
        c->called_as_name_ = c->Name();
        matches.push_back(c.get());
      } else {
        for (const auto& alias : c->Aliases) {
          if (alias.starts_with(word)) {
            c->called_as_name_ = alias;
            matches.push_back(c.get());
            // One matching alias is enough; counting a command twice would make its own match look
            // ambiguous.
            break;
          }
        }
      }
    }
  }
  // A prefix must be unique: with "serve" and "set", "ser" finds serve but "se" finds nothing.
  return matches.size() == 1 ? matches[0] : nullptr;
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> left = args;
  while (true) {
    // Flags are judged anew by each command reached. If -n takes a value, {"db", "-n", "db",
    // "dump"} first loses its leading "db", then "dump", and ends at dump with {"-n", "db"}.
    std::vector<size_t> words = c->StripFlags(left);
    if (words.empty()) break;
    Command* next = c->FindNext(left[words[0]]);
    if (next == nullptr) break;
    // The word that named the command goes; a flag value equal to it stays in place.
    left.erase(left.begin() + static_cast<ptrdiff_t>(words[0]));
    c = next;
  }
  // Without an argument rule, the root refuses a word that names none of its children.
  if (!c->Args && c->HasSubCommands() && !c->HasParent()) {
    std::vector<size_t> words = c->StripFlags(left);
    if (!words.empty()) {
      const std::string& first = left[words[0]];
      throw base::Error(base::Sprintf("unknown command %q for %q%s", first, c->CommandPath(),
                                      c->FindSuggestions(first)));
    }
  }
  return {c, left};
}

// Unlike Find(), this parses the flags met at each level on that level's command before going
// down. If --cfg takes a value, {"--cfg", "a", "db", "-n", "3"} parses the first two words here
// and passes {"-n", "3"} to db.
std::pair<Command*, std::vector<std::string>> Command::Traverse(
    const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  bool in_flag = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("--") && !base::Contains(arg, "=")) {
      in_flag = !HasNoOptDefVal(std::string_view(arg).substr(2), Flags());
      flags.push_back(arg);
      continue;
    }
    if (arg.starts_with("-") && !base::Contains(arg, "=") && arg.size() == 2 &&
        !ShortHasNoOptDefVal(std::string_view(arg).substr(1), Flags())) {
      in_flag = true;
      flags.push_back(arg);
      continue;
    }
    // The word after such a flag is its value and must not be looked up as a command.
    if (in_flag) {
      in_flag = false;
      flags.push_back(arg);
      continue;
    }
    if (IsFlagArg(arg)) {
      flags.push_back(arg);
      continue;
    }
    Command* next = FindNext(arg);
    // Nothing was parsed at this level, so the arguments go back whole, flags included.
    if (next == nullptr) return {this, args};
    ParseFlags(flags);
    return next->Traverse(
        std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end()));
  }
  return {this, args};
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) {
  EnsureCommands();
  std::vector<std::string> out;
  for (auto& c : commands_) {
    if (!c->IsAvailableCommand()) continue;
    const std::string name = c->Name();
    bool close = Distance(std::string(typed), name, true) <=
                 static_cast<size_t>(std::max(SuggestionsMinimumDistance, 0));
    bool prefix = base::ToLower(name).starts_with(base::ToLower(typed));
    if (close || prefix) out.push_back(name);
    for (const auto& word : c->SuggestFor) {
      if (base::EqualFold(typed, word)) out.push_back(name);
    }
  }
  return out;
}

std::string Command::FindSuggestions(const std::string& word) {
  if (DisableSuggestions) return "";
  // A limit of 0 or less becomes 2, and the change stays in the field for later calls.
  if (SuggestionsMinimumDistance <= 0) SuggestionsMinimumDistance = 2;
  std::vector<std::string> names = SuggestionsFor(word);
  if (names.empty()) return "";
  // Starts with a blank line because Find() appends this text directly to its error message.
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += base::Sprintf("\t%v\n", n);
  return out;
}

}  // namespace zuvak::vipex
