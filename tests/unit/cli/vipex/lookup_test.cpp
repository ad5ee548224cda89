/*
 * Checks how a command line is matched to a command and what is said when nothing matches. Find
 * walks down from the root, steps over flags and their values, and returns the command with the
 * remaining words; Exec turns a failed search into an error text with suggestions. Names are
 * suggested by prefix, by edit distance or by an explicit list.
 */
#include <gtest/gtest.h>

#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"
#include "sample_tree.h"

namespace zuvak::vipex {
namespace {

using testing::SampleTree;

TEST(LookupTest, UnknownCommandSuggestsCloseNames) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"instal"}, "unknown command \"instal\" for \"app\"\n\nDid you mean this?\n\tinstall\n"},
      // A prefix is suggested however far the name is.
      {{"clu"}, "unknown command \"clu\" for \"app\"\n\nDid you mean this?\n\tcluster\n"},
      {{"ENV"}, "unknown command \"ENV\" for \"app\"\n\nDid you mean this?\n\tenv\n"},
      // Explicit suggestions; hidden and deprecated commands are never suggested.
      {{"enroll"}, "unknown command \"enroll\" for \"app\"\n\nDid you mean this?\n\tregister\n"},
      {{"secre"}, "unknown command \"secre\" for \"app\""},
      {{"ol"}, "unknown command \"ol\" for \"app\""},
      {{"--debug", "zzz"}, "unknown command \"zzz\" for \"app\""},
  };
  for (const auto& c : cases) {
    SampleTree t;
    EXPECT_EQ(t.Exec(c.args), c.want) << c.args.back();
    // A suggestion block already ends with a line break, so a blank line separates it from the
    // hint.
    EXPECT_EQ(t.err.str(), "Error: " + c.want + "\nRun 'app --help' for usage.\n");
    // The search fails before any hook or command has run.
    EXPECT_TRUE(t.calls.empty());
  }
  SampleTree t;
  t.root.DisableSuggestions = true;
  EXPECT_EQ(t.Exec({"instal"}), "unknown command \"instal\" for \"app\"");
  SampleTree silent;
  silent.root.SilenceErrors = true;
  // Silencing affects only the printing; the error is still returned to the caller.
  EXPECT_NE(silent.Exec({"instal"}), "");
  EXPECT_EQ(silent.err.str(), "");
}

TEST(LookupTest, SuggestionsFollowStoredOrderAndMayRepeat) {
  SampleTree t;
  t.env->SuggestFor = {"en"};
  t.root.SuggestionsMinimumDistance = 2;
  // env appears twice because it qualifies twice, once by its name and once by its SuggestFor
  // entry; the list isn't made unique.
  EXPECT_EQ(t.root.SuggestionsFor("en"), (std::vector<std::string>{"env", "env"}));
}

TEST(LookupTest, FindSkipsFlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string want_cmd;
    std::vector<std::string> want_left;
  };
  // The words left over keep their order, flags included; only the words that name commands are
  // removed. In the `-c start stop a` case start is the value of -c, so stop selects the command.
  // Nothing after `--` is taken as a command.
  const Case cases[] = {
      {{"--log-level", "debug", "env"}, "app env", {"--log-level", "debug"}},
      // A flag with its value as the last two words leaves no command word.
      {{"--log-level", "env"}, "app", {"--log-level", "env"}},
      {{"--debug", "env", "x"}, "app env", {"--debug", "x"}},
      {{"cluster", "-c", "start", "stop", "a"}, "app cluster stop", {"-c", "start", "a"}},
      {{"cluster", "up", "--", "stop"}, "app cluster start", {"--", "stop"}},
      // The word that names the command goes, not an equal flag value before it.
      {{"--log-level", "env", "--debug", "env"}, "app env", {"--log-level", "env", "--debug"}},
      // Below the root an unknown word is an argument.
      {{"cluster", "nope"}, "app cluster", {"nope"}},
      {{"clus"}, "", {}},
  };
  for (const auto& c : cases) {
    SampleTree t;
    try {
      auto [cmd, left] = t.root.Find(c.args);
      EXPECT_EQ(cmd->CommandPath(), c.want_cmd);
      EXPECT_EQ(left, c.want_left);
    } catch (const base::Error&) {
      // An empty expected path marks a case in which Find has to throw; in the others an exception
      // fails this check.
      EXPECT_EQ(c.want_cmd, "") << c.args[0];
    }
  }
}

TEST(LookupTest, PrefixMatchingSelectsUniquePrefixesOnly) {
  SampleTree t;
  PrefixMatchingEnabled = true;
  auto [cmd, left] = t.root.Find({"clus", "st"});
  EXPECT_EQ(cmd->CommandPath(), "app cluster");  // "st" is start and stop
  auto [cmd2, left2] = t.root.Find({"inst"});
  EXPECT_EQ(cmd2->CommandPath(), "app install");
  // The switch is global, so it must be turned off again before other tests run; the next line
  // shows that exact names are then required.
  PrefixMatchingEnabled = false;
  EXPECT_THROW(t.root.Find({"inst"}), base::Error);
}

TEST(LookupTest, LevenshteinDistance) {
  EXPECT_EQ(LevenshteinDistance("abc", "abd", false), 1u);
  // The last parameter ignores case: the same words are 0 apart with it and 3 without.
  EXPECT_EQ(LevenshteinDistance("ABC", "abc", true), 0u);
  EXPECT_EQ(LevenshteinDistance("ABC", "abc", false), 3u);
  EXPECT_EQ(LevenshteinDistance("", "ab", false), 2u);
  // Two letters are replaced, k by s and e by i, and g is added, which makes 3.
  EXPECT_EQ(LevenshteinDistance("kitten", "sitting", false), 3u);
}

}  // namespace
}  // namespace zuvak::vipex
