/*
 * Produces configuration text for the operator, into a file or a stream. For a named cluster the
 * stored config becomes a ClusterInfo, which setupVyxHAConfData flattens into HAConfData; without
 * a name an empty skeleton takes its place. Either way ToValue turns the data into template values
 * and render fills the embedded template. The scale-out sample is copied out as it is. Both entry
 * points ask about an existing file before they open it.
 */
#include "ops/templates.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/tmpl/template.h"
#include "topology/metadata.h"

namespace zuvak::templates {

using i18n::T;

namespace {

// The keys are the names by which the template finds its values, so renaming one here means
// changing the template with it.
tmpl::Value ToValue(const vyxha::HAConfData& d) {
  tmpl::List hosts, zones;
  for (const auto& h : d.Hosts) {
    hosts.push_back(
        tmpl::Map{{"HostKey", h.HostKey}, {"IP", h.IP}, {"HeartbeatIPs", h.HeartbeatIPs}});
  }
  for (const auto& z : d.Zones) {
    zones.push_back(tmpl::Map{{"ZoneKey", z.ZoneKey},
                              {"VIP", z.VIP},
                              {"Hosts", z.Hosts},
                              {"PingList", z.PingList},
                              {"Cascades", z.Cascades},
                              {"Arping", z.Arping}});
  }
  return tmpl::Map{{"DBPort", d.DBPort},          {"DBUser", d.DBUser},
                   {"DBDataDir", d.DBDataDir},    {"LiteMode", d.LiteMode},
                   {"AgentPort", d.AgentPort},    {"InstallDir", d.InstallDir},
                   {"Hosts", tmpl::Value(hosts)}, {"Zones", tmpl::Value(zones)}};
}

// Whether writing to `path` may go on: true when nothing is there or the operator agrees.
bool MayOverride(const std::string& path) {
  if (!file::IsExist(path)) return true;
  return prompter::Current()->PromptForConfirm(
      false, base::Sprintf(T("Output file %q already exists, do you want to override it"), path));
}

UniqueFd OpenOutput(const std::string& path) {
  // O_TRUNC empties an existing file right here, so a caller needs the operator's agreement and
  // the finished text beforehand. The mode 0666 is still cut down by the process's umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw file::PathError("open", path, errno);
  return fd;
}

}  // namespace

vyxha::HAConfData newEmptyVyxHAConfData(int hosts, int zones) {
  vyxha::HAConfData d;
  for (int i = 1; i <= hosts; ++i) d.Hosts.push_back({base::Sprintf("host%d", i), "", ""});
  for (int i = 1; i <= zones; ++i)
    d.Zones.push_back({base::Sprintf("zone%d", i), "", "", "", "", ""});
  return d;
}

// Numbers the hosts in model order and groups them by AzName, the primary's zone first. For a
// standby in az1, then a primary and a cascade standby in az2, the hosts are host1, host2 and
// host3; zone1 is az2 with Hosts "host2" and Cascades "host3", and zone2 is az1 with Hosts
// "host1".
vyxha::HAConfData setupVyxHAConfData(const clusterinfo::ClusterInfo& cluster,
                                     const VyxHAOption& opt) {
  struct Zone {
    std::vector<std::string> hosts, cascades;
  };
  vyxha::HAConfData d;
  // The map sorts by name, so this list keeps the order in which the zones were first met.
  std::vector<std::string> zone_order;
  std::map<std::string, Zone> zones;
  std::string primary_zone;
  int i = 0;
  for (const auto& inst : cluster.DBInsts()) {
    const auto& s = *inst->DBServer;
    const std::string key = base::Sprintf("host%d", ++i);
    d.Hosts.push_back({key, s.Host, ""});
    // Has to come before `zones[...]`, which creates the entry and would make a new zone look
    // known.
    if (!zones.count(s.AzName)) zone_order.push_back(s.AzName);
    auto& z = zones[s.AzName];
    (base::EqualFold(s.Role, "cascade_standby") ? z.cascades : z.hosts).push_back(key);
    if (base::EqualFold(s.Role, "primary")) primary_zone = s.AzName;
  }
  const auto section = [&](const std::string& key, const Zone& z) {
    d.Zones.push_back({key, "", base::Join(z.hosts, ","), "", base::Join(z.cascades, ","), ""});
  };
  if (zones.count(primary_zone)) section("zone1", zones[primary_zone]);
  // zone1 is kept for the primary's zone, so the others count from zone2 up.
  int n = 1;
  for (const auto& name : zone_order) {
    // Passes over the primary's zone, which was already written as zone1.
    if (name != primary_zone || !zones.count(primary_zone)) {
      section(base::Sprintf("zone%d", ++n), zones[name]);
    }
  }
  const config::Global& g = *cluster.Global;
  d.DBPort = g.DBPort;
  d.DBUser = g.User;
  d.DBDataDir = g.DataDir;
  // Without a base directory, a user "db" gets "/home/db".
  d.InstallDir = g.BaseDir.empty() ? "/home/" + g.User : g.BaseDir;
  d.LiteMode = true;
  d.AgentPort = opt.AgentPort;
  return d;
}

void render(std::ostream& out, const vyxha::HAConfData& data) {
  tmpl::Template t("vyxha.conf");
  t.Parse(embed::Read("templates/vyxha.conf"));
  t.Execute(out, ToValue(data));
}

void CreateVyxHAConf(const base::Context& ctx, const VyxHAOption& opt, std::ostream& out) {
  if (!opt.OutputPath.empty() && !MayOverride(opt.OutputPath)) return;
  // Rendered before the output is opened: a failure leaves an existing file as it was.
  std::ostringstream text;
  if (!opt.ClusterName.empty()) {
    // The model is built on the address of `cfg`, so `cfg` is declared first and is destroyed
    // after it.
    config::Config cfg = metadata::GetClusterConfig(opt.ClusterName);
    auto model = clusterinfo::NewClusterInfo(ctx, &cfg);
    render(text, setupVyxHAConfData(*model, opt));
  } else {
    // The skeleton has the sections host1, host2 and zone1.
    render(text, newEmptyVyxHAConfData(2, 1));
  }
  if (!opt.OutputPath.empty()) {
    const UniqueFd fd = OpenOutput(opt.OutputPath);
    file::WriteFd(fd.get(), text.str(), opt.OutputPath);
  } else {
    out << text.str() << std::flush;
  }
}

void GenScaleOutTemplate(const std::string& output, std::ostream& out) {
  const std::string_view sample = embed::Read("templates/scale-out.yaml");
  if (output.empty()) {
    out << sample << std::flush;
    return;
  }
  if (!MayOverride(output)) throw errx::Errx(errx::ErrAbortedByUser);
  const UniqueFd fd = OpenOutput(output);
  file::WriteFd(fd.get(), sample, output);
}

}  // namespace zuvak::templates
