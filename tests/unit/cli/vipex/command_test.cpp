/*
 * Runs command trees in memory and compares what they return, print and call. Most tests build a
 * SampleTree, whose Exec runs the root with the given arguments and returns the error text, empty
 * on success, while `calls` logs the hooks and `out` and `err` collect the printed text. Calls and
 * output pile up in a tree from run to run, so cases that must not affect each other get a tree
 * each. The sorting switch and the list of initializers are globals shared by all tests of the
 * process.
 */
#include "cli/vipex/command.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sample_tree.h"

namespace zuvak::vipex {
namespace {

using testing::SampleTree;
using Calls = std::vector<std::string>;

TEST(CommandTreeTest, AddingGroupsAndWidths) {
  Command root;
  root.Use = "app";
  auto owner = std::make_unique<Command>();
  Command* self = owner.get();
  EXPECT_THROW(self->AddCommand(std::move(owner)), std::logic_error);
  std::unique_ptr<Command> back(self);  // the refused command is handed back unowned

  auto a = std::make_unique<Command>();
  a->Use = "a-very-long-name [args]";
  a->Group = "extra";
  // The tree owns the command from here on; the raw pointer stays good because the command itself
  // does not move.
  Command* long_child = &root.AddCommand(std::move(a));
  auto b = std::make_unique<Command>();
  b->Use = "b";
  b->Group = "extra";
  Command* short_child = &root.AddCommand(std::move(b));
  // A missing group is made once, with its id as title.
  ASSERT_EQ(root.Groups().size(), 1u);
  EXPECT_EQ(root.Groups()[0].Group, "extra");
  EXPECT_EQ(root.Groups()[0].Title, "extra");

  // Widths come from the longest sibling, with a lower limit. `a-very-long-name` has 16 characters
  // and `app a-very-long-name` 20, while its usage line has only 23, so the usage width stays at
  // its minimum of 25.
  EXPECT_EQ(short_child->NamePadding(), 16);
  EXPECT_EQ(short_child->UsagePadding(), 25);
  EXPECT_EQ(short_child->CommandPathPadding(), 20);
  std::unique_ptr<Command> removed = root.RemoveCommand(long_child);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Parent(), nullptr);
  // With the long sibling gone, `b` alone is shorter than the minimum name width of 11.
  EXPECT_EQ(short_child->NamePadding(), 11);
  EXPECT_EQ(short_child->CommandPath(), "app b");
  // `removed` still owns the command, so the pointer is valid here; the call returns null because
  // the command is no longer a child.
  EXPECT_EQ(root.RemoveCommand(long_child), nullptr);
}

TEST(CommandTreeTest, ChildrenSortedOnlyWhenSortingIsOn) {
  Command root;
  for (const char* name : {"b", "c", "a"}) {
    auto c = std::make_unique<Command>();
    c->Use = name;
    root.AddCommand(std::move(c));
  }
  auto names = [&] {
    std::string s;
    for (Command* c : root.Commands()) s += c->Name();
    return s;
  };
  // The switch is read when Commands() is called, not when a child is added: the same children
  // come out in both orders. It is a global and is left on when the test ends.
  CommandSortingEnabled = false;
  EXPECT_EQ(names(), "bca");
  CommandSortingEnabled = true;
  EXPECT_EQ(names(), "abc");
}

TEST(CommandTreeTest, HelpAndCompletionCommandsFollowTheChildren) {
  SampleTree t;
  // The help and completion commands are added in the course of a run, so some command has to be
  // executed before the children are listed.
  EXPECT_EQ(t.Exec({"env"}), "");
  std::string names;
  for (Command* c : t.root.Commands()) names += c->Name() + " ";
  EXPECT_EQ(names, "install cluster env old secret topics register help completion ");
}

TEST(CommandExecuteTest, HooksRunInOrderWithTheNearestPersistentPreRun) {
  struct Case {
    std::vector<std::string> args;
    Calls want;
  };
  const Case cases[] = {
      {{"install", "--name", "c1", "topo.yml"},
       {"root.ppre topo.yml", "install.prerun topo.yml", "install.run topo.yml",
        "install.postrun topo.yml", "root.ppost topo.yml"}},
      // cluster's own E hook wins over its plain one and over the root's.
      {{"cluster", "start", "x"}, {"cluster.ppre x", "start.run x", "root.ppost x"}},
      {{"cluster", "up", "x"}, {"cluster.ppre x", "start.run x", "root.ppost x"}},
      {{}, {"root.ppre", "root.run", "root.ppost"}},
  };
  for (const auto& c : cases) {
    SampleTree t;
    EXPECT_EQ(t.Exec(c.args), "");
    EXPECT_EQ(t.calls, c.want) << base::Join(c.args, " ");
  }
  SampleTree t;
  t.Exec({"cluster", "up", "x"});
  // CalledAs() gives the word that was typed, here the alias, and stays empty for a command that
  // was not run.
  EXPECT_EQ(t.start->CalledAs(), "up");
  EXPECT_EQ(t.stop->CalledAs(), "");
}

// Deferred flags are defined when the command's flags are first needed: not for a run of another
// command, then as if defined at once, for parsing and for help.
TEST(CommandExecuteTest, DeferredFlagsAreDefinedWhenFirstNeeded) {
  SampleTree t;
  int defined = 0;
  std::string where, ran;
  auto cmd = std::make_unique<Command>();
  cmd->Use = "move";
  cmd->Short = "Move a cluster";
  // Copies the value at the time of the run. `where` is empty until the deferred function defines
  // the flag, which also stores the default.
  cmd->Run = [&](Command&, const std::vector<std::string>&) { ran = where; };
  cmd->DeferFlags([&](Command& c) {
    ++defined;
    c.Flags().StringVarP(&where, "where", "w", "here", "Where to move");
  });
  t.root.AddCommand(std::move(cmd));
  EXPECT_EQ(t.Exec({"--help"}), "");
  EXPECT_EQ(t.Exec({"cluster", "start", "x"}), "");
  EXPECT_EQ(defined, 0);
  EXPECT_EQ(t.Exec({"move", "-w", "there"}), "");
  EXPECT_EQ(ran, "there");
  // Empties the collected output, so that the search below cannot hit text of the earlier runs.
  t.out.str("");
  EXPECT_EQ(t.Exec({"move", "--help"}), "");
  EXPECT_NE(t.out.str().find("-w, --where string   Where to move (default \"here\")"),
            std::string::npos)
      << t.out.str();
  EXPECT_EQ(defined, 1);
  // On a command whose flags are in use already they are defined at once.
  t.install->DeferFlags([&](Command& c) { c.Flags().Bool("dry-run", false, "Only show"); });
  EXPECT_NE(t.install->Flags().Lookup("dry-run"), nullptr);
}

// Deferred children are built when first needed: not for the root's help, then for a lookup, and
// before any child added later.
TEST(CommandExecuteTest, DeferredChildrenAreBuiltWhenFirstNeeded) {
  SampleTree t;
  int built = 0;
  std::vector<std::string> ran;
  auto parent = std::make_unique<Command>();
  parent->Use = "backup";
  parent->Short = "Back clusters up";
  // Being runnable is enough for the root's help to list this command, so it need not look at the
  // children. The next test covers a parent without a Run.
  parent->Run = [](Command& c, const std::vector<std::string>&) { c.Help(); };
  parent->DeferCommands([&](Command& c) {
    ++built;
    for (const char* name : {"full", "incremental"}) {
      auto child = std::make_unique<Command>();
      child->Use = name;
      child->Short = std::string("Take a ") + name + " backup";
      // `name` is captured by value because the loop is long over when the child runs; `ran` is
      // shared by reference.
      child->Run = [&, name](Command&, const std::vector<std::string>&) { ran.push_back(name); };
      c.AddCommand(std::move(child));
    }
  });
  Command& backup = t.root.AddCommand(std::move(parent));
  EXPECT_EQ(t.Exec({"--help"}), "");
  EXPECT_NE(t.out.str().find("Back clusters up"), std::string::npos) << t.out.str();
  EXPECT_EQ(built, 0);
  EXPECT_EQ(t.Exec({"backup", "incremental"}), "");
  EXPECT_EQ(ran, std::vector<std::string>{"incremental"});
  // The lookup of `incremental` has built the deferred children by now, so `verify` is added
  // behind them and nothing is built a second time.
  auto later = std::make_unique<Command>();
  later->Use = "verify";
  backup.AddCommand(std::move(later));
  std::vector<std::string> names;
  for (Command* c : backup.Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"full", "incremental", "verify"}));
  EXPECT_EQ(built, 1);
}

