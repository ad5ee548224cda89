/*
 * Finds out which of the plugins known for the cluster's version have files on its instances, and
 * which are created as extensions in a database. commonStart supplies the instances and the plugin
 * descriptions, and checkPlugin has one shell command test all files on a host and reads its
 * output back. GetInstalledPlugin merges these results over the instances, while Show keeps them
 * apart as one table column per node. One file present is enough for a plugin to count as
 * installed; the absent ones are listed separately.
 */
#include "plugin/viewer.h"

#include <algorithm>
#include <iostream>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/tui/tui.h"
#include "cluster/instance_ops.h"
#include "cluster/status.h"
#include "core/color.h"
#include "core/logger.h"
#include "core/util.h"
#include "topology/metadata.h"

namespace zuvak::cluster {
namespace {

using platform::DBPluginDetail;
using util::ShellQuote;

// Terminal colour codes: green for a complete plugin, yellow for missing files, red for an absent
// plugin, a failed query or a stopped cluster.
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kRed = 31;

// Each line coloured on its own, so that a multi-line cell keeps its colour inside the table.
std::string ColorLines(int attr, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(color::Sprint(attr, l));
  return base::Join(out, "\n");
}

// Plugins are the same when their names match; the first one seen stays, and so does its position.
void AppendOnce(std::vector<DBPluginDetail>& list, const DBPluginDetail& p) {
  const bool seen =
      std::any_of(list.begin(), list.end(), [&](const auto& q) { return q.Name == p.Name; });
  if (!seen) list.push_back(p);
}

// One shell line that prints, for each plugin with at least one file present, its name and a
// "missing file" line per absent file, every plugin's part closed by "===".
std::string CheckCommand(const std::string& app_dir, const std::vector<DBPluginDetail>& plugins) {
  std::string cmd;
  for (const auto& p : plugins) {
    std::vector<std::string> tests, missing;
    for (const auto& d : p.Descs) {
      const std::string path = ShellQuote(base::path::Join(app_dir, d.Dest, d.Name));
      tests.push_back("-f " + path);
      missing.push_back(base::Sprintf("if [ ! -f %s ];then echo %s;fi", path,
                                      ShellQuote("missing file " + d.Dest + "/" + d.Name)));
    }
    // The tests are joined with "or", so one file is enough to print the name. A plugin p1 that
    // lacks only lib/b.so prints "p1", "missing file lib/b.so" and "===", and one without any file
    // prints just "===". checkPlugin relies on the name being the first line of its part.
    cmd += base::Sprintf("if [ %s ];then echo %s;%s;fi;echo '===';", base::Join(tests, " -o "),
                         ShellQuote(p.Name), base::Join(missing, ";"));
  }
  return cmd;
}

}  // namespace

std::unique_ptr<PluginViewer> NewPluginViewer(const base::Context& ctx, const PluginListOption& opt,
                                              config::Config* cfg) {
  auto v = std::make_unique<PluginViewer>();
  v->opt = opt;
  v->cinfo = clusterinfo::NewClusterInfo(ctx, cfg);
  return v;
}

// The version comes from the cluster's metadata, so every instance is checked against the same
// plugin descriptions. Without hosts in the option all database instances are taken.
std::pair<clusterinfo::InstanceList, std::vector<DBPluginDetail>> PluginViewer::commonStart() {
  const auto ver = metadata::GetDBVersion(cinfo->Global->ClusterName);
  clusterinfo::InstanceList insts =
      opt.Hosts.empty() ? cinfo->DBInsts() : cinfo->GetInstanceByIPOrID(opt.Hosts, {});
  return {std::move(insts), platform::PluginFileDescs().Find(ver.Version, "")};
}

PluginCheckResult PluginViewer::checkPlugin(const base::Context& ctx, const std::string& app_dir,
                                            clusterinfo::Instance& inst,
                                            const std::vector<DBPluginDetail>& plugins) {
  std::string dir = inst.DBServer->AppDir;
  if (!app_dir.empty()) {
    const auto out = inst.ExecMixin->UserExecute(
        ctx, base::Sprintf("if [ -d %s ];then echo 1;else echo 0;fi", ShellQuote(app_dir)));
    // Only the answer "0" falls back to the instance's own directory; app_dir is used otherwise.
    if (base::TrimSpace(out.Stdout) != "0") dir = app_dir;
  }
  PluginCheckResult res;
  const std::string cmd = CheckCommand(dir, plugins);
  // Without known plugins there is no command to run, and the result is empty.
  if (cmd.empty()) return res;
  logger::Debugf("checkPluginExistCmd: %s", cmd);
  const auto out = inst.ExecMixin->ExecCommand(ctx, cmd);
  for (const auto& piece : base::Split(out.Stdout, "===")) {
    const std::string trimmed(base::TrimSpace(piece));
    // Parts are blank for plugins without any file and after the last "===".
    if (trimmed.empty()) continue;
    const auto lines = base::Split(trimmed, "\n");
    const std::string& name = lines.front();
    // A plugin gets an entry in Missing only if at least one file is absent, and it is still added
    // to Installed below. Callers that need a complete plugin have to look at both.
    if (lines.size() > 1) res.Missing[name].assign(lines.begin() + 1, lines.end());
    for (const auto& p : plugins) {
      if (p.Name == name) {
        res.Installed.push_back(p);
        break;
      }
    }
  }
  return res;
}

// The result is a union: a plugin found on a single instance is in the list, even if the others
// lack it. app_dirs is keyed by instance ID, and an instance without an entry is checked in its
// own application directory.
std::vector<DBPluginDetail> PluginViewer::GetInstalledPlugin(
    const base::Context& ctx, const std::map<int64_t, std::string>& app_dirs) {
  const auto [insts, plugins] = commonStart();
  std::vector<DBPluginDetail> installed;
  for (const auto& inst : insts) {
    const auto it = app_dirs.find(inst->ID);
    const auto res =
        checkPlugin(ctx, it == app_dirs.end() ? std::string() : it->second, *inst, plugins);
    for (const auto& p : res.Installed) AppendOnce(installed, p);
  }
  return installed;
}

// An extension with an installed version is one created in the database the query runs in, so the
// answer holds for that database only. Extensions outside `plugins` are dropped. A failing query
// is not caught here; Show turns it into a table cell.
std::vector<std::string> PluginViewer::GetCreatedPlugins(
    const base::Context& ctx, clusterinfo::Instance& inst, const std::string& database,
    const std::vector<DBPluginDetail>& plugins) {
  const auto rows = inst.GsqlWithDB(
      ctx, database, "", "",
      "select name from pg_catalog.pg_available_extensions where installed_version is not null;");
  std::vector<std::string> created;
  for (const auto& row : rows) {
    for (const auto& value : row) {
      const bool known = std::any_of(plugins.begin(), plugins.end(),
                                     [&](const auto& p) { return p.Name == value; });
      if (known) created.push_back(value);
    }
  }
  return created;
}

void PluginViewer::Show(const base::Context& ctx) {
  const auto [insts, plugins] = commonStart();
  InstalledPlugin installed;
  std::vector<PluginColumn> columns;
  for (const auto& inst : insts) {
    const auto res = checkPlugin(ctx, "", *inst, plugins);
    PluginColumn col{{"nodename", inst->DnName()}};
    for (const auto& p : res.Installed) {
      // Written before the missing files on purpose: for an incomplete plugin the loop below
      // replaces this "Yes" with the yellow lines.
      col[p.Name] = color::Sprint(kGreen, "Yes");
      // Collects the table's rows, so a plugin that no node has gets no row at all.
      AppendOnce(installed.Plugins, p);
    }
    for (const auto& [name, lines] : res.Missing) col[name] = ColorLines(kYellow, lines);
    columns.push_back(std::move(col));
  }

  const bool stopped = clusterinfo::ClusterState(ctx, *cinfo).ClusterState == "Stopped";
  std::vector<std::vector<std::string>> rows;
  if (!stopped) {
    std::shared_ptr<clusterinfo::Instance> running;
    for (const auto& inst : insts) {
      try {
        // The first instance found running answers for all databases. One whose state cannot be
        // read is logged and passed over, so a single unreachable node does not spoil the listing.
        if (inst->DBState(ctx).IsRunning) {
          running = inst;
          break;
        }
      } catch (const std::exception& e) {
        logger::Debugf("query state of %s: %s", inst->HostPort(), e.what());
      }
    }
    if (running) {
      // The databases found are stored in the option, so a second Show on the same viewer reuses
      // them instead of asking again. The two template databases are left out.
      if (opt.Databases.empty()) {
        try {
          for (const auto& row : running->Gsql(ctx, "SELECT datname FROM pg_database;")) {
            const std::string& name = row.front();
            if (name.empty() || name == "template0" || name == "template1") continue;
            opt.Databases.push_back(name);
          }
        } catch (const std::exception& e) {
          logger::Debugf("list databases: %s", e.what());
          // Replaces whatever was collected before the error, leaving just this one database.
          opt.Databases = {"postgres"};
        }
      }
      for (const auto& db : opt.Databases) {
        try {
          rows.push_back(
              {db, base::Join(GetCreatedPlugins(ctx, *running, db, installed.Plugins), ",")});
        } catch (const std::exception& e) {
          // The error takes the place of the extensions in this row, and the remaining databases
          // are still queried.
          rows.push_back({db, color::Sprint(kRed, e.what())});
        }
      }
    }
  }
  // If the cluster is not stopped but no running instance was found, rows is empty and the second
  // table has only its header.
  installed.Print(out_ != nullptr ? *out_ : std::cout, stopped, columns, rows);
}

// Each column must hold a "nodename" entry, or at() throws. A plugin missing from a column is
// shown as a red "No", so a row can mix "Yes", missing files and "No" across the nodes.
void InstalledPlugin::Print(std::ostream& out, bool stopped,
                            const std::vector<PluginColumn>& columns,
                            const std::vector<std::vector<std::string>>& rows) const {
  std::vector<std::string> header = {"Plugin Name"};
  for (const auto& col : columns) header.push_back(col.at("nodename"));
  std::vector<std::vector<std::string>> table;
  for (const auto& p : Plugins) {
    std::vector<std::string> row = {p.Name};
    for (const auto& col : columns) {
      const auto it = col.find(p.Name);
      row.push_back(it != col.end() ? it->second : color::Sprint(kRed, "No"));
    }
    table.push_back(std::move(row));
  }
  out << "List of Installed Plugins:\n";
  tui::PrintTableTo(out, header, table);
  out << "\nExtension Status of Databases:\n";
  if (stopped) {
    out << color::Sprint(kRed, "Cluster Stopped") << "\n";
  } else {
    tui::PrintTableTo(out, {"Database", "Extension(s)"}, rows);
  }
  out.flush();
}

}  // namespace zuvak::cluster
