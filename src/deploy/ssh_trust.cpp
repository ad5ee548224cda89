/*
 * Lets the database users of a cluster reach each other by ssh without a password. BuildPeerTexts
 * gathers each peer's name, port and host keys once, and the script builders turn these texts into
 * shell scripts that are run on each node. BuildSSHTrust works in phases that must not overlap:
 * every node makes its key pair and hands over the public half, the halves are merged locally, and
 * the merged file goes back to every node. AppendSSHNeighbors reuses the same texts and scripts
 * for a node that keeps its key pair.
 */
#include "deploy/ssh_trust.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/timer.h"
#include "core/util.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/executor/executor.h"

namespace zuvak::install {
namespace {

// StrictHostKeyChecking makes ssh refuse a host whose key is not in known_hosts, so these entries
// work only together with the known_lines built beside them. The key file name repeats kSSHKeyName
// and has to change with it.
constexpr const char* kClientEntry =
    "\nHost %[1]s %[2]s\n\tHostName %[1]s\n\tIdentityFile ~/.ssh/zuvak_ed25519\n\tUser %[3]s\n"
    "\tPort %[4]d\n\tStrictHostKeyChecking yes";
constexpr const char* kHostLine = "\n%s  %s  %s";

// Several logic nodes of one host rewrite the same /etc/hosts: one edit at a time per host.
std::mutex& EtcHostsGuard(const std::string& host) {
  static std::mutex table_mu;
  static std::map<std::string, std::mutex> guards;
  // table_mu covers only the lookup. The returned reference stays valid afterwards because
  // std::map does not move its nodes and no entry is erased.
  std::lock_guard lock(table_mu);
  return guards[host];
}

bool OnlyOf(std::string_view text, std::string_view allowed_punct) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed_punct.find(c) != std::string_view::npos;
  });
}

// "type base64" of each public host key of the peer, its comment dropped; lines that are not a
// key are skipped, so nothing else reaches the user's known_hosts.
std::vector<std::string> ReadHostKeys(const base::Context& ctx, clusterinfo::LogicNode& peer) {
  const auto out = peer.ExecMixin->ExecCommand(ctx, "cat /etc/ssh/ssh_host_*_key.pub");
  std::vector<std::string> keys;
  for (const auto& line : base::Split(out.Stdout, "\n")) {
    const auto f = base::Fields(line);
    const bool key_type =
        f.size() >= 2 && OnlyOf(f[0], "-@.") &&
        (f[0].starts_with("ssh-") || f[0].starts_with("ecdsa-") || f[0].starts_with("sk-"));
    // The key must consist of base64 characters only. "ssh-ed25519 AAAA root@db1" passes and is
    // stored as "ssh-ed25519 AAAA"; a line of one word fails the field count above.
    if (!key_type || !OnlyOf(f[1], "+/=")) continue;
    keys.push_back(f[0] + " " + f[1]);
  }
  if (keys.empty()) {
    throw base::Error(base::Sprintf("no ssh host key found on %s", peer.Host));
  }
  return keys;
}

// The HA addresses of the peer's database server, then its host address, each once.
std::vector<std::string> PeerAddresses(const clusterinfo::LogicNode& peer) {
  std::vector<std::string> addrs;
  // HA addresses A and B with host address A give A, B: the first occurrence keeps its place. A
  // node without a database instance yields its host address alone.
  if (peer.DBInst && peer.DBInst->DBServer) addrs = peer.DBInst->DBServer->HAIPs;
  addrs.push_back(peer.Host);
  std::vector<std::string> out;
  for (auto& a : addrs) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

void SetEtcHosts(const base::Context& ctx, clusterinfo::LogicNode& node, executor::Executor& sudo,
                 const PeerTexts& texts, bool replace) {
  // Held until the remote script ends. Otherwise two nodes of one host could both delete the
  // marked lines and then both append, leaving the lines twice.
  std::lock_guard lock(EtcHostsGuard(node.Host));
  sudo.ExecAsScript(ctx, EtcHostsScript(texts, replace), {executor::WithSudo(true)});
}

}  // namespace

