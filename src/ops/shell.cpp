/*
 * Runs a command, a script or prompted lines on the hosts of a cluster's database instances, one
 * after the other. The target list is settled once per run: the hosts and IDs asked for, or else
 * the database instances sorted by role. With a command or script, a target's block is printed as
 * soon as it is done, and errors are kept for one combined throw at the end. With neither, a
 * prompt loop starts, where a line's own filter narrows the list and is cut out before the line is
 * sent; errors there are shown and the loop goes on.
 */
#include "ops/shell.h"

#include <re2/re2.h>

#include <iostream>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cli/prompter/prompter.h"
#include "core/color.h"
#include "core/logger.h"
#include "core/net.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::Instance;
using clusterinfo::InstanceList;

constexpr int kGreen = 32;
constexpr int kRed = 31;

// The outer group is the whole filter, cut out of the line; the inner one its list. A blank
// must follow the letter: "$(id -un)" or "(echo x)" are the command's own, not filters.
const RE2& IncludeFilter() {
  static const RE2 re(R"((\(\s*i\s+(.*?)\s*\)))");
  return re;
}
const RE2& ExcludeFilter() {
  static const RE2 re(R"((\(\s*e\s+(.*?)\s*\)))");
  return re;
}

// Every (whole text, list) of the filter in `line`, left to right.
std::vector<std::pair<std::string, std::string>> Matches(const std::string& line, const RE2& re) {
  std::vector<std::pair<std::string, std::string>> out;
  // `rest` moves past each hit, which is what ends the loop. The results are copies, so handleCmd
  // can edit `line` while it walks through them.
  re2::StringPiece rest(line);
  std::string whole, list;
  while (RE2::FindAndConsume(&rest, re, &whole, &list)) out.emplace_back(whole, list);
  return out;
}

