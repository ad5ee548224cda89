/*
 * Builds the `candidate` command and its subcommands, which print tables of what the tool
 * supports. Each factory returns a command whose Run closure reads the platform catalogues when
 * the command runs, turns them into rows of strings and prints these on the command's own output.
 * The plugin listing walks one repository in two directions, by plugin or by database version;
 * both directions collect into a map first, so that repeated entries merge, and then order
 * versions with sortVersions and fold long cells with formatListValue.
 */
#include "commands/candidate.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "cli/tui/tui.h"
#include "commands/commands.h"
#include "core/dbversion.h"
#include "core/i18n.h"
#include "core/util.h"
#include "remote/platform/distro.h"
#include "remote/platform/profile.h"
#include "remote/platform/repo.h"

namespace zuvak::commands {
namespace {

using Args = std::vector<std::string>;
using i18n::T;

// The group is passed on empty, so a command made here belongs to none; newCandidateCmd sets its
// own afterwards.
std::unique_ptr<vipex::Command> NewSub(std::string use, std::string short_text, std::string example,
                                       std::string since) {
  auto cmd = NewCommand(std::move(use), std::move(short_text), "", std::move(since));
  cmd->Example = std::move(example);
  return cmd;
}

std::unique_ptr<vipex::Command> newCandidateDBCmd() {
  auto cmd = NewSub("db", T("List supported db server versions"), "zuvak candidate db", "0.2");
  cmd->Run = [](vipex::Command& c, const Args&) {
    const auto types = platform::GetSupportDBTypes();
    std::vector<std::vector<std::string>> rows;
    // This list fixes the order of the rows, and each name has to match a catalogue key exactly,
    // because at() does not add a missing one.
    for (const char* product : {"VyxDB", "Ranqo", "openVodav"}) {
      const auto& type = types.at(product);
      const bool korv = type.ProductName != "openVodav";
      for (const auto& v : type.Versions) {
        // openVodav rows keep "-" in both columns; for the other two products the policy is
        // derived from the version text and the release date comes from the catalogue.
        std::string policy = "-", release = "-";
        if (korv) {
          policy = dbversion::IsPreviewVersion(v.Version) ? "Preview" : "LTS";
          release = v.Release;
        }
        rows.push_back(
            {type.ProductName, v.Version, v.Number.empty() ? "-" : v.Number, policy, release});
      }
    }
    tui::PrintTableTo(
        c.OutOrStdout(),
        {T("Software"), T("Version"), T("Number"), T("Lifecycle Policy"), T("Release Date")}, rows);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newCandidateOSCmd() {
  auto cmd = NewSub("os", T("List supported OS versions"),
                    "zuvak candidate os [--arm64] [--x86_64]", "0.2");
  // The flags are read through these pointers inside Run, because the command line is parsed only
  // after this factory has returned.
  bool* arm = cmd->Flags().Bool("arm64", false, "Only print arm64 OS list");
  bool* x86 = cmd->Flags().Bool("x86_64", false, "Only print x86_64 OS list");
  cmd->Run = [arm, x86](vipex::Command& c, const Args&) {
    std::string filter;
    // One flag alone narrows the list. Both together leave the filter empty, just as giving
    // neither does, so `--arm64 --x86_64` prints the unfiltered table.
    if (*arm && !*x86) filter = "arm64";
    if (*x86 && !*arm) filter = "x86_64";
    const auto [headings, rows] = platform::Candidate(filter);
    tui::PrintTableTo(c.OutOrStdout(), headings, rows);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newCandidateCPUCmd() {
  auto cmd = NewSub("cpu", T("List supported CPU models name"), "zuvak candidate cpu", "0.4");
  cmd->Run = [](vipex::Command& c, const Args&) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [model, variant] : platform::CPUAliasMap()) rows.push_back({model});
    tui::PrintTableTo(c.OutOrStdout(), {T("CPU Model")}, rows);
  };
  return cmd;
}

// Prints one row per plugin name. With a version in `v`, entries that lack it are skipped and the
// others are cut down to that one version; an empty `v` keeps all of them.
void getSupportedVersionsByPlugin(std::ostream& out, const std::string& v) {
  std::map<std::string, std::vector<std::string>> by_plugin;
  for (const auto& plugin : platform::PluginPackageRepo()) {
    std::vector<std::string> versions = plugin.GetPluginVersion();
    if (!v.empty()) {
      if (std::find(versions.begin(), versions.end(), v) == versions.end()) continue;
      versions = {v};
    }
    auto it = by_plugin.find(plugin.Name);
    if (it == by_plugin.end()) {
      by_plugin.emplace(plugin.Name, std::move(versions));
    } else {
      // The repository may hold several entries under one name; their versions are merged, so a
      // later entry does not replace an earlier one.
      it->second = util::Union(it->second, versions);
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (auto& [name, versions] : by_plugin) {
    // Sorting waits until all entries are merged, since a union could break an order made earlier.
    sortVersions(versions);
    rows.push_back({name, formatListValue(versions, 10)});
  }
  tui::PrintTableTo(out, {T("Plugin Name"), T("Supported Versions of VyxDB")}, rows);
}

// The same data the other way round: one row per database version, listing the plugins that have a
// package for it.
void getPluginsBySupportedVersion(std::ostream& out, const std::string& v) {
  std::map<std::string, std::vector<std::string>> by_version;
  for (const auto& plugin : platform::PluginPackageRepo()) {
    for (const auto& info : plugin.DBVersions) {
      if (!v.empty() && v != info.Version) continue;
      // The map entry is created only after the filter has let the version through, so a rejected
      // version leaves no empty row. The search below keeps a plugin from being named twice for
      // one version.
      auto& names = by_version[info.Version];
      if (std::find(names.begin(), names.end(), plugin.Name) == names.end()) {
        names.push_back(plugin.Name);
      }
    }
  }
  std::vector<std::string> versions;
  for (auto& [version, names] : by_version) {
    std::sort(names.begin(), names.end());
    // The map orders its keys as text, which puts "5.0.10" before "5.0.2"; the keys are copied out
    // so that sortVersions can order them as versions.
    versions.push_back(version);
  }
  sortVersions(versions);
  std::vector<std::vector<std::string>> rows;
  for (const auto& version : versions) {
    rows.push_back({version, formatListValue(by_version[version], 5)});
  }
  tui::PrintTableTo(out, {T("VyxDB Version"), T("Supported Plugins")}, rows);
}

std::unique_ptr<vipex::Command> newCandidatePluginCmd() {
  auto cmd = NewSub("plugin", T("List plugins supported by VyxDB"), "zuvak candidate plugin [-t]",
                    "1.0.0");
  bool* transpose = cmd->Flags().BoolP("transpose", "t", false, T("Transpose list table"));
  std::string* version = cmd->Flags().String(
      "db-version", "", T("Query plugins of a fixed version\nThis flag only support VyxDB"));
  // An empty --db-version means no filter in either direction.
  cmd->Run = [transpose, version](vipex::Command& c, const Args&) {
    if (*transpose) {
      getPluginsBySupportedVersion(c.OutOrStdout(), *version);
    } else {
      getSupportedVersionsByPlugin(c.OutOrStdout(), *version);
    }
  };
  return cmd;
}

}  // namespace

// The separator goes in front of every entry but the first, so nothing trails. With `per_line` 2,
// the list a, b, c becomes "a, b", a line break, then "c", because index 2 is divisible by 2.
// `per_line` must not be 0, as it is a divisor; an empty list gives an empty string.
std::string formatListValue(const std::vector<std::string>& list, size_t per_line) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += i % per_line == 0 ? "\n" : ", ";
    out += list[i];
  }
  return out;
}

void sortVersions(std::vector<std::string>& versions) {
  // A stable sort stays within bounds even when unparsable texts make the order inconsistent.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) {
                     try {
                       // Only a strictly newer `a` goes first, which gives the descending order.
                       // The exception is caught here because it would otherwise leave the sort
                       // midway and fail the whole listing.
                       return util::CompareVersion(a, b) == 1;
                     } catch (const std::exception&) {
                       return false;
                     }
                   });
}

std::unique_ptr<vipex::Command> newCandidateCmd(const std::string& group) {
  auto cmd = NewSub("candidate", T("Print software version list which ZUVAK supported"), "", "0.2");
  cmd->Group = group;
  cmd->Run = [](vipex::Command& c, const Args&) { c.OutOrStdout() << c.UsageString() << "\n"; };
  // The factories, and the translations they look up, run only when this callback is called.
  cmd->DeferCommands([](vipex::Command& c) {
    c.AddCommand(newCandidateDBCmd());
    c.AddCommand(newCandidateOSCmd());
    c.AddCommand(newCandidateCPUCmd());
    c.AddCommand(newCandidatePluginCmd());
  });
  return cmd;
}

}  // namespace zuvak::commands
