/*
 * Writes a cluster topology as an XML file. CreateXML loads the model, asks each database host for
 * its name, has BuildXML assemble the element tree and OutputPath choose the file, then writes
 * header and text. BuildXML contacts no host itself, so the names must be collected before it is
 * called. Cancellation is checked before each host and once more before the file is opened.
 */
#include "ops/genxml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/workdir.h"
#include "topology/config.h"

namespace zuvak::genxml {
namespace {

xml::Element Param(std::string name, std::string value) {
  xml::Element p{"PARAM", {}, {}};
  p.Attr("name", std::move(name)).Attr("value", std::move(value));
  return p;
}

}  // namespace

xml::Element BuildXML(const clusterinfo::ClusterInfo& model,
                      const std::map<std::string, std::string>& host_names) {
  const config::Global& g = *model.Global;
  const auto& servers = model.Cfg->DBServers;
  // A host missing from the map gives an empty name instead of an error, so its place in the
  // comma-separated lists is kept.
  const auto name_of = [&](const std::string& host) {
    const auto it = host_names.find(host);
    return it == host_names.end() ? std::string() : it->second;
  };
  std::vector<std::string> addrs, names, standby_names;
  // Addresses and names are gathered in one pass, so the entries at the same position in both
  // lists belong to the same host. Every role but the primary counts as a standby here, cascade
  // standbys included.
  for (const auto& inst : model.DBInsts()) {
    addrs.push_back(inst->DBServer->Host);
    names.push_back(name_of(inst->DBServer->Host));
    if (inst->DBServer->Role != config::kRolePrimary) standby_names.push_back(names.back());
  }
  const bool single = servers.size() == 1;
  std::string data = g.DataDir;
  // The primary's directory comes first without a name, then a name and directory for each
  // standby: with /data and the standbys h2 and h3 the value is "/data,h2,/data,h3,/data".
  if (!single) {
    for (const auto& n : standby_names) data += "," + n + "," + g.DataDir;
  }
  const std::string addr_list = base::Join(addrs, ",");
  const std::string name_list = base::Join(names, ",");

  xml::Element root{"ROOT", {}, {}};
  // Each reference returned by Add is filled completely before its parent gets another child, so
  // nothing here depends on it staying valid after a later Add.
  xml::Element& cluster = root.Add({"CLUSTER", {}, {}});
  cluster.Add(Param("clusterName", g.ClusterName));
  cluster.Add(Param("nodeNames", name_list));
  cluster.Add(Param("gaussdbLogPath", g.LogDir));
  cluster.Add(Param("gaussdbAppPath", g.AppDir));
  cluster.Add(Param("gaussdbToolPath", g.ToolDir));
  cluster.Add(Param("backIP1s", addr_list));
  cluster.Add(Param("clusterType", single ? "single-inst" : "single-primary-multi-standby"));

  xml::Element& devices = root.Add({"DEVICELIST", {}, {}});
  const auto& cm = g.CMOption;
  for (const auto& s : servers) {
    const std::string name = name_of(s->Host);
    xml::Element& d = devices.Add({"DEVICE", {}, {}});
    d.Attr("sn", name);
    d.Add(Param("name", name));
    d.Add(Param("azName", "AZ1"));
    d.Add(Param("azPriority", "1"));
    d.Add(Param("backIp1", s->Host));
    d.Add(Param("sshIp1", s->Host));
    // The primary's element describes the whole cluster's data nodes and CM servers. The others
    // carry just their CM directory and port, and nothing of CM appears when the topology has no
    // CM option.
    if (s->Role == config::kRolePrimary) {
      d.Add(Param("dataNum", "1"));
      d.Add(Param("dataPortBase", std::to_string(s->DBPort)));
      d.Add(Param("dataNode1", data));
      if (cm) {
        d.Add(Param("cmsNum", "1"));
        d.Add(Param("cmDir", cm->Dir));
        d.Add(Param("cmServerPortBase", std::to_string(cm->CmServerPort)));
        d.Add(Param("cmServerListenIp1", addr_list));
        d.Add(Param("cmServerHaIp1", addr_list));
        d.Add(Param("cmServerlevel", "1"));
        d.Add(Param("cmServerRelation", name_list));
      }
      if (servers.size() >= 2) d.Add(Param("dataNode1_syncNum", "1"));
    } else if (cm) {
      d.Add(Param("cmDir", cm->Dir));
      d.Add(Param("cmServerPortBase", std::to_string(cm->CmServerPort)));
    }
    if (s->Role == config::kRoleCascadeStandby) d.Add(Param("cascadeRole", "on"));
  }
  return root;
}

std::string OutputPath(const std::string& output, const std::string& stamp) {
  const std::string name = "config_" + stamp + ".xml";
  if (output.empty()) return base::path::Join(file::Getwd(), name);
  // Tested before the absolute case, so an absolute path to an existing directory gets the stamped
  // name too. A relative directory such as "out" stays relative, while a relative file name is
  // joined to the working directory.
  if (file::IsDir(output)) return base::path::Join(output, name);
  if (base::path::IsAbs(output)) return output;
  return base::path::Join(file::Getwd(), output);
}

void CreateXML(const base::Context& ctx, config::Config* cfg, const std::string& output,
               std::ostream& out) {
  if (cfg == nullptr) throw errx::Errx(errx::ErrConfigRequired);
  auto model = clusterinfo::NewClusterInfo(
      ctx, cfg, {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
  // A name being read is read to the end even when the command is cancelled meanwhile; the next
  // host is not asked.
  const base::Context background;
  std::map<std::string, std::string> host_names;
  for (const auto& inst : model->DBInsts()) {
    ctx.ThrowIfDone();
    host_names[inst->DBServer->Host] = inst->ExecMixin->GetHostname(background);
  }
  // The text is complete before the file is opened, so a failure while building it cannot leave an
  // existing file truncated.
  const std::string text = xml::MarshalIndent(BuildXML(*model, host_names), "  ", "    ");
  const std::string path = OutputPath(output, base::Time::Now().Format(base::kCompactStamp));
  // An interrupted run writes no file.
  ctx.ThrowIfDone();
  // The path is printed before the open, so it appears even when opening or writing then fails.
  out << path << "\n" << std::flush;
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    // errno is captured before the logger runs, since calls made there could change it.
    const file::PathError err("open", path, errno);
    logger::Error(err.what());
    throw err;
  }
  try {
    file::WriteFd(fd.get(), std::string(xml::kHeader) + text, path);
  } catch (const std::exception& e) {
    logger::Errorf("write err,%v", e.what());
    throw;
  }
}

}  // namespace zuvak::genxml
