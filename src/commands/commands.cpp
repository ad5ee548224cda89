/*
 * Assembles the program's top-level command tree and holds the helpers shared by the command
 * builders. `AddTopLevelCommands` attaches commands to the root: larger ones come from builders in
 * other headers, small ones are built here or in place. A builder sets the texts, binds flags to
 * shared_ptr-held values and installs a Run or RunE closure that reads them later; RunE closures
 * report failure by throwing. The command line is kept in one global, stored by `SetCommandLine`
 * and read by `CommandLineForLog`, which cuts it off where secrets would begin.
 */
#include "commands/commands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "check/collect.h"
#include "check/recguc.h"
#include "cli/tui/term.h"
#include "cli/tui/tui.h"
#include "cluster/clusterinfo.h"
#include "commands/candidate.h"
#include "commands/checkos.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/distribute.h"
#include "commands/docs.h"
#include "commands/download.h"
#include "commands/exec_cmd.h"
#include "commands/gen_davido_cmd.h"
#include "commands/genxml_cmd.h"
#include "commands/install_cmd.h"
#include "commands/meta_cmd.h"
#include "commands/root.h"
#include "commands/self/upgrade_cmd.h"
#include "commands/template_cmd.h"
#include "commands/uninstall_cmd.h"
#include "core/consts.h"
#include "core/encrypt.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/util.h"
#include "core/version.h"
#include "deploy/demo.h"
#include "ops/ls.h"
#include "remote/platform/register.h"
#include "topology/metadata.h"