// A parent that cannot run is listed by its own parent's help when it has an available child; the
// promise of a runnable child answers that without building them, and the listing is unchanged.
TEST(CommandExecuteTest, PromisedRunnableChildKeepsTheListingWithoutBuilding) {
  std::string with_children;
  // The order matters: the round without the promise builds the child and stores the listing that
  // the second round is compared with.
  for (bool promise : {false, true}) {
    SampleTree t;
    int built = 0;
    auto parent = std::make_unique<Command>();
    parent->Use = "shells";
    parent->Short = "Scripts for shells";
    parent->DeferCommands(
        [&](Command& c) {
          ++built;
          auto child = std::make_unique<Command>();
          child->Use = "bash";
          child->Run = [](Command&, const std::vector<std::string>&) {};
          c.AddCommand(std::move(child));
        },
        promise);
    t.root.AddCommand(std::move(parent));
    EXPECT_EQ(t.Exec({"--help"}), "");
    EXPECT_NE(t.out.str().find("Scripts for shells"), std::string::npos) << t.out.str();
    EXPECT_EQ(built, promise ? 0 : 1);
    if (promise) {
      EXPECT_EQ(t.out.str(), with_children);
    } else {
      with_children = t.out.str();
    }
  }
}

TEST(CommandExecuteTest, FailingRunSkipsPostRunAndPrintsErrorAndUsage) {
  SampleTree t;
  // The hook that fails is logged before its error ends the run, and the root's persistent
  // post-run is missing from the calls. The error line goes to `err`, the usage to `out`.
  EXPECT_EQ(t.Exec({"cluster", "stop", "fail"}), "boom");
  EXPECT_EQ(t.calls, (Calls{"cluster.ppre fail", "stop.run fail"}));
  EXPECT_EQ(t.err.str(), "Error: boom\n");
  EXPECT_EQ(t.out.str(),
            "Usage:\n"
            "  app cluster stop [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for stop\n"
            "\n"
            "Global Flags:\n"
            "  -c, --cluster string     cluster to work on\n"
            "      --debug              debug output\n"
            "      --log-level string   log level (default \"info\")\n"
            "\n");

  SampleTree silent;
  // Set on the root, both switches also hold for a command two levels down. They only stop the
  // printing; the error is still returned.
  silent.root.SilenceErrors = true;
  silent.root.SilenceUsage = true;
  EXPECT_EQ(silent.Exec({"cluster", "stop", "fail"}), "boom");
  EXPECT_EQ(silent.err.str(), "");
  EXPECT_EQ(silent.out.str(), "");
}