PeerTexts BuildPeerTexts(const base::Context& ctx,
                         const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& peers) {
  // Each peer is asked at once; the texts keep the peers' order.
  struct Facts {
    std::string name;
    std::vector<std::string> keys;
  };
  std::vector<Facts> facts(peers.size());
  // Each task writes only facts[i], a slot allocated beforehand, so no lock is needed.
  base::RunEachIndex(ctx, peers.size(), base::Failures::kFirst,
                     [&](const base::Context& c, size_t i) {
                       facts[i].name = peers[i]->ExecMixin->GetHostname(c);
                       facts[i].keys = ReadHostKeys(c, *peers[i]);
                     });
  PeerTexts t;
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& peer = peers[i];
    int64_t port = peer->GetSSHOption()->Port;
    // Port 0 stands for an unset port and becomes ssh's default.
    if (port == 0) port = 22;
    for (const auto& addr : PeerAddresses(*peer)) {
      t.client_entries += base::Sprintf(kClientEntry, addr, facts[i].name, peer->User, port);
      t.host_lines += base::Sprintf(kHostLine, addr, facts[i].name, kHostsMarker);
      // ssh looks a non-standard port up as "[address]:port".
      const std::string known = port == 22 ? addr : base::Sprintf("[%s]:%d", addr, port);
      // One name per address, but one line per address and key: two addresses and three keys give
      // two names and six lines. Addresses suffice, since the HostName entry turns a peer's name
      // into its address before ssh looks the key up.
      t.known_names.push_back(known);
      for (const auto& key : facts[i].keys) t.known_lines.push_back(known + " " + key);
    }
  }
  return t;
}

// Known hosts are rebuilt in a temporary file: awk first reads the names to drop from standard
// input, then copies the old lines that carry none of them, and the new lines follow. The file
// lies in ~/.ssh, so the final mv is a rename within one directory, and `set -e` prevents it if an
// earlier step failed.
std::string UserSSHScript(const PeerTexts& texts, bool new_key) {
  std::string s = "#!/usr/bin/env bash\n\nset -e\n\n";
  if (new_key) {
    // The old private key is removed first because ssh-keygen would otherwise ask before
    // overwriting it. A false test in front of && does not trigger `set -e`, so an existing
    // directory or config file is no error.
    s += "unset LD_LIBRARY_PATH\n[ ! -d ~/.ssh ] && mkdir ~/.ssh && chmod 700 ~/.ssh;\n"
         "if [ -f ~/.ssh/zuvak_ed25519 ]; then rm -f ~/.ssh/zuvak_ed25519; fi;\n"
         "ssh-keygen -t ed25519 -f ~/.ssh/zuvak_ed25519 -N ''\n\n"
         "[ ! -f ~/.ssh/config ] && touch ~/.ssh/config && chmod 600 ~/.ssh/config\n";
  }
  // Without new_key nothing above has created ~/.ssh, so the directory must already exist for this
  // redirection.
  s += "cat >> ~/.ssh/config << 'EOF'\n" + texts.client_entries + "\nEOF\n";
  if (texts.known_names.empty()) return s;
  // Older lines of these names go, whichever key they carry; the new ones follow.
  s += "\n[ -f ~/.ssh/known_hosts ] || { touch ~/.ssh/known_hosts && chmod 600 "
       "~/.ssh/known_hosts; }\n"
       "known=$(mktemp ~/.ssh/known_hosts.XXXXXX)\n"
       "awk 'NR == FNR { drop[$1] = 1; next } { n = split($1, names, \",\"); "
       "for (i = 1; i <= n; i++) if (names[i] in drop) next; print }' - ~/.ssh/known_hosts "
       "> \"$known\" << 'EOF'\n" +
       base::Join(texts.known_names, "\n") + "\nEOF\ncat >> \"$known\" << 'EOF'\n" +
       base::Join(texts.known_lines, "\n") +
       "\nEOF\nchmod 600 \"$known\"\nmv -f \"$known\" ~/.ssh/known_hosts\n";
  return s;
}

std::string EtcHostsScript(const PeerTexts& texts, bool replace) {
  std::string s = "#!/usr/bin/env bash\n";
  // The marker is pasted into a sed pattern, so it must hold no slash or pattern character.
  if (replace) s += base::Sprintf("sed -i -e '/%s/d' /etc/hosts\n", kHostsMarker);
  return s + "cat >> /etc/hosts << 'EOF'\n" + texts.host_lines + "\nEOF\n";
}

