/*
 * Checks the help, usage and version texts of commands and the functions offered to templates. The
 * default texts have two sources, template strings run by the engine and writers in C++, and a
 * walk over the whole sample tree holds them to the same output; a change to one therefore needs
 * the same change in the other. Other tests run the tree with real arguments and compare the
 * printed text, or call single functions from the table by name.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "cli/vipex/command.h"
#include "cli/vipex/internal.h"
#include "core/tmpl/template.h"
#include "layout_twins.h"
#include "sample_tree.h"

namespace zuvak::vipex {
namespace {

using testing::SampleTree;

TEST(HelpTest, LayoutsParse) {
  for (const char* layout :
       {kDefaultUsageTemplate, kDefaultHelpTemplate, kDefaultVersionTemplate}) {
    tmpl::Template t("top");
    // The function table goes in before the parse, so that a layout can refer to its entries.
    t.Funcs(TemplateFunctions());
    EXPECT_NO_THROW(t.Parse(layout)) << layout;
  }
}

// The default layouts written in code are the templates, for every command of the sample tree.
TEST(HelpTest, TheLayoutsInCodeAreTheTemplates) {
  SampleTree t;
  // The helper returns how many commands it compared. The lower bound keeps the test from passing
  // when the walk ends early and has hardly compared anything.
  EXPECT_GE(testing::ExpectLayoutTwinsAgree(t.root, kDefaultUsageTemplate, UsageLayout{}), 10);
}

TEST(HelpTest, RootHelpListsGroupsFlagsAndTopics) {
  SampleTree t;
  EXPECT_EQ(t.Exec({"-h"}), "");
  // The full text is compared, so the order of groups, the blank lines and the column widths are
  // all fixed here. The help flag and the help and completion commands are added by the run
  // itself.
  EXPECT_EQ(t.out.str(),
            "app manages sample clusters.\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Examples:\n"
            "  app install topo.yml\n"
            "\n"
            "Available Commands:\n"
            "  env         Print environment\n"
            "  help        Help about any command\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "\n"
            "Deploy Commands:\n"
            "  install     Install a cluster\n"
            "\n"
            "Manage Commands:\n"
            "  cluster     Manage clusters\n"
            "\n"
            "experimental\n"
            "  register    Register things\n"
            "\n"
            "Flags:\n"
            "      --debug              debug output\n"
            "  -h, --help               help for app\n"
            "      --log-level string   log level (default \"info\")\n"
            "\n"
            "Additional help topics:\n"
            "  app topics     About topics\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(HelpTest, ParentHelpListsAliasesAndChildren) {
  SampleTree t;
  t.cluster->Aliases = {"cl"};
  // The trailing spaces and line breaks must be trimmed, or the text below would start with extra
  // blank lines.
  t.cluster->Long = "Manage the clusters.  \n\n";
  EXPECT_EQ(t.Exec({"cluster", "-h"}), "");
  // Flags of the command itself and those inherited from the root are listed apart: --cluster is
  // under Flags, --debug under Global Flags.
  EXPECT_EQ(t.out.str(),
            "Manage the clusters.\n"
            "\n"
            "Usage:\n"
            "  app cluster [command]\n"
            "\n"
            "Aliases:\n"
            "  cluster, cl\n"
            "\n"
            "Available Commands:\n"
            "  start       Start a cluster\n"
            "  stop        Stop a cluster\n"
            "\n"
            "Flags:\n"
            "  -c, --cluster string   cluster to work on\n"
            "  -h, --help             help for cluster\n"
            "\n"
            "Global Flags:\n"
            "      --debug              debug output\n"
            "      --log-level string   log level (default \"info\")\n"
            "\n"
            "Use \"app cluster [command] --help\" for more information about a command.\n");
}

TEST(HelpTest, ListingEdgeCases) {
  SampleTree t;
  // A group without an available child keeps its title; a hidden child named help is listed.
  t.root.AddGroup({{"empty", "Empty Commands:"}});
  auto help = std::make_unique<Command>();
  help->Use = "help";
  help->Short = "My help";
  help->Hidden = true;
  help->Run = [](Command&, const std::vector<std::string>&) {};
  // Ownership moves into the tree, so `help` is empty from here on.
  t.root.SetHelpCommand(std::move(help));
  EXPECT_EQ(t.Exec({"--help"}), "");
  const std::string out = t.out.str();
  EXPECT_NE(out.find("\n  help        My help\n"), std::string::npos) << out;
  // The title is followed directly by the next section, which shows that the group was printed
  // without a single entry.
  EXPECT_NE(out.find("\n\nEmpty Commands:\n\nFlags:"), std::string::npos) << out;
}

TEST(HelpTest, HelpCommandShowsTopicsOrTheRootUsage) {
  SampleTree t;
  EXPECT_EQ(t.Exec({"help", "cluster", "start"}), "");
  EXPECT_TRUE(t.out.str().starts_with("Start a cluster\n\nUsage:\n  app cluster start [flags]\n"))
      << t.out.str();
  // Both entries come from the root's hooks, which run around the help command with the topic
  // words as arguments. Nothing is recorded for start itself, so showing its help doesn't run it.
  EXPECT_EQ(t.calls,
            (std::vector<std::string>{"root.ppre cluster,start", "root.ppost cluster,start"}));

  SampleTree u;
  // An unknown topic isn't an error: Exec returns an empty text and the root usage follows the
  // notice.
  EXPECT_EQ(u.Exec({"help", "nope"}), "");
  EXPECT_TRUE(u.out.str().starts_with("Unknown help topic [`nope`]\nUsage:\n  app [flags]\n"))
      << u.out.str();
}

TEST(HelpTest, VersionAndHelpFlagsOfTheirOwn) {
  SampleTree t;
  EXPECT_EQ(t.Exec({"register", "-h"}), "");
  // The command already uses -v for verbose, so its version flag gets no shorthand; on `bare`
  // below, v is free and is taken.
  EXPECT_NE(t.out.str().find("  -v, --verbose   verbose output\n"
                             "      --version   version for register\n"),
            std::string::npos)
      << t.out.str();

  Command bare;
  bare.Use = "bare";
  bare.Version = "1.0";
  bare.InitDefaultVersionFlag();
  EXPECT_EQ(bare.Flags().Lookup("version")->Shorthand, "v");
  bare.InitDefaultHelpFlag();
  EXPECT_EQ(bare.Flags().Lookup("help")->Usage, "help for bare");
  Command unnamed;
  unnamed.InitDefaultHelpFlag();
  EXPECT_EQ(unnamed.Flags().Lookup("help")->Usage, "help for this command");
  unnamed.Flags().MarkHidden("help");
  // The only flag is hidden, so no "[flags]" is added. Once the visible flag y exists, the suffix
  // appears.
  EXPECT_EQ(unnamed.UseLine(), "");
  unnamed.Use = "x";
  unnamed.Flags().Bool("y", false, "");
  EXPECT_EQ(unnamed.UseLine(), "x [flags]");
}

TEST(HelpTest, TemplateFunctions) {
  const tmpl::FuncMap& f = TemplateFunctions();
  auto call = [&](const char* name, std::vector<tmpl::Value> args) {
    // Results are compared as text, so a bool reads "true" or "false". A name missing from the
    // table makes at() throw.
    return f.at(name)(args).String();
  };
  EXPECT_EQ(call("trim", {" a b \n"}), "a b");
  EXPECT_EQ(call("trimRightSpace", {" a \t\n"}), " a");
  // The no-break space takes two bytes in UTF-8, so trimming has to recognise it as a character
  // and not go byte by byte.
  EXPECT_EQ(call("trimTrailingWhitespaces", {"a\u00a0 "}), "a");
  EXPECT_EQ(call("appendIfNotPresent", {"a b", "b"}), "a b");
  EXPECT_EQ(call("appendIfNotPresent", {"a", "b"}), "a b");
  EXPECT_EQ(call("rpad", {"ab", 4}), "ab  ");
  EXPECT_EQ(call("rpad", {"abcdef", 4}), "abcdef");
  // A list counts by its length, here 2 > 1. In the next line two strings compare as numbers,
  // since in text order "10" would come before "9".
  EXPECT_EQ(call("gt", {tmpl::List{"a", "b"}, 1}), "true");
  EXPECT_EQ(call("gt", {"10", "9"}), "true");
  EXPECT_EQ(call("gt", {"x", 0}), "false");
  EXPECT_EQ(call("eq", {1, 1}), "true");
  EXPECT_EQ(call("eq", {"a", "a"}), "true");
  EXPECT_EQ(call("eq", {"1", 1}), "false");
  // False even for equal bools, so a template can't use eq to compare them; a list makes it throw
  // instead.
  EXPECT_EQ(call("eq", {true, true}), "false");
  EXPECT_THROW(call("eq", {tmpl::List{}, 1}), std::logic_error);
}

}  // namespace
}  // namespace zuvak::vipex