TEST(CommandExecuteTest, HelpFlagIsAnsweredBeforeAnyHook) {
  SampleTree t;
  // install wants one argument and gets none here, yet no error comes back: help is answered
  // before the arguments are checked too.
  EXPECT_EQ(t.Exec({"install", "-h", "--name", "x"}), "");
  EXPECT_TRUE(t.calls.empty());
  EXPECT_TRUE(t.out.str().starts_with("Install a cluster\n\nUsage:\n")) << t.out.str();
  EXPECT_EQ(t.err.str(), "");
}

TEST(CommandExecuteTest, CommandThatCannotRunShowsItsHelp) {
  SampleTree t;
  // cluster has children but no Run of its own, so an unknown word below it ends in its help and
  // not in an error.
  EXPECT_EQ(t.Exec({"cluster", "nope"}), "");
  EXPECT_TRUE(t.calls.empty());
  EXPECT_TRUE(t.out.str().starts_with("Manage clusters\n\nUsage:\n  app cluster [command]"))
      << t.out.str();
}

TEST(CommandExecuteTest, ArgumentAndFlagChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;
    Calls want_calls;
  };
  // The first case fixes the order of the checks: a missing required flag is reported after the
  // pre-run hooks and before Run. The second shows that an empty value counts as set. In the
  // messages about groups the flags after the semicolon are sorted, so `password key` is reported
  // as `key password`.
  const Case cases[] = {
      {{"install", "topo.yml"},
       "required flag(s) \"name\" not set",
       {"root.ppre topo.yml", "install.prerun topo.yml"}},
      {{"install", "--name", "", "topo.yml"}, "", {}},
      {{"install", "-n", "c", "--user", "u", "topo.yml"},
       "if any flags in the group [user group home] are set they must all be set; missing [group "
       "home]",
       {}},
      {{"install", "-n", "c", "--user", "u", "--group", "g", "--home", "/h", "t"}, "", {}},
      {{"install", "-n", "c", "--password", "p", "--key", "k", "t"},
       "if any flags in the group [password key] are set none of the others can be; [key "
       "password] were all set",
       {}},
      {{"install", "-n", "c", "--key", "k", "t"}, "", {}},
      {{"install", "-n", "c"}, "accepts 1 arg(s), received 0", {}},
      {{"install", "-n", "c", "a", "b"}, "accepts 1 arg(s), received 2", {}},
      {{"cluster", "start"}, "requires at least 1 arg(s), only received 0", {}},
      {{"env", "x"}, "unknown command \"x\" for \"app env\"", {}},
      {{"install", "--nope"}, "unknown flag: --nope", {}},
      {{"install", "--port", "x", "t"},
       "invalid argument \"x\" for \"--port\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax",
       {}},
  };
  for (const auto& c : cases) {
    SampleTree t;
    EXPECT_EQ(t.Exec(c.args), c.want_error) << base::Join(c.args, " ");
    // Empty `want_calls` means that the calls are not compared, not that there must be none.
    if (!c.want_calls.empty()) {
      EXPECT_EQ(t.calls, c.want_calls) << base::Join(c.args, " ");
    }
  }
}

