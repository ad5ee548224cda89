/*
 * Generates the binary description of the cluster and installs it on the database hosts.
 * GenerateStaticConfig writes a header and then one block per logic node in ID order, each
 * starting on a page boundary, and PackNode assembles a block from its sections. Fields have fixed
 * widths and positions, so absent values are written as blanks, and a text or list that does not
 * fit throws. DistributeStatic builds the bytes separately for each host, because the header
 * carries that host's node ID.
 */
#include "cluster/static_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/time.h"
#include "cluster/clusterinfo.h"
#include "core/binpack.h"
#include "core/env.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"

namespace zuvak::clusterinfo {

using binpack::Buffer;

// The order of the tests matters: "cascade_standby" also contains "standby" and must give 3, not
// 1. A role that matches nothing gives 2.
int64_t GetInstTypeByRole(std::string_view role) {
  const std::string r = base::ToLower(role);
  if (r.find("primary") != std::string::npos) return 0;
  if (r.find("cascade") != std::string::npos) return 3;
  if (r.find("standby") != std::string::npos) return 1;
  return 2;
}

namespace {

// The address, directory and name widths repeat the 128s, 1024s and 64s of the pack formats below.
// Change both together, or Fit will check against the wrong size.
constexpr size_t kAddrLen = 128;
constexpr size_t kDirLen = 1024;
constexpr size_t kNameLen = 64;
constexpr size_t kGTMLen = 3240;
constexpr size_t kGTMProxyLen = 404;
constexpr size_t kCoordinatorLen = 2456;
constexpr size_t kEtcdLen = 1884;

// A text for a field of `width` bytes; a longer one would not fit the layout.
const std::string& Fit(std::string_view field, const std::string& text, size_t width) {
  if (text.size() > width) {
    throw base::Error(
        base::Sprintf("static config: %s %q is longer than %d bytes", field, text, width));
  }
  return text;
}

// The host, then the HA addresses, each once (first occurrence wins).
std::vector<std::string> AddrList(const std::string& host, const std::vector<std::string>& ha) {
  std::vector<std::string> out{host};
  for (const auto& a : ha) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// Writes the count and then always the full number of slots, blank beyond the count, so the size
// does not depend on how many addresses there are.
void PackAddrs(Buffer& b, std::string_view field, const std::vector<std::string>& addrs) {
  if (addrs.size() > kStaticAddrSlots) {
    throw base::Error(base::Sprintf("static config: %s has %d addresses, at most %d fit", field,
                                    addrs.size(), kStaticAddrSlots));
  }
  b.Pack("I", {static_cast<int64_t>(addrs.size())});
  for (size_t i = 0; i < kStaticAddrSlots; ++i) {
    b.Pack("128s", {i < addrs.size() ? Fit(field, addrs[i], kAddrLen) : std::string()});
  }
}

void PackEmptyAddrs(Buffer& b) { PackAddrs(b, "", {}); }

// Both branches write the same fields in the same order and width. A field added to one must be
// added to the other, or everything after it shifts.
void PackCMServer(Buffer& b, const ClusterInfo& c, const LogicNode& ln) {
  const bool enabled = c.Global->EnableCM;
  if (enabled && !ln.IsFakeCM()) {
    const auto& cm = *ln.CMInst;
    const auto& s = *cm.CMServer;
    // Supplies default values when the instance has no CMOption.
    const config::CMOption empty;
    const config::CMOption& opt = cm.CMOption ? *cm.CMOption : empty;
    const auto addrs = AddrList(s.Host, s.HAIPs);
    b.Pack("II", {s.ID, int64_t{1}});
    b.Pack("1024s", {Fit("cm directory", opt.Dir, kDirLen)});
    b.Pack("I", {int64_t{1}});
    b.Pack("128s", {Fit("db service vip", opt.DBServiceVIP, kAddrLen)});
    PackAddrs(b, "cm listen addresses", addrs);
    b.Pack("I", {s.Port});
    PackAddrs(b, "cm local ha addresses", addrs);
    // The HA port is the listening port plus one, so 15000 gives 15001. The peer's port below
    // follows the same rule.
    b.Pack("II", {s.Port + 1, GetInstTypeByRole(s.Role)});
    const auto peers = c.PeerCMInstances(s.ID);
    if (peers.empty()) {
      PackEmptyAddrs(b);
      b.Pack("I", {int64_t{0}});
    } else {
      // The layout has room for one CM peer, so only the first in model order is written.
      const auto& p = *peers.front()->CMServer;
      PackAddrs(b, "cm peer ha addresses", AddrList(p.Host, p.HAIPs));
      b.Pack("I", {p.Port + 1});
    }
    return;
  }
  std::string dir;
  // With CM enabled, a node without a CM server still names the CM directory. It comes from the
  // instance's own option, or from the global one if the node has no CM instance object at all.
  if (enabled) {
    if (ln.CMInst && ln.CMInst->CMOption) {
      dir = ln.CMInst->CMOption->Dir;
    } else if (!ln.CMInst && c.Global->CMOption) {
      dir = c.Global->CMOption->Dir;
    }
  }
  std::string vip;
  if (ln.CMInst && ln.CMInst->CMOption) vip = ln.CMInst->CMOption->DBServiceVIP;
  b.Pack("II", {int64_t{0}, int64_t{0}});
  b.Pack("1024s", {Fit("cm directory", dir, kDirLen)});
  b.Pack("I", {int64_t{0}});
  b.Pack("128s", {Fit("db service vip", vip, kAddrLen)});
  PackEmptyAddrs(b);
  b.Pack("I", {int64_t{0}});
  PackEmptyAddrs(b);
  b.Pack("II", {int64_t{0}, int64_t{0}});
  PackEmptyAddrs(b);
  b.Pack("I", {int64_t{0}});
}

void PackDataNode(Buffer& b, const ClusterInfo& c, const Instance& inst) {
  const auto& s = *inst.DBServer;
  const auto addrs = AddrList(s.Host, s.HAIPs);
  b.Pack("II", {inst.ID, int64_t{1}});
  // The data directory is written on both sides of the xlog directory; the first Fit checks the
  // length for both.
  b.Pack("1024s1024s1024s", {Fit("data directory", s.DataDir, kDirLen),
                             Fit("xlog directory", s.XLogDir, kDirLen), s.DataDir});
  PackAddrs(b, "dn listen addresses", addrs);
  b.Pack("II", {s.DBPort, GetInstTypeByRole(s.Role)});
  PackAddrs(b, "dn local ha addresses", addrs);
  b.Pack("I", {s.HAPort});
  const auto peers = c.PeerInstances(inst.ID);
  // A peer left out would be unknown to the cluster manager of this node.
  if (peers.size() > kStaticPeerSlots) {
    throw base::Error(base::Sprintf("static config: peer slots of %s has %d peers, at most %d fit",
                                    inst.HostPort(), peers.size(), kStaticPeerSlots));
  }
  // Unused peer slots are blanked field by field, so a data node section has the same size with
  // one peer as with the maximum.
  for (size_t k = 0; k < kStaticPeerSlots; ++k) {
    if (k >= peers.size()) {
      b.Pack("1024s", {std::string()});
      PackEmptyAddrs(b);
      b.Pack("II", {int64_t{0}, int64_t{0}});
      continue;
    }
    const auto& p = *peers[k]->DBServer;
    b.Pack("1024s", {Fit("peer data directory", p.DataDir, kDirLen)});
    PackAddrs(b, "peer ha addresses", AddrList(p.Host, p.HAIPs));
    b.Pack("II", {p.HAPort, GetInstTypeByRole(p.Role)});
  }
}

std::string PackNode(const base::Context& ctx, const ClusterInfo& c, const LogicNode& ln) {
  Buffer b;
  const bool has_dn = !ln.IsFakeDB();
  const auto node_addrs =
      has_dn ? AddrList(ln.Host, ln.DBInst->DBServer->HAIPs) : std::vector<std::string>{ln.Host};
  b.Pack("I", {ln.ID});
  b.Pack("64s64sI", {Fit("host name", ln.ExecMixin->GetHostname(ctx), kNameLen),
                     Fit("az name", ln.AzName, kNameLen), ln.AzPriority});
  // The layout has two address fields in a row here, both with the same list. Dropping one would
  // shift the rest of the block.
  PackAddrs(b, "node addresses", node_addrs);
  PackAddrs(b, "node addresses", node_addrs);
  PackCMServer(b, c, ln);
  // CM agent.
  b.Pack("Ii", {ln.IsFakeCM() ? ln.ID : ln.CMInst->CMServer->ID, int64_t{0}});
  PackAddrs(b, "agent addresses", node_addrs);
  // GTM, GTM proxy and coordinator sections: this cluster has none.
  b.AppendZeros(kGTMLen + kGTMProxyLen + kCoordinatorLen);
  // This flag tells a reader whether a data node section follows. With 0 the section is left out
  // entirely, not blanked.
  b.Pack("I", {int64_t{has_dn ? 1 : 0}});
  if (has_dn) PackDataNode(b, c, *ln.DBInst);
  b.AppendZeros(kEtcdLen);
  b.Pack("II", {int64_t{0}, int64_t{0}});
  // The checksum closes the block, so new fields must be packed before it.
  b.PackCRC();
  return b.Take();
}

// With 10 bytes used on the last page, the rest of that page is filled with zeros. On an exact
// boundary the flag decides between a whole page of zeros and nothing.
void PadPage(Buffer& b, bool whole_page_when_aligned) {
  const size_t rest = b.Size() % kStaticConfigPage;
  if (rest != 0 || whole_page_when_aligned) b.AppendZeros(kStaticConfigPage - rest);
}

}  // namespace

// Passing `now` replaces the clock, so that equal input can give equal bytes.
std::string ClusterInfo::GenerateStaticConfig(const base::Context& ctx, int64_t local_node_id,
                                              std::optional<int64_t> now) const {
  Buffer out;
  out.Pack("IIqII", {kStaticConfigHeaderLen, kStaticConfigVersion,
                     now ? *now : static_cast<int64_t>(std::time(nullptr)),
                     static_cast<int64_t>(NodeMap.size()), local_node_id});
  out.PackCRC();
  auto lns = LogicNodes();
  std::stable_sort(lns.begin(), lns.end(),
                   [](const auto& a, const auto& b) { return a->ID < b->ID; });
  for (const auto& ln : lns) {
    logger::Default()->Debugf("pack logic node info: %s", ln->UserHost());
    // Padding goes before each block, so the header is padded too. A block that ends exactly on a
    // boundary is followed by a full zero page, except the last one.
    PadPage(out, true);
    out.Append(PackNode(ctx, *this, *ln));
  }
  PadPage(out, false);
  return out.Take();
}

// All hosts share one stamp, so the files kept from one distribution carry the same suffix. The
// tasks hold it by reference, which works because Wait runs before it goes out of scope.
void ClusterInfo::DistributeStatic(const base::Context& ctx, const InstanceList& insts) const {
  const std::string stamp = base::Time::Now().Format(base::kFileStamp);
  base::TaskGroup group(ctx, base::TaskGroup::Mode::kRunAll);
  for (const auto& inst : insts) {
    group.Go([this, inst, &stamp](const base::Context& c) { DistributeStaticTo(c, *inst, stamp); });
  }
  group.Wait();
}

void ClusterInfo::DistributeStaticTo(const base::Context& ctx, Instance& inst,
                                     const std::string& stamp) const {
  const std::string path = base::path::Join(inst.DBServer->AppDir, "bin", kStaticConfigName);
  const std::string uploading = path + ".zuvak_new";
  std::string local = env::TempDir() + "/XXXXXX_" + std::to_string(inst.DBServer->NodeID);
  // mkstemps needs the length of the text after the X's: node 12 gives "_12", so 3.
  const int suffix = static_cast<int>(local.size() - local.rfind('_'));
  const int fd = mkstemps(local.data(), suffix);
  if (fd < 0) throw file::PathError("open", local, errno);
  // Only the reserved name is needed; WriteFile opens the file itself.
  close(fd);
  // Removes the local file on every way out, including a throw.
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove_local{local};

  std::string bytes;
  try {
    bytes = GenerateStaticConfig(ctx, inst.DBServer->NodeID);
  } catch (...) {
    base::Wrap("failed to generate static config");
  }
  file::WriteFile(local, bytes, 0600);
  // The new file goes up under another name first, so that a failed upload leaves the host
  // with its current file.
  try {
    inst.ExecMixin->UserUpload(ctx, local, uploading);
    const std::string q = util::ShellQuote(path);
    // The current file is renamed with the stamp and the new one takes its place only if that
    // worked. On a host without a file, the first step is skipped.
    inst.ExecMixin->ExecCommand(
        ctx, base::Sprintf("if [ -f %[1]s ]; then mv %[1]s %[2]s; fi && mv %[3]s %[1]s", q,
                           util::ShellQuote(path + "." + stamp), util::ShellQuote(uploading)));
  } catch (...) {
    const auto err = std::current_exception();
    try {
      // Runs on a fresh context, since `ctx` may already be cancelled. A failure here is swallowed
      // so that the caller sees the original error.
      inst.ExecMixin->ExecCommand(base::Context::Background(),
                                  "rm -f " + util::ShellQuote(uploading));
    } catch (...) {
    }
    std::rethrow_exception(err);
  }
}

}  // namespace zuvak::clusterinfo
