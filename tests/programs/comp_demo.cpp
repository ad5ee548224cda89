// A small program on the command framework for the completion tests in real shells: every kind
// of completion answer (registered value functions, file-extension and directory filters,
// NoSpace, NoFileComp) and a name with "-". A command that runs prints what it received.
#include <iostream>

#include "base/strings.h"
#include "cli/vipex/command.h"

using zuvak::vipex::Command;
using zuvak::vipex::Completions;

namespace {

using Args = std::vector<std::string>;

// Builds a subcommand whose Run writes a single line: the command's name, the positional arguments
// joined by spaces inside brackets, then name=value for each flag that Visit hands over. A shell
// test can thus compare one line to see what arrived.
std::unique_ptr<Command> Sub(const char* use, const char* short_text) {
  auto cmd = std::make_unique<Command>();
  cmd->Use = use;
  cmd->Short = short_text;
  cmd->Run = [](Command& c, const Args& args) {
    std::cout << "run: " << c.Name() << " [" << zuvak::base::Join(args, " ") << "]";
    c.Flags().Visit(
        [](zuvak::vipex::Flag& f) { std::cout << " " << f.Name << "=" << f.Value->String(); });
    std::cout << "\n";
  };
  return cmd;
}

// Keeps, in their given order, the candidates that begin with the typed word; an empty word keeps
// them all. The test covers the whole string including the tab and description, so "host1\tfirst
// host" matches "ho". The list is taken by value so its strings can be moved out.
Completions Matching(std::vector<std::string> all, const std::string& word, int directive) {
  Completions c{{}, directive};
  for (auto& s : all) {
    if (s.starts_with(word)) c.candidates.push_back(std::move(s));
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  zuvak::vipex::CommandSortingEnabled = false;
  Command root;
  root.Use = "comp-demo";
  root.Short = "Completion demo";
  root.SilenceUsage = true;

  auto deploy = Sub("deploy [host]",
                    "Deploy the sample services onto every host of the cluster, one after another");
  deploy->Flags().String("config", "", "topology file");
  deploy->Flags().String("workdir", "", "working directory");
  deploy->Flags().String("home", "", "home inside the base directory");
  deploy->Flags().String("user", "", "login user");
  deploy->Flags().String("name", "", "instance name");
  deploy->MarkFlagFilename("config", {"yml", "yaml"});
  deploy->MarkFlagDirname("workdir");
  deploy->Flags().SetAnnotation("home", zuvak::vipex::kBashCompSubdirsInDir, {"base"});
  // Only the first positional argument has candidates: once args holds a host, the answer is an
  // empty list.
  deploy->ValidArgsFunction = [](Command&, const Args& args, const std::string& word) {
    if (!args.empty()) return Completions{{}, zuvak::vipex::kShellCompDirectiveNoFileComp};
    return Matching({"host1\tfirst host", "host2\tsecond host"}, word,
                    zuvak::vipex::kShellCompDirectiveNoFileComp);
  };
  deploy->RegisterFlagCompletionFunc("user", [](Command&, const Args&, const std::string& word) {
    return Matching({"alice\tadministrator", "bob\toperator"}, word,
                    zuvak::vipex::kShellCompDirectiveNoFileComp);
  });
  deploy->RegisterFlagCompletionFunc("name", [](Command&, const Args&, const std::string& word) {
    // The directives are bits joined with |, so this one answer carries both.
    return Matching(
        {"prefix-"}, word,
        zuvak::vipex::kShellCompDirectiveNoSpace | zuvak::vipex::kShellCompDirectiveNoFileComp);
  });
  // Flags and completion functions must be set before this move, which leaves deploy null.
  root.AddCommand(std::move(deploy));
  root.AddCommand(
      Sub("destroy", "Destroy the sample services on every host and remove all their data"));
  root.AddCommand(Sub("status", "Show the status"));

  root.SetArgs(Args(argv + 1, argv + argc));
  try {
    // An exception becomes exit status 1; nothing is printed here.
    root.Execute();
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}