// BatchMode keeps ssh from waiting for a password, so a missing trust gives "no" instead of a hang
// at a prompt. The output of `date` is discarded, leaving only the answers on standard output.
std::string TrustCheckScript(const std::vector<std::string>& targets) {
  return base::Sprintf(
      "\nNEED_CHECK=(%s)\nfor NC in \"${NEED_CHECK[@]}\"; do\nif ssh -o NumberOfPasswordPrompts=0 "
      "-o BatchMode=yes -- \"$NC\" \"date\" > /dev/null 2>&1;then echo yes; else echo no; fi;\n"
      "done\n",
      util::ShellQuoteJoin(targets));
}

void GenSSHKey(const base::Context& ctx, clusterinfo::LogicNode& node,
               const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& peers) {
  GenSSHKey(ctx, node, BuildPeerTexts(ctx, peers));
}

void GenSSHKey(const base::Context& ctx, clusterinfo::LogicNode& node, const PeerTexts& texts) {
  auto user = node.ExecMixin->GetUserExecutor(ctx);
  user->ExecAsScript(ctx, UserSSHScript(texts, true));
  auto sudo = node.ExecMixin->GetSudoExecutor(ctx);
  // Without root rights the node still has its keys and client entries; only /etc/hosts stays
  // unchanged.
  if (!sudo) return;
  SetEtcHosts(ctx, node, *sudo, texts, true);
}

void AppendSSHNeighbors(const base::Context& ctx, clusterinfo::LogicNode& node,
                        const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& peers) {
  const PeerTexts texts = BuildPeerTexts(ctx, peers);
  node.ExecMixin->UserExecAsScript(ctx, UserSSHScript(texts, false));
  std::shared_ptr<executor::Executor> sudo;
  // Unlike in GenSSHKey, an exception while getting the sudo executor also just skips /etc/hosts.
  try {
    sudo = node.ExecMixin->GetSudoExecutor(ctx);
  } catch (const std::exception&) {
    return;
  }
  if (!sudo) return;
  // The texts cover only the peers passed in, so replacing would lose the marked lines of peers
  // added earlier.
  SetEtcHosts(ctx, node, *sudo, texts, false);
}

void UploadAuthorizedKeys(const base::Context& ctx, clusterinfo::LogicNode& node,
                          const std::string& local_file) {
  const std::string home = node.ExecMixin->GetUserHome(ctx, node.User);
  const std::string keys = base::path::Join(home, ".ssh/authorized_keys");
  const std::string tmp = keys + ".tmp";
  node.ExecMixin->UserUpload(ctx, local_file, tmp);
  // An existing file keeps its lines and gains the new ones; otherwise the upload becomes the
  // file. The closing `rm -f` succeeds in both cases, even after mv has taken the temporary file
  // away.
  node.ExecMixin->UserExecute(
      ctx, base::Sprintf("if [ -f %[1]s ]; then cat %[2]s >> %[1]s; else mv %[2]s %[1]s; fi && "
                         "chmod 600 %[1]s && rm -f %[2]s",
                         util::ShellQuote(keys), util::ShellQuote(tmp)));
}

void LogicNodeInstaller::GenSSHKeyFile(const base::Context& ctx, const std::string& local_dir,
                                       const PeerTexts* texts) {
  const std::string home = Node->ExecMixin->GetUserHome(ctx, Node->User);
  const std::string pub = base::path::Join(home, ".ssh", std::string(kSSHKeyName) + ".pub");
  const std::string priv = base::path::Join(home, ".ssh", kSSHKeyName);
  // UserSSHScript removes only the private key, so the public one goes here too; an old one can
  // then not be downloaded in place of a new one.
  Node->ExecMixin->UserExecute(
      ctx, base::Sprintf("\nfiles=(%s)\nfor file in ${files[*]}; do\n\tif [ -f \"${file}\" ]; "
                         "then\n\t\trm -f ${file}\n\tfi\ndone",
                         util::ShellQuoteJoin({pub, priv})));
  if (texts != nullptr) {
    GenSSHKey(ctx, *Node, *texts);
  } else {
    GenSSHKey(ctx, *Node, Cinfo->LogicNodes());
  }
  // BuildSSHTrust looks for exactly this name, host followed by user, when it merges the keys.
  Node->ExecMixin->UserDownload(ctx, pub,
                                base::path::Join(local_dir, Node->Host + Node->User + ".pub"));
}

