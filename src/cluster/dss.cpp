// Shared-storage settings derived from the model: node lists, each instance's ini file, the
// volume-group list and the CM ports per host.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/ini.h"

namespace zuvak::clusterinfo {

// The entries flagged true are the ones GetDSSInstIni can leave empty: the four SSL values when
// SSL is off, and the node list and library name in an initial file.
std::string DSSInstIni::Bytes() const {
  return util::IniDumps({
      {"INST_ID", std::to_string(InstID)},
      {"LSNR_PATH", LSNRPath},
      {"STORAGE_MODE", StorageMode},
      {"_SHM_KEY", std::to_string(ShmKey)},
      {"_LOG_LEVEL", std::to_string(LogLevel)},
      {"SSL_CA", SslCA, true},
      {"SSL_KEY", SslKey, true},
      {"SSL_CERT", SslCert, true},
      {"SSL_PWD_CIPHERTEXT", SslPwdCipher, true},
      {"DSS_NODES_LIST", DssNodesList, true},
      {"DSS_CM_SO_NAME", DssCMSoName, true},
  });
}

std::vector<std::string> DSSVGConf::StrList() const {
  std::vector<std::string> out;
  for (const auto& item : Items) out.push_back(base::Sprintf("%s:%s", item.VGName, item.VGPath));
  return out;
}

// Same "name:path" entries as StrList, but each ends with a newline, the last one included; no
// items give an empty string.
std::string DSSVGConf::Bytes() const {
  std::string out;
  for (const auto& item : Items) out += base::Sprintf("%s:%s\n", item.VGName, item.VGPath);
  return out;
}

// Entries are ordered by DssID in a local list, so the text does not depend on the order of the
// model's instances; the stable sort keeps equal ids in model order. Id 0 on host h1 with port
// 1700 starts the list with "0:h1:1700".
std::string ClusterInfo::GenDssFormatURL(int64_t port) const {
  InstanceList insts = DBInsts();
  std::stable_sort(insts.begin(), insts.end(), [](const auto& a, const auto& b) {
    return a->DBServer->DssID < b->DBServer->DssID;
  });
  std::vector<std::string> entries;
  for (const auto& inst : insts) {
    const auto& s = *inst->DBServer;
    entries.push_back(base::Sprintf("%d:%s:%d", s.DssID, s.Host, port));
    for (const auto& ip : s.HAIPs) {
      entries.push_back(base::Sprintf("%d:%s:%d", s.DssID, ip, s.DBPort + 10));
    }
  }
  return base::Join(entries, ",");
}

std::string ClusterInfo::GetDssURL() const { return GenDssFormatURL(GetDssPort()); }
std::string ClusterInfo::GetDmsURL() const { return GenDssFormatURL(GetDmsPort()); }

// Requires Global->DSSOption to be set, since it is dereferenced unchecked. An initial file
// carries neither node list nor library name, so call again with `initial` false for the full one.
// DsscmdEncrypt runs only when SSL is enabled.
DSSInstIni ClusterInfo::GetDSSInstIni(const base::Context& ctx, Instance& inst,
                                      bool initial) const {
  const config::DSSOption& dss = *Global->DSSOption;
  DSSInstIni ini;
  ini.InstID = inst.DBServer->DssID;
  ini.LSNRPath = dss.Dir;
  ini.StorageMode = "CLUSTER_RAID";
  ini.ShmKey = dss.ShmKey;
  ini.LogLevel = dss.LogLevel;
  if (!initial) {
    ini.DssNodesList = GetDssURL();
    ini.DssCMSoName = "libclient.so";
  }
  if (dss.EnableSSL) {
    const std::string certs = base::path::Join(inst.DBServer->AppDir, "share/sslcert/dss");
    ini.SslCA = certs + "/cacert.pem";
    ini.SslKey = certs + "/server.key";
    ini.SslCert = certs + "/server.crt";
    ini.SslPwdCipher = inst.DsscmdEncrypt(ctx);
  }
  return ini;
}

// Computed on the first call and then kept, so later changes to the options or instances are not
// picked up. The data group is always pushed first, which is why empty Items can mean "not
// computed yet". The instance with id 2 gets group "p2"; a host absent from InstVGMap gets an
// empty path, written as "p2:".
const DSSVGConf& ClusterInfo::GetDSSVGConf() {
  if (!dss_vg_conf_.Items.empty()) return dss_vg_conf_;
  const config::DSSOption& dss = *Global->DSSOption;
  DSSVGConf conf;
  conf.Items.push_back({dss.DataVGName, dss.DataVGPath});
  for (const auto& inst : DBInsts()) {
    const auto it = dss.InstVGMap.find(inst->DBServer->Host);
    conf.Items.push_back({base::Sprintf("p%d", inst->DBServer->DssID),
                          it == dss.InstVGMap.end() ? std::string() : it->second});
  }
  // Assigned only once the list is complete, so an exception on the way leaves the cache empty.
  dss_vg_conf_ = std::move(conf);
  return dss_vg_conf_;
}

// Keyed by host: if two CM instances share one, the port of the later instance wins.
std::map<std::string, int64_t> ClusterInfo::GetCMPortMap() const {
  std::map<std::string, int64_t> ports;
  for (const auto& inst : CMInsts()) ports[inst->CMServer->Host] = inst->CMServer->Port;
  return ports;
}

// Tidying gives every topology DSS options with default ports; without shared storage nothing
// listens on them.
int64_t ClusterInfo::GetDssPort() const {
  // Checks both the switch and the pointer, so unlike GetDSSInstIni it can be called when
  // DSSOption is null.
  return Global->EnableDSS && Global->DSSOption ? Global->DSSOption->DSSPort : 0;
}
int64_t ClusterInfo::GetDmsPort() const {
  return Global->EnableDSS && Global->DSSOption ? Global->DSSOption->DMSPort : 0;
}

}  // namespace zuvak::clusterinfo