TEST(CommandExecuteTest, MissingRequiredFlagsAreNamedInOrder) {
  SampleTree t;
  // `name` is already required in the sample tree. It is still reported after `group`, so the
  // message does not follow the order of marking.
  t.install->MarkFlagRequired("user");
  t.install->MarkFlagRequired("group");
  EXPECT_EQ(t.Exec({"install", "--user", "u", "t"}),
            "required flag(s) \"group\", \"name\" not set");
  // An undefined name is refused by both functions, but with different types: base::Error for a
  // single flag, std::logic_error for a group.
  EXPECT_THROW(t.install->MarkFlagRequired("nope"), base::Error);
  EXPECT_THROW(t.install->MarkFlagsMutuallyExclusive({"user", "nope"}), std::logic_error);
}

TEST(CommandExecuteTest, GroupNamingAnUndefinedFlagIsIgnored) {
  SampleTree t;
  // The annotation is written by hand because the marking functions refuse undefined names.
  // `--user` is set and `ghost` cannot be, so the run succeeds only if the whole group is skipped.
  t.install->Flags().Lookup("user")->Annotations[kRequiredAsGroup].push_back("user ghost");
  EXPECT_EQ(t.Exec({"install", "-n", "c", "--user", "u", "--group", "g", "--home", "h", "t"}), "");
}

TEST(CommandExecuteTest, FlagErrorFunctionMapsParseErrors) {
  SampleTree t;
  // The function is set on the root and serves install as well; it receives the command whose
  // parsing failed, hence the prefix `install`. The exception it returns replaces the original
  // one.
  t.root.SetFlagErrorFunc([](Command& c, std::exception_ptr err) {
    return std::make_exception_ptr(
        base::Error(c.Name() + ": " + base::ErrorText(err) + " (see --help)"));
  });
  EXPECT_EQ(t.Exec({"install", "--nope"}), "install: unknown flag: --nope (see --help)");
}

TEST(CommandExecuteTest, DeprecatedCommandWarnsAndRuns) {
  SampleTree t;
  EXPECT_EQ(t.Exec({"old"}), "");
  EXPECT_EQ(t.out.str(), "Command \"old\" is deprecated, use env\n");
  EXPECT_EQ(t.calls, (Calls{"root.ppre", "old.run", "root.ppost"}));
}

TEST(CommandExecuteTest, VersionFlagPrintsTheVersionOnly) {
  SampleTree t;
  // The version is answered like help, before any hook runs.
  EXPECT_EQ(t.Exec({"register", "--version"}), "");
  EXPECT_EQ(t.out.str(), "register version 0.2\n");
  EXPECT_TRUE(t.calls.empty());
  // -v belongs to --verbose here, so the version flag has only its long form.
  EXPECT_EQ(t.reg->Flags().Lookup("version")->Shorthand, "");
}

TEST(CommandExecuteTest, DisabledFlagParsingPassesEverythingAndSkipsChecks) {
  SampleTree t;
  // AddCommand returns a reference to the command now owned by the tree, so it can be filled in
  // after it was added.
  Command& raw = t.root.AddCommand(std::make_unique<Command>());
  raw.Use = "raw";
  raw.DisableFlagParsing = true;
  raw.Flags().String("must", "", "");
  // The flag is never given, so the run below passes only because the check for required flags is
  // skipped along with the parsing.
  raw.MarkFlagRequired("must");
  raw.Run = t.Record("raw.run");
  EXPECT_EQ(t.Exec({"raw", "--x", "-y", "z"}), "");
  EXPECT_EQ(t.calls, (Calls{"root.ppre --x,-y,z", "raw.run --x,-y,z", "root.ppost --x,-y,z"}));
}

