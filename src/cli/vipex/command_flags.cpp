// A command's flag sets and their derived views, required flags and flag groups.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "cli/vipex/command.h"

namespace zuvak::vipex {

// Each set made here writes its messages to the same buffer, flag_error_buf_. The callback holds
// the raw this pointer, so a set, including one handed to a caller by LocalNonPersistentFlags(),
// must not write once the command is gone.
std::unique_ptr<FlagSet> Command::NewFlagSet() {
  auto set = std::make_unique<FlagSet>(Name());
  // Made when first written to: a stream is costly to make, a tree has many commands, and a run
  // parses the flags of one.
  set->SetOutputFunc([this]() -> std::ostream& {
    if (!flag_error_buf_) flag_error_buf_ = std::make_unique<std::ostringstream>();
    return *flag_error_buf_;
  });
  return set;
}

FlagSet& Command::Flags() {
  // flags_ is set before the deferred definition runs, so a callback that calls Flags() gets this
  // same set. The callback is taken out of define_flags_ before the call, so it runs once.
  if (!flags_) {
    flags_ = NewFlagSet();
    if (define_flags_) std::exchange(define_flags_, nullptr)(*this);
  }
  return *flags_;
}

// Keeps the callback until Flags() first makes the set, or runs it at once if the set exists. A
// second call before that replaces the callback kept by the first.
void Command::DeferFlags(std::function<void(Command&)> define) {
  if (flags_) {
    define(*this);
  } else {
    define_flags_ = std::move(define);
  }
}

// Unlike Flags(), this does not run a callback kept by DeferFlags().
FlagSet& Command::PersistentFlags() {
  if (!pers_flags_) pers_flags_ = NewFlagSet();
  return *pers_flags_;
}

// The set is added to on each call and not rebuilt, so flags that ancestors gain later are picked
// up by the next call.
void Command::UpdateParentsPersFlags() {
  if (!parents_pers_flags_) {
    parents_pers_flags_ = NewFlagSet();
    parents_pers_flags_->SortFlags = false;
  }
  // Set before the ancestors' flags come in, so that they are added under normalized names.
  if (glob_norm_func_) parents_pers_flags_->SetNormalizeFunc(glob_norm_func_);
  // The nearest ancestor's definition of a name wins.
  VisitParents([&](Command& parent) { parents_pers_flags_->AddFlagSet(parent.PersistentFlags()); });
}

// After this, Flags() also resolves the command's persistent flags and those of its ancestors,
// which parsing and group marking need. The command's own persistent flags go in before the
// ancestors' ones, so its own definition of a name is kept.
void Command::MergePersistentFlags() {
  UpdateParentsPersFlags();
  Flags().AddFlagSet(PersistentFlags());
  Flags().AddFlagSet(*parents_pers_flags_);
}

// Fills a cached set: a flag once added stays until ResetFlags(). The merge must come first,
// because it creates parents_pers_flags_, which the lookups below dereference.
FlagSet& Command::LocalFlags() {
  MergePersistentFlags();
  if (!lflags_) lflags_ = NewFlagSet();
  lflags_->SortFlags = Flags().SortFlags;
  if (glob_norm_func_) lflags_->SetNormalizeFunc(glob_norm_func_);
  // A name that an ancestor defines as persistent is never local, even when shadowed here.
  auto add_from = [&](FlagSet& set) {
    set.VisitAll([&](vipex::Flag& f) {
      // After the merge Flags() holds the ancestors' flags too; the second lookup keeps them out.
      if (lflags_->Lookup(f.Name) == nullptr && parents_pers_flags_->Lookup(f.Name) == nullptr) {
        lflags_->AddFlag(set.LookupShared(f.Name));
      }
    });
  };
  add_from(Flags());
  add_from(PersistentFlags());
  return *lflags_;
}

// The counterpart of LocalFlags(), also cached. The lookup in local matters, for instance, when a
// name was cached as local before an ancestor defined it: it then stays local.
FlagSet& Command::InheritedFlags() {
  MergePersistentFlags();
  if (!iflags_) iflags_ = NewFlagSet();
  FlagSet& local = LocalFlags();
  if (glob_norm_func_) iflags_->SetNormalizeFunc(glob_norm_func_);
  parents_pers_flags_->VisitAll([&](vipex::Flag& f) {
    if (iflags_->Lookup(f.Name) == nullptr && local.Lookup(f.Name) == nullptr) {
      iflags_->AddFlag(parents_pers_flags_->LookupShared(f.Name));
    }
  });
  return *iflags_;
}

// Builds a new set on each call, owned by the caller. With a plain flag "out" and a persistent
// flag "verbose", the result holds "out" alone.
std::unique_ptr<FlagSet> Command::LocalNonPersistentFlags() {
  FlagSet& persistent = PersistentFlags();
  auto out = NewFlagSet();
  FlagSet& local = LocalFlags();
  local.VisitAll([&](vipex::Flag& f) {
    if (persistent.Lookup(f.Name) == nullptr) out->AddFlag(local.LookupShared(f.Name));
  });
  return out;
}

// Looks in the command's own set, then its persistent flags, then the ancestors'. The later
// lookups are needed because Flags() may not have been merged yet. The result is null if no set
// has the name.
std::shared_ptr<vipex::Flag> Command::FlagShared(std::string_view name) {
  if (auto f = Flags().LookupShared(name)) return f;
  if (HasPersistentFlags()) {
    if (auto f = PersistentFlags().LookupShared(name)) return f;
  }
  UpdateParentsPersFlags();
  return parents_pers_flags_->LookupShared(name);
}

// The pointer owns nothing: it is valid only while some set or other holder keeps the flag. Inside
// the class the plain name Flag means this method, hence vipex::Flag for the type.
vipex::Flag* Command::Flag(std::string_view name) { return FlagShared(name).get(); }

void Command::ParseFlags(const std::vector<std::string>& args) {
  if (DisableFlagParsing) return;
  // Without the merge, flags defined by ancestors would be unknown to the parser.
  MergePersistentFlags();
  Flags().ParseErrorsWhitelist.UnknownFlags = FParseErrWhitelist.UnknownFlags;
  Flags().Parse(args);
  // Deprecation notices the parser wrote, each shown once.
  std::string buf = flag_error_buf_ ? flag_error_buf_->str() : "";
  // The printed count is an offset into a buffer that only grows between resets. If one parse
  // leaves 40 characters and the next brings it to 65, the second prints the last 25. When Parse
  // throws, the offset stays, and the next parse that succeeds prints the text.
  if (buf.size() > flag_error_printed_) {
    Print(std::string_view(buf).substr(flag_error_printed_));
    flag_error_printed_ = buf.size();
  }
}

// Drops every definition, a deferred one included. References obtained earlier from Flags() or the
// derived views are invalid afterwards.
void Command::ResetFlags() {
  flag_error_buf_.reset();
  // Goes with the buffer: an old offset would hide the start of the new text.
  flag_error_printed_ = 0;
  define_flags_ = nullptr;
  flags_ = NewFlagSet();
  pers_flags_ = NewFlagSet();
  lflags_.reset();
  iflags_.reset();
  parents_pers_flags_.reset();
}

// Applies to the children present now, recursively. The derived sets take the function from
// glob_norm_func_ when they are next updated.
void Command::SetGlobalNormalizationFunc(FlagSet::NormalizeFunc fn) {
  Flags().SetNormalizeFunc(fn);
  PersistentFlags().SetNormalizeFunc(fn);
  glob_norm_func_ = fn;
  for (auto& c : commands_) c->SetGlobalNormalizationFunc(fn);
}

// ValidateRequiredFlags() tests for the value "true"; completion uses the same annotation to offer
// the flag early.
void Command::MarkFlagRequired(std::string_view name) {
  Flags().SetAnnotation(name, kBashCompOneRequiredFlag, {"true"});
}
void Command::MarkPersistentFlagRequired(std::string_view name) {
  PersistentFlags().SetAnnotation(name, kBashCompOneRequiredFlag, {"true"});
}
// The extensions become the candidates when the flag's value is completed. An empty list has no
// effect there.
void Command::MarkFlagFilename(std::string_view name, std::vector<std::string> extensions) {
  Flags().SetAnnotation(name, kBashCompFilenameExt, std::move(extensions));
}
void Command::MarkPersistentFlagFilename(std::string_view name,
                                         std::vector<std::string> extensions) {
  PersistentFlags().SetAnnotation(name, kBashCompFilenameExt, std::move(extensions));
}
void Command::MarkFlagCustom(std::string_view name, std::string function) {
  Flags().SetAnnotation(name, kBashCompCustom, {std::move(function)});
}
// The empty list makes completion offer directories without naming one to start from.
void Command::MarkFlagDirname(std::string_view name) {
  Flags().SetAnnotation(name, kBashCompSubdirsInDir, {});
}
void Command::MarkPersistentFlagDirname(std::string_view name) {
  PersistentFlags().SetAnnotation(name, kBashCompSubdirsInDir, {});
}

// Gives every member the same group text, the names joined by spaces: "user" and "pass" become
// "user pass". Validation splits it again, so a name must not contain a space, and the same names
// in another order form a separate group. The fault text needs one placeholder, for the name.
void Command::MarkGroup(const std::vector<std::string>& names, const char* annotation,
                        const char* fault) {
  MergePersistentFlags();
  const std::string group = base::Join(names, " ");
  for (const auto& name : names) {
    vipex::Flag* f = Flags().Lookup(name);
    // A logic_error marks a mistake in the program, which the completion code passes on instead of
    // turning into an answer. Names before the missing one keep their mark.
    if (f == nullptr) throw std::logic_error(base::Sprintf(fault, name));
    f->Annotations[annotation].push_back(group);
  }
}

void Command::MarkFlagsRequiredTogether(const std::vector<std::string>& names) {
  MarkGroup(names, kRequiredAsGroup,
            "Failed to find flag %q and mark it as being required in a flag group");
}

void Command::MarkFlagsMutuallyExclusive(const std::vector<std::string>& names) {
  MarkGroup(names, kMutuallyExclusive,
            "Failed to find flag %q and mark it as being in a mutually exclusive flag group");
}

// Must follow ParseFlags(), which merges the inherited flags and sets Changed. All missing flags
// go into one error: host and port give: required flag(s) "host", "port" not set.
void Command::ValidateRequiredFlags() {
  if (DisableFlagParsing) return;
  std::vector<std::string> missing;
  Flags().VisitAll([&](vipex::Flag& f) {
    auto it = f.Annotations.find(kBashCompOneRequiredFlag);
    if (it == f.Annotations.end() || it->second.empty()) return;
    if (it->second[0] == "true" && !f.Changed) missing.push_back(f.Name);
  });
  if (!missing.empty()) {
    throw base::Error(
        base::Sprintf("required flag(s) \"%s\" not set", base::Join(missing, "\", \"")));
  }
}

namespace {

// Group text -> (flag name -> given).
using GroupStatus = std::map<std::string, std::map<std::string, bool>>;

// Called for each flag; the first member met creates the group's entry, and each member then
// records its own state.
void ProcessGroupAnnotation(const FlagSet& flags, const Flag& flag, const char* annotation,
                            GroupStatus& status) {
  auto it = flag.Annotations.find(annotation);
  if (it == flag.Annotations.end()) return;
  for (const auto& group : it->second) {
    auto entry = status.find(group);
    if (entry == status.end()) {
      std::vector<std::string> names = base::Split(group, " ");
      // A group that names a flag the command does not define is passed over.
      bool all = std::all_of(names.begin(), names.end(),
                             [&](const std::string& n) { return flags.Lookup(n) != nullptr; });
      if (!all) continue;
      auto& marks = status[group];
      // Every member starts as not given, so the size of the map is the size of the group.
      for (const auto& n : names) marks[n] = false;
      entry = status.find(group);
    }
    entry->second[flag.Name] = flag.Changed;
  }
}

}  // namespace

// Collects the state of all groups in one walk, then checks them. The maps are ordered, so groups
// are checked in text order and the first one broken is reported.
void Command::ValidateFlagGroups() {
  if (DisableFlagParsing) return;
  FlagSet& flags = Flags();
  GroupStatus together;
  GroupStatus exclusive;
  flags.VisitAll([&](vipex::Flag& f) {
    ProcessGroupAnnotation(flags, f, kRequiredAsGroup, together);
    ProcessGroupAnnotation(flags, f, kMutuallyExclusive, exclusive);
  });
  for (const auto& [group, marks] : together) {
    std::vector<std::string> unset;
    for (const auto& [name, given] : marks) {
      if (!given) unset.push_back(name);
    }
    // All given or none given is fine. For "user pass" with only user given, unset holds one name
    // of two, and the error names pass.
    if (unset.empty() || unset.size() == marks.size()) continue;
    throw base::Error(base::Sprintf(
        "if any flags in the group [%v] are set they must all be set; missing %v", group, unset));
  }
  for (const auto& [group, marks] : exclusive) {
    std::vector<std::string> set;
    for (const auto& [name, given] : marks) {
      if (given) set.push_back(name);
    }
    if (set.size() <= 1) continue;
    throw base::Error(base::Sprintf(
        "if any flags in the group [%v] are set none of the others can be; %v were all set", group,
        set));
  }
}

void Command::DebugFlags() {
  Println("DebugFlags called on " + Name());
  auto line = [](const vipex::Flag& f, const char* where) {
    return "  -" + f.Shorthand + ", --" + f.Name + " [" + f.DefValue + "]  " + f.Value->String() +
           " " + where;
  };
  // A std::function, because the lambda has to call itself for the children.
  std::function<void(Command&)> walk = [&](Command& x) {
    if (x.HasFlags() || x.HasPersistentFlags()) Println(x.Name());
    if (x.HasFlags()) {
      x.Flags().VisitAll([&](vipex::Flag& f) {
        bool persistent = x.PersistentFlags().Lookup(f.Name) != nullptr;
        Println(line(f, persistent ? "  [LP]" : "  [L]"));
      });
    }
    if (x.HasPersistentFlags()) {
      x.PersistentFlags().VisitAll([&](vipex::Flag& f) {
        // Persistent flags already merged into Flags() were printed above, marked [LP].
        if (!x.HasFlags() || x.Flags().Lookup(f.Name) == nullptr) Println(line(f, "  [P]"));
      });
    }
    if (x.flag_error_buf_) Println(x.flag_error_buf_->str());
    // Children may be defined lazily, so they have to exist before the walk goes down.
    x.EnsureCommands();
    for (auto& c : x.commands_) walk(*c);
  };
  walk(*this);
}

}  // namespace zuvak::vipex