// Atoi reports a bad number by throwing, so the only way to ask is to try.
bool IsInt(const std::string& item) {
  try {
    base::Atoi(item);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

// Command failures are no errors: only what kept the line from running on the host counts.
std::string OrTrue(const std::string& cmd) { return cmd + " || true"; }

void PrintHelp(std::ostream& out) {
  out << "\\h,\\help: get help info.\n"
      << "\\q,\\quit: quit.\n"
      << "command (i ${id},${ip}): execute command with include hosts. can indicate id or ip, "
         "multi machine split with comma.\n"
      << "command (e ${id},${ip}): execute command without exclude hosts. can indicate id or ip, "
         "multi machine split with comma.\n"
      << std::flush;
}

}  // namespace

Shell::Shell(ShellOpt opt, config::Config* cfg, std::unique_ptr<clusterinfo::ClusterInfo> cinfo)
    : opt_(std::move(opt)), cfg_(cfg), cinfo_(std::move(cinfo)), out_(&std::cout) {}

std::unique_ptr<Shell> NewShell(const base::Context& ctx, config::Config* cfg, ShellOpt opt) {
  auto cinfo = clusterinfo::NewClusterInfo(ctx, cfg);
  return std::make_unique<Shell>(std::move(opt), cfg, std::move(cinfo));
}

InstanceList Shell::targets() const {
  if (!opt_.Hosts.empty() || !opt_.IDs.empty()) {
    return cinfo_->GetInstanceByIPOrID(opt_.Hosts, opt_.IDs);
  }
  // Sorted in a local list; its order is also the order of execution and of the printed blocks.
  InstanceList all = cinfo_->DBInsts();
  clusterinfo::SortInstByRole(all);
  return all;
}

void Shell::output(const std::string& host, const std::string& stdout_text,
                   const std::exception_ptr& err) {
  std::ostream& out = *out_;
  out << color::Sprint(kGreen, base::Sprintf("****** Host[%s] Result ******", host)) << "\n";
  if (err) {
    // Adds a newline if there is none, then cuts the last one, so "boom" and "boom\n" print alike.
    // An empty text becomes "\n" first, which keeps size() - 1 from wrapping around.
    std::string text = base::ErrorText(err);
    if (text.empty() || text.back() != '\n') text += "\n";
    out << color::Sprint(kRed, text.substr(0, text.size() - 1)) << "\n";
  } else {
    out << stdout_text;
    // "a" and "a\n" both come out as "a\n\n", so a blank line parts the blocks.
    if (stdout_text.empty() || stdout_text.back() != '\n') out << "\n";
    out << "\n";
  }
  out << std::flush;
}

void Shell::Exec(const base::Context& ctx) {
  const InstanceList insts = targets();
  if (opt_.Command.empty() && opt_.Script.empty()) {
    interactive(ctx, insts);
    return;
  }
  std::vector<std::exception_ptr> errors;
  for (const auto& inst : insts) {
    const std::string& host = inst->DBServer->Host;
    std::string text;
    std::exception_ptr err;
    try {
      if (!opt_.Command.empty()) {
        text = inst->ExecMixin->ExecCommand(ctx, OrTrue(opt_.Command)).Stdout;
      } else {
        // A script gets no `|| true`, so what its exit status means is left to ExecScript.
        text = inst->ExecMixin->GetExecutor()->ExecScript(ctx, opt_.Script).Stdout;
      }
    } catch (...) {
      err = std::current_exception();
    }
    output(host, text, err);
    if (err) {
      try {
        // Wrap works on the exception being handled, so the stored one is thrown again first; the
        // inner catch then collects it with the host's name in front.
        std::rethrow_exception(err);
      } catch (...) {
        try {
          base::Wrap("[" + host + "]");
        } catch (...) {
          errors.push_back(std::current_exception());
        }
      }
    }
  }
  // Each failed block is part of the result, not only the last one.
  if (auto err = base::CombineErrors(errors)) std::rethrow_exception(err);
}

void Shell::interactive(const base::Context& ctx, const InstanceList& insts) {
  std::ostream& out = *out_;
  std::vector<std::string> labels;
  for (const auto& inst : insts) {
    labels.push_back(base::Sprintf("%s(id:%d)", inst->DBServer->Host, inst->ID));
  }
  out << color::Sprint(kGreen, base::Join(labels, "|")) << "\n" << std::flush;
  auto prompter = prompter::Current();
  while (true) {
    std::string line = prompter->Prompt(">>>");
    // Only the tests below use the trimmed copy; handleCmd gets the line as typed.
    const std::string trimmed(base::TrimSpace(line));
    if (trimmed.empty()) continue;
    if (base::EqualFold(trimmed, "\\h") || base::EqualFold(trimmed, "\\help")) {
      PrintHelp(out);
      continue;
    }
    if (base::EqualFold(trimmed, "\\q") || base::EqualFold(trimmed, "\\quit")) return;
    std::set<int64_t> chosen;
    try {
      // A bad filter throws before anything was sent, so the line runs on no host and the prompt
      // comes back.
      chosen = handleCmd(line, insts);
    } catch (const std::exception& e) {
      logger::Error(e.what());
      continue;
    }
    // Walks `insts` and not `chosen`, because the set is ordered by ID and would lose the order of
    // the list.
    for (const auto& inst : insts) {
      if (!chosen.contains(inst->ID)) continue;
      std::string text;
      std::exception_ptr err;
      try {
        text = inst->ExecMixin->ExecCommand(ctx, OrTrue(line)).Stdout;
      } catch (...) {
        err = std::current_exception();
      }
      output(inst->DBServer->Host, text, err);
    }
  }
}

// With instances 1, 2 and 3 on separate hosts, "df -h (i 1,3)" and "df -h (e 2)" both return {1,
// 3} and leave "df -h " in `line`. A line without a filter is unchanged and chooses all of
// `insts`. Exclude filters are read only when there is no include filter.
std::set<int64_t> Shell::handleCmd(std::string& line, const InstanceList& insts) {
  std::map<int64_t, std::shared_ptr<Instance>> by_id;
  for (const auto& inst : insts) {
    *out_ << "=====insert instance: "
          << " " << inst->ID << "\n";
    by_id[inst->ID] = inst;
  }
  *out_ << std::flush;
  // The target an item names by address or ID. Anything else is refused: an item passed over
  // would run the line on a host the user meant to leave out, or on none.
  const auto target = [&](const std::string& kind, const std::string& raw) {
    // The host text is compared first, so a match there wins over reading the item as an ID.
    const std::string item(base::TrimSpace(raw));
    for (const auto& inst : insts) {
      if (inst->DBServer->Host == item) return inst;
    }
    if (util::IsIP(item)) throw base::Error(base::Sprintf("%s invalid ip(%s)", kind, item));
    if (IsInt(item)) {
      const auto it = by_id.find(base::Atoi(item));
      if (it != by_id.end()) return it->second;
      throw base::Error(base::Sprintf("%s invalid instanceID(%s)", kind, item));
    }
    throw base::Error(
        base::Sprintf("%s invalid item(%s): neither a host nor an instance ID", kind, item));
  };
  std::set<int64_t> chosen;
  const auto includes = Matches(line, IncludeFilter());
  if (!includes.empty()) {
    for (const auto& [whole, list] : includes) {
      // ReplaceAll also takes out repeats of the same filter text; their own pass then finds
      // nothing to cut, and the set absorbs the repeated IDs.
      line = base::ReplaceAll(line, whole, "");
      for (const std::string& item : base::Split(list, ","))
        chosen.insert(target("include", item)->ID);
    }
    return chosen;
  }
  std::set<std::string> excluded;
  for (const auto& [whole, list] : Matches(line, ExcludeFilter())) {
    line = base::ReplaceAll(line, whole, "");
    for (const std::string& item : base::Split(list, ",")) {
      // Exclusion goes by host, not by ID: if 2 and 5 share a host, "(e 2)" leaves both out.
      excluded.insert(target("exclude", item)->DBServer->Host);
    }
  }
  for (const auto& inst : insts) {
    if (!excluded.contains(inst->DBServer->Host)) chosen.insert(inst->ID);
  }
  return chosen;
}

}  // namespace zuvak::cluster
