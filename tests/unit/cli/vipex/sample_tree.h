// A small command tree for the framework's tests, run through SetArgs with captured streams; every
// hook records its call.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/vipex/command.h"

namespace zuvak::vipex::testing {

// Builds a ready-made command tree in its constructor and keeps what a run leaves behind for a
// test to inspect. Exec hands the arguments to root and returns an exception's text as a string,
// while hooks made by Record append their label and arguments to calls. The named pointers refer
// to commands whose ownership went to the tree. Hooks capture this, so the object must stay at one
// address.
class SampleTree {
 public:
  Command root;
  Command* install = nullptr;
  Command* cluster = nullptr;
  Command* start = nullptr;
  Command* stop = nullptr;
  Command* env = nullptr;
  Command* old = nullptr;
  Command* secret = nullptr;
  Command* topics = nullptr;
  Command* reg = nullptr;
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> calls;

  SampleTree() {
    // The switch lives outside the object and the destructor sets it to true whatever it was
    // before, so two trees should not overlap in lifetime.
    CommandSortingEnabled = false;
    root.Use = "app";
    root.Short = "Sample application";
    root.Long = "app manages sample clusters.";
    root.Example = "  app install topo.yml";
    root.PersistentFlags().Bool("debug", false, "debug output");
    root.PersistentFlags().String("log-level", "info", "log level");
    root.PersistentPreRun = Record("root.ppre");
    root.PersistentPostRun = Record("root.ppost");
    root.Run = Record("root.run");
    root.AddGroup({{"deploy", "Deploy Commands:"}, {"manage", "Manage Commands:"}});
    root.SetOut(&out);
    root.SetErr(&err);

    install = &Add(root, "install [flags] <topology>", "Install a cluster", "deploy");
    install->SupportFrom = "0.1";
    install->Example = "  app install topo.yml";
    install->Args = ExactArgs(1);
    install->PreRun = Record("install.prerun");
    install->PostRun = Record("install.postrun");
    FlagSet& f = install->Flags();
    f.StringP("name", "n", "", "cluster name");
    f.Int("port", 22, "ssh port");
    f.String("user", "", "login user");
    f.String("group", "", "login group");
    f.String("home", "", "home directory");
    f.String("password", "", "login password");
    f.String("key", "", "key file");
    install->MarkFlagRequired("name");
    install->MarkFlagsRequiredTogether({"user", "group", "home"});
    install->MarkFlagsMutuallyExclusive({"password", "key"});

    cluster = &Add(root, "cluster", "Manage clusters", "manage");
    // Add gives each command a Run; clearing it leaves a command with subcommands and no action of
    // its own.
    cluster->Run = nullptr;
    cluster->PersistentFlags().StringP("cluster", "c", "", "cluster to work on");
    cluster->PersistentPreRunE = Record("cluster.ppre");
    // Both forms are set under different labels, so calls shows which of them ran.
    cluster->PersistentPreRun = Record("cluster.ppre-plain");
    start = &Add(*cluster, "start", "Start a cluster");
    start->Aliases = {"up"};
    start->Args = MinimumNArgs(1);
    stop = &Add(*cluster, "stop", "Stop a cluster");
    stop->Run = nullptr;
    // The call is recorded before the throw, so "stop.run fail" is in calls even when the run
    // fails. Without arguments the entry is "stop.run " with a trailing blank, unlike those from
    // Record.
    stop->RunE = [this](Command&, const std::vector<std::string>& args) {
      calls.push_back("stop.run " + base::Join(args, ","));
      if (!args.empty() && args[0] == "fail") throw base::Error("boom");
    };
    stop->PostRun = Record("stop.postrun");

    env = &Add(root, "env", "Print environment");
    env->Args = NoArgs;
    old = &Add(root, "old", "Old command");
    old->Deprecated = "use env";
    secret = &Add(root, "secret", "Secret command");
    secret->Hidden = true;
    topics = &Add(root, "topics", "About topics");
    topics->Run = nullptr;
    // A group id the root lacks gives it a group titled by the id.
    reg = &Add(root, "register", "Register things", "experimental");
    reg->Version = "0.2";
    reg->SuggestFor = {"enroll"};
    reg->Flags().BoolP("verbose", "v", false, "verbose output");
  }

  ~SampleTree() { CommandSortingEnabled = true; }

  // Runs the tree; the error text, or "" on success.
  std::string Exec(std::vector<std::string> args) {
    // Nothing is reset here: calls, out and err keep growing over repeated runs of one tree.
    root.SetArgs(std::move(args));
    try {
      root.Execute();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The label is captured by value because the hook outlives this call. Record("root.run") logs
  // "root.run" without arguments and "root.run a,b" for a and b.
  CommandHook Record(std::string what) {
    return [this, what](Command&, const std::vector<std::string>& args) {
      calls.push_back(args.empty() ? what : what + " " + base::Join(args, ","));
    };
  }

 private:
  Command& Add(Command& parent, std::string use, std::string short_text, std::string group = "") {
    auto cmd = std::make_unique<Command>();
    cmd->Group = std::move(group);
    cmd->Use = std::move(use);
    cmd->Short = std::move(short_text);
    // Use has to be set by now, as the label is built from Name(): "env" records "env.run".
    cmd->Run = Record(cmd->Name() + ".run");
    return parent.AddCommand(std::move(cmd));
  }
};

}  // namespace zuvak::vipex::testing
