/*
 * Turns the binary node list back into topology objects. DecodeStaticConfigFile loads the whole
 * stream, reads a 28-byte header, then jumps to the next 8192-byte page for each node and passes
 * one shared Reader to ReadNode. Fields carry no tags, so each read or skip must consume its exact
 * width or the later fields shift. A decoding failure is returned in Err beside the servers
 * gathered so far.
 */
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "cluster/static_config.h"
#include "core/binpack.h"

namespace zuvak::clusterinfo {

namespace {

using binpack::Reader;

// Consumes 388 bytes whatever the count: 4 for the count itself and 3 slots of 128. A count of 2
// reads two texts and skips the third slot; a count of 5 stops at three.
std::vector<std::string> ReadAddrs(Reader& r) {
  const int32_t count = r.I32();
  std::vector<std::string> out;
  for (size_t i = 0; i < kStaticAddrSlots; ++i) {
    if (count > 0 && i < static_cast<size_t>(count)) {
      out.push_back(r.Text(128));
    } else {
      r.Skip(128);
    }
  }
  return out;
}

// The decoder drops a server whose role comes out empty.
std::string RoleOfCode(int32_t code) {
  switch (code) {
    case 0:
      return std::string(config::kRolePrimary);
    case 1:
      return std::string(config::kRoleStandby);
    case 3:
      return std::string(config::kRoleCascadeStandby);
    default:
      return "";
  }
}

std::vector<std::string> AfterFirst(const std::vector<std::string>& list) {
  if (list.size() <= 1) return {};
  return {list.begin() + 1, list.end()};
}

// One node record; the servers are filled only when the whole record was read.
void ReadNode(Reader& r, config::DBServer& db, config::CMServer& cm) {
  // The widths outside the datanode branch add up to 11652 bytes, and that branch adds 13808,
  // giving 25460. Changed widths must keep matching these record lengths.
  r.Skip(8);  // checksum, node ID
  const std::string host_name = r.Text(64);
  const std::string az_name = r.Text(64);
  const int32_t az_priority = r.I32();
  const auto node_addrs = ReadAddrs(r);
  ReadAddrs(r);

  cm.ID = r.I32();
  r.Skip(4);
  const std::string cm_dir = r.Text(1024);
  r.Skip(4 + 128);  // fixed, service VIP
  const auto cm_listen = ReadAddrs(r);
  cm.Port = r.I32();
  const auto cm_local_ha = ReadAddrs(r);
  r.Skip(4);
  cm.Role = RoleOfCode(r.I32());
  ReadAddrs(r);
  r.Skip(4);

  // CM agent, GTM, GTM proxy, coordinator.
  r.Skip(8);
  ReadAddrs(r);
  r.Skip(12 + 1024);
  ReadAddrs(r);
  r.Skip(8);
  ReadAddrs(r);
  r.Skip(4 + 1024);
  ReadAddrs(r);
  r.Skip(4 + 12);
  ReadAddrs(r);
  r.Skip(4 + 12 + 2048);
  ReadAddrs(r);
  r.Skip(8);

  if (r.I32() != 0) {
    db.ID = r.I32();
    r.Skip(4);
    db.DataDir = r.Text(1024);
    db.XLogDir = r.Text(1024);
    r.Skip(1024);
    const auto listen = ReadAddrs(r);
    db.Host = listen.empty() ? "" : listen.front();
    db.DBPort = r.I32();
    db.Role = RoleOfCode(r.I32());
    db.HAIPs = AfterFirst(ReadAddrs(r));
    db.HAPort = r.I32();
    for (size_t k = 0; k < kStaticPeerSlots; ++k) {
      r.Skip(1024);
      ReadAddrs(r);
      r.Skip(8);
    }
  }
  // Etcd section and the reserved fields.
  r.Skip(12 + 64 + 1024);
  ReadAddrs(r);
  r.Skip(4);
  ReadAddrs(r);
  r.Skip(4 + 8);

  db.HostName = host_name;
  db.AzName = az_name;
  db.AzPriority = az_priority;
  db.SSHOption = std::make_shared<config::SSHOption>();
  cm.CMOption = std::make_shared<config::CMOption>();
  cm.CMOption->Dir = cm_dir;
  cm.CMOption->CmServerPort = cm.Port;
  cm.Host = cm_listen.empty() ? "" : cm_listen.front();
  // Without a CM listen address, the node's own first address is used.
  if (cm.Host.empty() && !node_addrs.empty()) cm.Host = node_addrs.front();
  cm.HAIPs = AfterFirst(cm_local_ha);
  cm.HostName = host_name;
  cm.SSHOption = std::make_shared<config::SSHOption>();
}

}  // namespace

DecodedStaticConfig DecodeStaticConfigFile(std::istream& in) {
  DecodedStaticConfig out;
  out.Config.Global = std::make_shared<config::Global>();
  const char* name = std::getenv("GS_CLUSTER_NAME");
  out.Config.Global->ClusterName = name != nullptr && *name != '\0' ? name : "<unknown>";
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    out.Err = std::make_exception_ptr(base::Error("read static config: input error"));
    return out;
  }
  try {
    Reader r(data);
    r.Skip(12);  // checksum, header length, version
    r.I64();     // time
    const int32_t count = r.I32();
    out.LocalNodeID = r.I32();
    for (int32_t i = 0; i < count; ++i) {
      // From offset 28 this skips 8164 bytes to 8192; after a 25460-byte record it goes from 33652
      // to 40960.
      r.Skip(kStaticConfigPage - r.Consumed() % kStaticConfigPage);
      auto db = std::make_shared<config::DBServer>();
      auto cm = std::make_shared<config::CMServer>();
      ReadNode(r, *db, *cm);
      // Reached only when ReadNode returned, so a truncated record adds no half-filled server.
      if (db->ID != 0 && !db->Role.empty()) out.Config.DBServers.push_back(db);
      if (cm->ID != 0 && !cm->Role.empty()) out.Config.CMServers.push_back(cm);
    }
  } catch (...) {
    out.Err = std::current_exception();
  }
  // Stands after the try block so that a partly read file gets the flag too.
  out.Config.Global->EnableCM = !out.Config.CMServers.empty();
  return out;
}

}  // namespace zuvak::clusterinfo