TEST(CommandExecuteTest, ContextAndInitializersReachTheHooks) {
  SampleTree t;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run, so Done() is true in the hook only if the hook got this very
  // context.
  cancel();
  bool done = false;
  t.env->Run = [&](Command& c, const std::vector<std::string>&) { done = c.Context().Done(); };
  int inits = 0;
  Initializers.push_back([&] { ++inits; });
  t.root.SetArgs({"env"});
  t.root.ExecuteContext(ctx);
  // The list is global and its lambda refers to the local `inits`; left in place, it would be
  // called by later tests after that variable is gone.
  Initializers.clear();
  EXPECT_TRUE(done);
  EXPECT_EQ(inits, 1);
}

TEST(CommandFlagsTest, PersistentFlagsAreInheritedAndShadowed) {
  SampleTree t;
  auto names = [](FlagSet& set) {
    std::string s;
    set.VisitAll([&](Flag& f) { s += f.Name + " "; });
    return s;
  };
  // The root's persistent flags are local to the root and inherited below it.
  EXPECT_EQ(names(t.root.LocalFlags()), "debug log-level ");
  EXPECT_EQ(names(t.start->InheritedFlags()), "cluster debug log-level ");
  EXPECT_EQ(names(t.start->LocalFlags()), "");
  EXPECT_EQ(names(t.cluster->LocalFlags()), "cluster ");

  // An own flag named like an ancestor's persistent flag wins in parsing but is listed as
  // neither local nor inherited; the inherited view shows the ancestor's.
  std::string own;
  t.env->Flags().StringVar(&own, "debug", "", "own debug");
  EXPECT_EQ(names(t.env->LocalFlags()), "");
  EXPECT_EQ(t.env->InheritedFlags().Lookup("debug")->Usage, "debug output");
  // Without the argument check `x` would be accepted as a plain argument too, so the value of
  // `own` is what shows that the command's own string flag took it.
  t.env->Args = nullptr;
  EXPECT_EQ(t.Exec({"env", "--debug", "x"}), "");
  EXPECT_EQ(own, "x");
  EXPECT_EQ(t.env->Flag("debug")->Usage, "own debug");
  EXPECT_EQ(t.start->Flag("cluster")->Usage, "cluster to work on");
  EXPECT_EQ(t.start->Flag("nope"), nullptr);
}

TEST(CommandFlagsTest, DeprecatedFlagNoticeIsPrintedOnce) {
  SampleTree t;
  t.install->Flags().MarkDeprecated("port", "it is ignored");
  EXPECT_EQ(t.Exec({"install", "-n", "c", "--port", "1", "t"}), "");
  // The whole output is compared, so a second notice or any other text would fail the test.
  EXPECT_EQ(t.out.str(), "Flag --port has been deprecated, it is ignored\n");
}

TEST(CommandFlagsTest, NormalizerReachesTheWholeSubtree) {
  SampleTree t;
  // Set after the tree was built, the function still reaches install. There `--log_level` becomes
  // `log-level`, the root's persistent flag, which install's own set can look up after parsing.
  t.root.SetGlobalNormalizationFunc(
      [](const FlagSet&, std::string_view name) { return base::ReplaceAll(name, "_", "-"); });
  EXPECT_EQ(t.Exec({"install", "--log_level", "debug", "-n", "c", "t"}), "");
  EXPECT_EQ(t.install->Flags().GetString("log-level"), "debug");
}

TEST(CommandTraverseTest, ParentFlagsParsedOnTheWayDown) {
  for (bool traverse : {true, false}) {
    Command root;
    root.Use = "app";
    std::string a;
    // The flag is not persistent, so `sub` does not know it. With TraverseChildren the root parses
    // `--a x` itself before going down; without it `sub` gets the flag and the run fails.
    root.Flags().StringVar(&a, "a", "", "");
    root.TraverseChildren = traverse;
    Command& sub = root.AddCommand(std::make_unique<Command>());
    sub.Use = "sub";
    bool ran = false;
    sub.Run = [&](Command&, const std::vector<std::string>&) { ran = true; };
    // Takes the output of the failing round, so that it does not mix with the test log.
    std::ostringstream sink;
    root.SetOutput(&sink);
    root.SetArgs({"--a", "x", "sub"});
    if (traverse) {
      root.Execute();
      EXPECT_TRUE(ran);
      EXPECT_EQ(a, "x");
    } else {
      EXPECT_THROW(root.Execute(), base::Error);
      EXPECT_FALSE(ran);
    }
  }
}

}  // namespace
}  // namespace zuvak::vipex