// Every logic node tries every database instance, itself included, first by address and then by
// name. One "no" anywhere clears that flag for the whole cluster.
std::pair<bool, bool> Installer::checkSSHTrust(const base::Context& ctx) {
  const auto nodes = Cinfo->LogicNodes();
  if (nodes.size() < 2) return {true, true};
  auto insts = Cinfo->DBInsts();
  std::sort(insts.begin(), insts.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  std::vector<std::string> addrs, names;
  for (const auto& inst : insts) {
    addrs.push_back(inst->DBServer->Host);
    // The topology rarely names the host; the host's own name is what the client entries carry.
    names.push_back(inst->DBServer->HostName.empty() ? inst->ExecMixin->GetHostname(ctx)
                                                     : inst->DBServer->HostName);
  }
  // The callbacks run at once and only ever store false, so their order does not matter.
  std::atomic<bool> by_ip = true, by_name = true;
  base::RunEach(ctx, nodes, base::Failures::kAll,
                [&](const base::Context& c, const std::shared_ptr<clusterinfo::LogicNode>& ln) {
                  const auto reaches = [&](const std::vector<std::string>& targets) {
                    const auto out = ln->ExecMixin->UserExecAsScript(c, TrustCheckScript(targets));
                    return !base::Contains(out.Stdout, "no");
                  };
                  if (!reaches(addrs)) by_ip = false;
                  if (!reaches(names)) by_name = false;
                });
  return {by_ip.load(), by_name.load()};
}

void Installer::BuildSSHTrust(const base::Context& ctx) {
  if (Opt->SkipCreateUser) {
    bool ip = false, name = false;
    // A check that throws leaves both flags false, so the trust is built anew instead of the
    // install failing here.
    try {
      std::tie(ip, name) = checkSSHTrust(ctx);
    } catch (const std::exception& e) {
      lg->Debugf("check ssh trust: %s", e.what());
    }
    if (ip && name) {
      ssh_trust_ok = true;
      lg->Info("ssh trust already established");
      return;
    }
  }
  timer->StartTimer("BuildSSHTrust");
  // A destructor stops the timer, so the early exits by exception below stop it as well.
  struct StopTimer {
    timer::Timer& t;
    ~StopTimer() { t.StopTimer("BuildSSHTrust"); }
  } stop{*timer};
  lg->Info("start build ssh trust ...");

  std::string dir;
  try {
    dir = file::TempDir();
  } catch (const std::exception& e) {
    lg->Errorf("create tmp dir: %s", e.what());
    throw;
  }
  // Lives until the function ends, so the directory outlasts the uploads that read the merged file
  // from it.
  file::RemoveOnExit remove_dir(dir);

  try {
    // Every node writes the same peers: they are asked once.
    const PeerTexts texts = BuildPeerTexts(ctx, Cinfo->LogicNodes());
    base::RunEach(
        ctx, logic_node_installers, base::Failures::kFirst,
        [&dir, &texts](const base::Context& c, const std::shared_ptr<LogicNodeInstaller>& l) {
          l->GenSSHKeyFile(c, dir, &texts);
        });
  } catch (const std::exception& e) {
    lg->Errorf("generate ssh key file: %s", e.what());
    throw;
  }

  const std::string merged = base::path::Join(dir, "authorized_keys");
  std::string keys;
  // Starts only after all nodes have delivered their public keys, since each user must receive the
  // keys of all the others.
  for (const auto& lni : logic_node_installers) {
    const std::string pub = base::path::Join(dir, lni->Node->Host + lni->Node->User + ".pub");
    if (!file::IsFile(pub)) {
      lg->Warnf("not found local ssh pub file: %s", pub);
      continue;
    }
    try {
      keys += file::ReadContent(pub) + "\n";
    } catch (const std::exception& e) {
      lg->Errorf("read ssh pub file content: %s", e.what());
    }
  }
  try {
    file::WriteFile(merged, keys, 0600);
  } catch (const std::exception& e) {
    lg->Errorf("create local authorized_keys file: %s", e.what());
    throw;
  }

  try {
    // GenSSHKeyFile has to come first: its script creates ~/.ssh, into which this upload writes.
    base::RunEach(ctx, logic_node_installers, base::Failures::kFirst,
                  [&merged](const base::Context& c, const std::shared_ptr<LogicNodeInstaller>& l) {
                    UploadAuthorizedKeys(c, *l->Node, merged);
                  });
  } catch (const std::exception& e) {
    lg->Errorf("upload authorized_keys: %s", e.what());
    throw;
  }
  ssh_trust_ok = true;
  lg->Info("ssh trust build success");
}

}  // namespace zuvak::install
