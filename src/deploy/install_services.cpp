/*
 * Completes the cluster-manager settings before an install, orders logic nodes by role and
 * shortens one known database set-up error. ComfirmCMConf is the entry for the settings: it first
 * makes the SSL switches of server and agent agree, then decides whether the gateway and its
 * companions must be confirmed. The dialogue works on local copies and writes them back at its
 * end, so an exception from a prompt leaves those settings untouched. The sorting and the error
 * conversion stand apart from this and share no state with it.
 */
#include "deploy/install_services.h"

#include <iostream>
#include <string>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cli/tui/tui.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "core/logger.h"
#include "topology/config.h"

namespace zuvak::install {
namespace {

// Empty for a node without an instance or with instance ID 0. Such a node goes before no other,
// though a primary still moves past it.
std::string RealRole(const clusterinfo::LogicNode& n) {
  if (!n.DBInst || n.DBInst->ID == 0) return "";
  return base::ToLower(n.DBInst->DBServer->Role);
}

// Not a strict weak order: only these pairs are ordered, so no library sort may use it.
bool GoesBefore(const clusterinfo::LogicNode& x, const clusterinfo::LogicNode& y) {
  // A primary goes before any node, even another primary, so two of them each go before the other.
  const std::string rx = RealRole(x);
  return rx == "primary" || (rx == "standby" && RealRole(y) == "cascade_standby");
}

// An absent key and an empty value look the same to the callers, which treat both as not
// configured.
std::string ValueOf(const config::StringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// Only the exact value "on" counts as enabled. If one side has it, the other is raised to match;
// SSL is never switched off here.
void AlignSSL(config::CMOption& opt) {
  const bool server = ValueOf(opt.CmServerConf, "enable_ssl") == "on";
  const bool agent = ValueOf(opt.CmAgentConf, "enable_ssl") == "on";
  if (server && !agent) {
    logger::Warnf("auto fix cm agent config enable_ssl=on due to cm server enabled");
    opt.CmAgentConf["enable_ssl"] = "on";
  } else if (!server && agent) {
    logger::Warnf("auto fix cm server config enable_ssl=on due to cm agent enabled");
    opt.CmServerConf["enable_ssl"] = "on";
  }
}

constexpr const char* kVIP = "db_service_vip";
constexpr const char* kGateway = "third_party_gateway_ip";
constexpr const char* kFailover = "cms_enable_failover_on2nodes";
constexpr const char* kCrashRecovery = "cms_enable_db_crash_recovery";

// Through the installed prompter, so that tests can answer.
std::string AskIPv4(const std::string& label) {
  return prompter::Current()->PromptForNotEmpty(label, tui::ValidateIPv4List);
}

void ConfirmTwoNodeSettings(config::Config& cfg) {
  // Either the config's own option object or a new one that is not attached yet. The edits are
  // kept in the locals below until the dialogue is over.
  auto opt = cfg.Global->CMOption ? cfg.Global->CMOption : std::make_shared<config::CMOption>();
  std::string vip = opt->DBServiceVIP;
  std::string gateway = ValueOf(opt->CmServerConf, kGateway);
  std::string failover = ValueOf(opt->CmServerConf, kFailover);
  std::string recovery = ValueOf(opt->CmServerConf, kCrashRecovery);
  if (failover.empty()) failover = "True";
  if (recovery.empty()) recovery = "False";
  std::cout << base::Sprintf(
      "The cluster will contains 2 cm nodes, so please confirm following cms configs:\n"
      "- (Optional) db_service_vip=%q\n- (Required) third_party_gateway_ip=%q\n"
      "- (Optional) cms_enable_failover_on2nodes=%q\n"
      "- (Optional) cms_enable_db_crash_recovery=%q\n",
      vip, gateway, failover, recovery);
  // The gateway is the one setting that must not stay empty; the virtual IP may.
  if (gateway.empty()) {
    gateway = AskIPv4("The 'third_party_gateway_ip' is not configed, please enter");
  }
  auto show = [&] {
    std::cout << base::Sprintf(
        "Now, these configs are:\n- db_service_vip=%q\n- third_party_gateway_ip=%q\n"
        "- cms_enable_failover_on2nodes=%q\n- cms_enable_db_crash_recovery=%q\n",
        vip, gateway, failover, recovery);
  };
  show();
  const std::vector<std::string> both = {"True", "False"};
  while (prompter::Current()->PromptForConfirm(false, "Do you want to modify them")) {
    const std::string chosen = prompter::Current()->PromptForChoice(
        {kVIP, kGateway, kFailover, kCrashRecovery}, "Please select one");
    if (chosen == kVIP) {
      vip = AskIPv4("Please enter virtual ip (IPv4 only)");
    } else if (chosen == kGateway) {
      gateway = AskIPv4("Please enter third_party_gateway_ip (IPv4 only)");
    } else if (chosen == kFailover) {
      failover = prompter::Current()->PromptForChoice(
          both, "Please choose for 'cms_enable_failover_on2nodes'");
    } else {
      // Reached for kCrashRecovery, the last of the four choices offered.
      recovery = prompter::Current()->PromptForChoice(
          both, "Please choose for 'cms_enable_db_crash_recovery'");
    }
    show();
  }
  // Only now, after every question was answered, is anything stored.
  opt->DBServiceVIP = vip;
  opt->CmServerConf[kGateway] = gateway;
  opt->CmServerConf[kFailover] = failover;
  opt->CmServerConf[kCrashRecovery] = recovery;
  // Attaches the object made above when the config had none; otherwise it assigns the same pointer
  // again.
  cfg.Global->CMOption = opt;
}

}  // namespace

void ComfirmCMConf(config::Config& cfg, bool assume_yes) {
  if (!cfg.Global || !cfg.Global->EnableCM) return;
  if (cfg.Global->CMOption) AlignSSL(*cfg.Global->CMOption);
  // Three or more CM servers, or shared storage, need no confirmation. The SSL switches are
  // aligned before this test, so they are aligned for such clusters too.
  if (cfg.CMServers.size() > 2 || cfg.Global->EnableDSS) return;
  if (assume_yes) {
    const auto& opt = cfg.Global->CMOption;
    // Without questions, a configured gateway is enough: the other settings stay as they are and
    // get no defaults.
    if (opt && !ValueOf(opt->CmServerConf, kGateway).empty()) return;
    throw errx::Errx(errx::ErrGatewayIPRequired);
  }
  ConfirmTwoNodeSettings(cfg);
}

// An insertion sort that relies on no transitive order. From cascade standby, standby, primary,
// the standby first moves ahead of the cascade standby, then the primary passes both: primary,
// standby, cascade standby.
void SortLogicNodes(std::vector<std::shared_ptr<clusterinfo::LogicNode>>& nodes) {
  for (size_t i = 1; i < nodes.size(); ++i) {
    auto x = nodes[i];
    size_t j = i;
    // Shifts nodes one place right while x goes before them; x is held aside and fills the gap
    // afterwards.
    for (; j > 0 && GoesBefore(*x, *nodes[j - 1]); --j) nodes[j] = nodes[j - 1];
    nodes[j] = std::move(x);
  }
}

// Matches on the error's text, wherever the phrase stands in it. The replacement carries the
// phrase alone, so the surrounding output is dropped.
std::exception_ptr ConvertSetupDBError(std::exception_ptr err) {
  if (err == nullptr) return err;
  constexpr const char* kSemaphores = "could not create semaphores";
  if (base::ErrorText(err).find(kSemaphores) == std::string::npos) return err;
  return std::make_exception_ptr(base::Error(kSemaphores));
}

}  // namespace zuvak::install