namespace zuvak::commands {

// The four texts are passed by position and all are strings, so the compiler won't notice two
// swapped ones. Callers pass "" for a group or version they don't set. Flags, examples, closures
// and subcommands are added by the caller to the returned object, which it owns until it is handed
// to `AddCommand`.
std::unique_ptr<vipex::Command> NewCommand(std::string use, std::string short_text,
                                           std::string group, std::string since) {
  auto cmd = std::make_unique<vipex::Command>();
  cmd->Use = std::move(use);
  cmd->Short = std::move(short_text);
  cmd->Group = std::move(group);
  cmd->SupportFrom = std::move(since);
  return cmd;
}

void LogVersionLine() {
  const auto& v = version::Current();
  // The translated prefix becomes part of the format string, so a translation must not contain a
  // percent sign. Parts 1, 2 and 3 are logged as "1.2.3" followed by a space and the channel.
  logger::Infof(i18n::T("ZUVAK Version: ") + "%s.%s.%s %s", v.major, v.minor, v.patch, v.channel);
}

namespace {

using i18n::T;
using Hook = vipex::CommandHook;
using Args = std::vector<std::string>;

// The raw words, including texts given to `encrypt`. Log them only through `CommandLineForLog`,
// which drops those texts. Nothing synchronises access, so it has to be set before another thread
// may read it.
std::vector<std::string> g_command_line;

// For commands that only group subcommands: called without one, they print their help. Takes
// ownership and hands the same object back, so it can wrap a `NewCommand` call directly.
std::unique_ptr<vipex::Command> ShowsHelp(std::unique_ptr<vipex::Command> cmd) {
  cmd->RunE = [](vipex::Command& c, const Args&) { c.Help(); };
  return cmd;
}

std::unique_ptr<vipex::Command> newVersionCommand(const std::string& group) {
  auto cmd = NewCommand("version", T("Print version of zuvak"), group, "");
  cmd->Run = [](vipex::Command& c, const Args&) {
    c.OutOrStdout() << version::Current().String() << "\n";
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newEnvCmd(const std::string& group) {
  auto cmd = NewCommand("env [key1 key2 ... keyN]", T("Print zuvak loaded environment values"),
                        group, "0.2");
  // Always English, like the other texts fixed when the program starts.
  cmd->Example = i18n::N_(
      "# Print all supported environment variables\nzuvak env\n\n# Print value of specified "
      "environment variable\nzuvak env <KEY>");
  cmd->Run = [](vipex::Command& c, const Args& args) {
    auto& out = c.OutOrStdout();
    if (args.empty()) {
      for (const auto& name : consts::EnvNames()) {
        // `operator[]` yields an empty value for a listed name that has no entry, so such a name
        // is printed as `NAME=""`.
        out << base::Sprintf("%s=\"%s\"\n", name, consts::EnvValues[name]);
      }
      return;
    }
    for (const auto& name : args) {
      // Uses `find` so that an unknown name typed by the user adds no entry to the map. Such a
      // name prints an empty line, which keeps one output line per argument, in the order given.
      auto it = consts::EnvValues.find(name);
      out << (it == consts::EnvValues.end() ? std::string() : it->second) << "\n";
    }
  };
  return cmd;
}

// The text as the scrambler's error shows it: first two characters, "*****", last character.
std::string MaskedText(const std::string& text) { return util::MaskString(text); }

// One line typed on the terminal at `fd`, not echoed. Keys are taken one by one with the
// terminal's signal keys off, so that a Ctrl-C ends the run as a signal would (status 1, nothing
// printed) but with the terminal's mode set back first. `prompt` is shown once echo is off.
std::string ReadUnechoedLine(int fd, const std::function<void()>& prompt) {
  // While this object is alive the terminal is in the changed mode. The normal way out relies on
  // its destructor to set the old mode back; the Ctrl-C path has to do it by hand.
  tui::TermMode quiet(fd, [](termios& t) {
    // Without ECHO the keys stay invisible. Without ICANON each byte arrives at once, but the
    // terminal's own line editing is gone too, so backspace, Ctrl-U and Ctrl-D are handled in the
    // loop. Without ISIG, Ctrl-C arrives as byte 0x03 instead of raising a signal.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    // With VMIN 1 and VTIME 0, `read` waits without a time limit until at least one byte is there.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  });
  // Only now: what is typed as soon as the prompt shows must not be echoed.
  prompt();
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // A signal handler interrupted the read and no byte was delivered, so try again; otherwise the
    // check below would take it for the end of the line.
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error also ends the line, keeping what was typed so far. Ctrl-D
    // (0x04) ends it only while it is empty, as a terminal in its usual mode does; after some text
    // it is ignored further down.
    if (n <= 0 || c == '\r' || c == '\n' || (c == '\x04' && line.empty())) break;
    if (c == '\x03') {
      // `_Exit` runs no destructors, so without this call the user's shell would be left with echo
      // off.
      quiet.Restore();
      std::_Exit(1);
    }
    if (c == '\x7f' || c == '\b') {
      // One character back, all of its UTF-8 bytes.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
        // Continuation bytes have the top bits 10. For "é", stored as C3 A9, the byte A9 masked
        // with C0 gives 80 and is dropped here, then the lead byte C3 goes with the `pop_back`
        // below. For an ASCII letter the loop does nothing and only that last step runs.
        line.pop_back();
      }
      // The check is needed because `pop_back` on an empty string is undefined, and backspace may
      // be pressed with nothing typed.
      if (!line.empty()) line.pop_back();
    } else if (c == '\x15') {
      // Ctrl-U: drops the whole line typed so far.
      line.clear();
    } else if (c != '\x04') {
      // Reached by any byte not handled above, so multi-byte characters are gathered byte by byte.
      // Ctrl-D after some text fails the condition and is dropped.
      line.push_back(c);
    }
  }
  return line;
}

// Collects the texts from one of two sources, then encrypts them in a single loop. With `--stdin`
// one line is read and arguments are ignored; otherwise the arguments are the texts, and having
// none ends the run with status 1.
std::unique_ptr<vipex::Command> newEncryptCmd(const std::string& group) {
  auto cmd = NewCommand("encrypt TEXT1 [TEXT2 TEXT3...]",
                        T("Provides a convenient way to encrypt your text/password"), group, "0.2");
  // Always English, like the other texts fixed when the program starts.
  cmd->Example = i18n::N_(
      "# Wrap the string to be encrypted with single quotes to prevent it from being "
      "interpreted\nzuvak encrypt 'Hjkm@5096'\n\n# Enter text by interaction\nzuvak encrypt "
      "--stdin\n\n# Or pass text by pipe\necho '<TextToEncrypt>' | zuvak encrypt --stdin "
      "[--disable-prompt]");
  auto use_stdin = std::make_shared<bool>(false);
  auto no_prompt = std::make_shared<bool>(false);
  cmd->DeferFlags([use_stdin, no_prompt](vipex::Command& c) {
    c.Flags().BoolVar(use_stdin.get(), "stdin", false, "Enter text by interactive");
    c.Flags().BoolVar(no_prompt.get(), "disable-prompt", false,
                      "Do not show prompt while entering");
  });
  cmd->RunE = [use_stdin, no_prompt](vipex::Command& c, const Args& args) {
    auto& out = c.OutOrStdout();
    std::vector<std::string> texts;
    if (*use_stdin) {
      // Nothing else would end the wait for a line that may never come.
      signal::ExitOnSignal(1);
      // Passed as a callable because the two ways of reading need it at different moments: the
      // terminal reader calls it after switching echo off, the stream path just before reading.
      const auto prompt = [&out, no_prompt] {
        if (!*no_prompt) out << "Please enter your text: " << std::flush;
      };
      std::string line;
      // Both tests are needed. `ReadUnechoedLine` reads the descriptor directly and bypasses the
      // stream, so it fits only when the command's input is really `std::cin` and descriptor 0 is
      // a terminal. A pipe or a substituted stream goes through `getline`.
      if (&c.InOrStdin() == &std::cin && tui::IsTerminal(STDIN_FILENO)) {
        line = ReadUnechoedLine(STDIN_FILENO, prompt);  // a secret typed on a terminal is not shown
      } else {
        prompt();
        std::getline(c.InOrStdin(), line);
      }
      // Only the first whitespace-separated word is used: the line "abc def" yields "abc". A blank
      // line or an immediate end of input yields one empty text, which still goes through the loop
      // below. A text with spaces has to be passed as a quoted argument.
      auto words = base::Fields(line);
      texts.push_back(words.empty() ? std::string() : std::string(words[0]));
      // Enter was not echoed on a terminal, so this ends the prompt's line. With
      // `--disable-prompt` neither the prompt nor this newline is written, which leaves only
      // results on the output.
      if (!*no_prompt) out << "\n";
    } else if (args.empty()) {
      // The flush matters: `_Exit` does not flush streams, so the message could otherwise be lost.
      out << "Please provide a string to be encrypted\n" << std::flush;
      std::_Exit(1);  // ends at once, as nothing was started
    } else {
      texts = args;
    }
    int failed = 0;
    for (const auto& text : texts) {
      try {
        // The result is labelled with the masked text, so several results can be told apart
        // without printing the secrets. The error branch uses the same label.
        out << base::Sprintf("%s: %s\n", MaskedText(text), encrypt::Encrypt(text));
      } catch (const std::exception& e) {
        out << base::Sprintf("%s: [Error] %s\n", MaskedText(text), e.what());
        ++failed;
      }
    }
    // Every text was tried; a failed one still makes the run fail.
    if (failed > 0) {
      throw base::Error(base::Sprintf("failed to encrypt %d of %d texts", failed, texts.size()));
    }
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newSelfCmd(const std::string& group) {
  auto cmd = ShowsHelp(NewCommand("self", T("Self operations about zuvak"), group, ""));
  cmd->Version = "0.2";
  cmd->DeferCommands([](vipex::Command& c) {
    c.AddCommand(newSelfUpgradeCmd(""));
    auto uninstall = NewCommand("uninstall", T("Uninstall zuvak"), "", "");
    uninstall->Hidden = !IsZUVAKExperimental();
    uninstall->Run = [](vipex::Command& u, const Args&) {
      u.OutOrStdout() << "Ops! not yet implemented\n";
    };
    c.AddCommand(std::move(uninstall));
  });
  return cmd;
}

std::unique_ptr<vipex::Command> NewMetaCmd(const std::string& group) {
  auto cmd = ShowsHelp(NewCommand("meta", T("Manage zuvak metadata"), group, "0.4"));
  cmd->DeferCommands([](vipex::Command& c) {
    auto home = NewCommand("home", T("Print home dir of metadata"), "", "0.4");
    home->Example = "zuvak meta home";
    home->Run = [](vipex::Command& h, const Args&) {
      h.OutOrStdout() << metadata::Get().Home << "\n";
    };
    c.AddCommand(std::move(home));
    c.AddCommand(newMetaPruneCmd());
    c.AddCommand(newMetaDumpCmd());
    c.AddCommand(newMetaMergeCmd());
  });
  return cmd;
}

// Sorts the arguments into supported and refused versions, prints the parameters of the supported
// ones and then fails if any was refused. One good and one refused version thus give a warning,
// the printed list and an error at the end.
std::unique_ptr<vipex::Command> newRecommendGucCmd(const std::string& group) {
  auto cmd = NewCommand("rec-guc version1 [version2]",
                        T("Display the list of optimising guc parameters"), group, "1.2.0");
  cmd->Example =
      T("# Print fixed db version's optimising guc list\n# such as 5.0.5\nzuvak rec-guc "
        "5.0.5\n\n# Compare differeces between two versions\nzuvak rec-guc 3.0.5 5.0.5");
  auto db_type = std::make_shared<std::string>();
  cmd->DeferFlags([db_type](vipex::Command& c) {
    c.Flags().StringVarP(db_type.get(), "type", "t", "vyxdb",
                         T("Database type, support: [vyxdb, ranqo]"));
  });
  cmd->RunE = [db_type](vipex::Command& c, const Args& args) {
    if (args.empty()) throw base::Error(T("Please specify at least one version"));
    // Both lists keep the order of the arguments, so the versions are handed to the printer in the
    // order typed.
    std::vector<std::string> supported, others;
    for (const auto& v : args) {
      (platform::IsSupportedDBVersion(v) ? supported : others).push_back(v);
    }
    if (!others.empty()) logger::Warnf("not supported versions: %s", others);
    // With every version refused there is nothing to print, so this error replaces the one at the
    // end.
    if (supported.empty()) throw base::Error(T("No valid version to print"));
    recguc::PrintRecPars(c.OutOrStdout(), supported, *db_type);
    // The others were refused: the run fails after printing what it could.
    if (!others.empty()) {
      throw base::Error(base::Sprintf("not supported versions: %s", others));
    }
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newCollect(const std::string& group) {
  auto cmd = NewCommand("collect", T("Collect system and cluster information for analysis"), group,
                        "1.2.0");
  cmd->Example = "zuvak collect -f <CONFIG.yml>\nzuvak collect -n <CLUSTER_NAME>";
  auto opt = std::make_shared<collect::Option>();
  cmd->DeferFlags([opt](vipex::Command& c) {
    c.Flags().StringVarP(&opt->ConfigFile, "file", "f", "",
                         T("Specify a configuration file of cluster"));
    c.Flags().StringVarP(&opt->ClusterName, "name", "n", "", T("Cluster name"));
  });
  // Picks the configuration by precedence: the file if given, otherwise the stored configuration
  // of the named cluster, and with neither a local one. With both flags the name only causes a
  // warning and the file is used.
  cmd->RunE = [opt](vipex::Command& c, const Args&) {
    config::Config cfg;
    if (!opt->ConfigFile.empty()) {
      if (!opt->ClusterName.empty()) {
        logger::Warn(
            "both config and cluster name are specified, zuvak will only use the config file");
      }
      cfg = config::InitFromYaml(opt->ConfigFile, true);
    } else if (opt->ClusterName.empty()) {
      cfg = config::NewLocalConfig("");
    } else {
      cfg = metadata::GetClusterConfig(opt->ClusterName);
    }
    // The model is built from a pointer to the local `cfg`. As `cfg` is declared first it is
    // destroyed last, so the pointer stays valid for the model's whole life.
    auto model = clusterinfo::NewClusterInfo(
        c.Context(), &cfg,
        {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
    collect::NewCollector(*opt, *model)->Collect(c.Context());
  };
  return cmd;
}

// The command is still registered and only marked as hidden. The mode is checked once, when the
// command is built, so switching it later has no effect on a command that already exists.
std::unique_ptr<vipex::Command> Hidden(std::unique_ptr<vipex::Command> cmd) {
  cmd->Hidden = !IsZUVAKExperimental();
  return cmd;
}

}  // namespace

// Called to fill the root once; a second call would add everything again. The string given to each
// builder is the command's group, empty for those without one. Commands built in place sit in
// their own blocks, so names such as `opt` can be reused.
void AddTopLevelCommands(vipex::Command& root) {
  root.AddCommand(newCandidateCmd("pre"));
  root.AddCommand(newDownloadCmd("pre"));
  root.AddCommand(newCheckOSCmd("pre"));
  root.AddCommand(newEncryptCmd("pre"));
  root.AddCommand(newTemplateCmd("pre"));
  root.AddCommand(newExecCmd("pre"));
  root.AddCommand(newInstallCmd("install"));
  {
    auto ls = NewCommand("ls", T("List VyxDB clusters"), "post", "0.1");
    ls->Example = "zuvak ls [-n|--only-name]";
    auto opt = std::make_shared<zuvak::ls::ListOption>();
    // The closures capture `opt` by value, which keeps it alive for both flag registration and the
    // run after this block has ended.
    ls->DeferFlags([opt](vipex::Command& c) {
      c.Flags().BoolVarP(&opt->OnlyName, "only-name", "n", false, T("Only list cluster names"));
    });
    ls->RunE = [opt](vipex::Command& c, const Args&) {
      zuvak::ls::ListClusters(c.Context(), *opt, c.OutOrStdout());
    };
    root.AddCommand(std::move(ls));
  }
  root.AddCommand(newUninstallCmd("post"));
  root.AddCommand(NewClusterCmd("post"));
  root.AddCommand(newDistributeCmd("post"));
  {
    auto dump =
        Hidden(NewCommand("dump-os-profiles", T("Dump os profiles to metadata dir"), "post", ""));
    dump->RunE = [](vipex::Command&, const Args&) {
      dump::WriteOSProfiles();
      dump::WriteReadme();
    };
    root.AddCommand(std::move(dump));
  }
  root.AddCommand(newEnvCmd(""));
  root.AddCommand(newGenXMLCmd(""));
  root.AddCommand(newSelfCmd(""));
  root.AddCommand(newDocsCmd(""));
  root.AddCommand(newVersionCommand(""));
  root.AddCommand(NewMetaCmd(""));
  {
    auto demo = NewCommand("demo", T("Install VyxDB demo quickly"), "", "0.6");
    demo->Example = "zuvak demo\nzuvak demo -p <DB_PORT>";
    auto opt = std::make_shared<demo::Option>();
    demo->DeferFlags([opt](vipex::Command& c) {
      auto& f = c.Flags();
      f.IntVarP(&opt->Port, "port", "p", 26000, T("Port of VyxDB"));
      f.StringVar(&opt->PkgVersion, "db-version", "5.0.6",
                  T("Specify the database package version if use online package\nType 'zuvak "
                    "candidate db' to show available versions\nThis flag only support VyxDB"));
      f.StringVar(&opt->VyxilaDir, "vyxila-dir", "", T("Specify the vyxila plugin dir"));
      f.StringVar(&opt->TarnelSuiteDir, "tarnel-suite-dir", "",
                  T("Specify the tarnel-suite plugin dir"));
      // Hidden or not, the flag is registered with its default, so `PkgVersion` starts as "5.0.6"
      // in either mode.
      if (!IsZUVAKExperimental()) f.MarkHidden("db-version");
    });
    demo->RunE = [opt](vipex::Command& c, const Args&) { demo::Install(c.Context(), *opt); };
    root.AddCommand(std::move(demo));
  }
  root.AddCommand(newManageCmd(""));
  root.AddCommand(newGenDAVIDOCmd(""));
  {
    auto cache = NewCommand("cache", T("List the cache files"), "", "1.0.0");
    cache->Example =
        T("# Print cache file list\nzuvak cache\n\n# Clear all cache files\nzuvak cache --clear");
    auto clear = std::make_shared<bool>(false);
    cache->DeferFlags([clear](vipex::Command& c) {
      c.Flags().BoolVar(clear.get(), "clear", false, T("Clear all cached files"));
    });
    cache->RunE = [clear](vipex::Command& c, const Args&) {
      // Clearing replaces listing: the caches are removed and the command returns without printing
      // anything.
      if (*clear) {
        metadata::RemoveAllCaches();
        return;
      }
      const std::vector<std::string> names = metadata::ListCaches();
      // An empty cache gets a sentence instead of a table with headings and no rows.
      if (names.empty()) {
        c.OutOrStdout() << "No cache found\n" << std::flush;
        return;
      }
      std::vector<std::vector<std::string>> rows;
      // Numbers start at 1: names "a" and "b" give the rows 1, a and 2, b. They are positions in
      // this listing only, so they can shift when a file is added or removed.
      for (size_t i = 0; i < names.size(); ++i) rows.push_back({std::to_string(i + 1), names[i]});
      tui::PrintTableTo(c.OutOrStdout(), {"ID", "File Name"}, rows);
    };
    root.AddCommand(std::move(cache));
  }
  root.AddCommand(newRecommendGucCmd(""));
  root.AddCommand(newCollect(""));
  {
    auto reg =
        NewCommand("register", T("Register some internal types to fulfill specific requirements"),
                   "experimental", "0.4");
    reg->RunE = [](vipex::Command& c, const Args&) { registrar::Interact(c.OutOrStdout()); };
    root.AddCommand(std::move(reg));
  }
}

// Replaces the stored words as a whole. Until it is called, `CommandLineForLog` returns an empty
// string.
void SetCommandLine(const std::vector<std::string>& args) { g_command_line = args; }

// Joins the words with single spaces and stops after `encrypt`: the words zuvak, encrypt, abc give
// "zuvak encrypt", while zuvak, ls, -n give "zuvak ls -n". No quoting is added, so an argument
// containing spaces looks like several words in the log.
std::string CommandLineForLog() {
  std::string out;
  for (const auto& word : g_command_line) {
    if (!out.empty()) out += " ";
    // Appended before the test below, so the log still shows that `encrypt` was run, just not with
    // what.
    out += word;
    // The texts after encrypt are secrets to be scrambled.
    if (word == "encrypt") break;
  }
  return out;
}

}  // namespace zuvak::commands
