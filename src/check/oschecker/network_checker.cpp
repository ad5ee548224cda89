// The network checker (A11): MTU of the card that carries the host's address (and of its bond
// members), and the RX/TX ring sizes of cards of 10000 Mb/s or more.
#include <cstdlib>
#include <optional>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/host_checker.h"
#include "check/recommend/cmper.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/util.h"

namespace zuvak::oschecker {
namespace {

using i18n::T;
using util::ShellQuote;

constexpr double kFastLinkSpeed = 10000;

// RX and TX stay text because the rules' comparison functions take strings. Speed is a number for
// the test against kFastLinkSpeed, and 0 means that no speed could be read.
struct networkInfo {
  double Speed = 0;
  std::string RX;
  std::string TX;
};

// The number at the start of `text` (digits with an optional fraction); 0 without one.
double LeadingNumber(const std::string& text) {
  // "10000Mb/s" gives 10000 and "2.5Gb/s" gives 2.5; the unit is cut off and not converted. A text
  // that starts with a letter gives 0, which puts the card below kFastLinkSpeed.
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) return 0;
  if (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // The dot is taken only when a digit follows it, so "5." is read as 5.
    if (j > i + 1) i = j;
  }
  return std::strtod(text.substr(0, i).c_str(), nullptr);
}

class networkChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    lg_->Debug("checking network card configuration");
    auto messages = checkNetWorkCards(ctx, getNICCards(ctx));
    if (messages.empty()) return NormalResult(name_);
    return CheckResult{name_, std::move(messages)};
  }

 private:
  // The list starts with the card that carries the host's address, and the members of a bond
  // follow it. When the configuration can't be read, the check goes on with that one card.
  std::vector<std::string> getNICCards(const base::Context& ctx) {
    const std::string card = inst_->GetNIC(ctx);
    std::vector<std::string> cards = {card};
    std::string conf;
    try {
      conf = inst_->GetNetworkConfFile(ctx, card);
    } catch (const std::exception& e) {
      lg_->Warn(std::string(e.what()) + ", skip check bonding");
      return cards;
    }
    const std::string bonding = "/proc/net/bonding/" + card;
    const bool exists = isExistFile(ctx, bonding);
    std::string opts;
    try {
      // grep exits with 1 when nothing matches, and "|| true" turns that into empty output, which
      // means that the card is not configured as a bond.
      opts = Exec(ctx, base::Sprintf("grep -iE 'BONDING_OPTS|BONDING_MODULE_OPTS' %s || true",
                                     ShellQuote(conf)));
    } catch (const std::exception&) {
      return cards;
    }
    if (opts.empty()) return cards;
    // Two sources must agree: the configuration sets a mode, and the kernel lists the bond under
    // /proc.
    if (base::Contains(opts, "mode") && exists) {
      for (auto& member : getBondNICCards(ctx, bonding)) cards.push_back(std::move(member));
      return cards;
    }
    // Bonding options without a mode, or without the kernel's file, end here. HostChecker::Check
    // makes a level 4 result of it, so the members are not passed over in silence.
    throw errx::ErrBondingInfo.WithArgs(opts);
  }

  std::vector<std::string> getBondNICCards(const base::Context& ctx, const std::string& path) {
    std::string out;
    try {
      // The index in %[1]s lets one argument fill both places. A line "Slave Interface: eth0"
      // leaves " eth0" after awk, and the loop below trims the blank. A bond without members gives
      // an empty list, not an error.
      out = Exec(ctx, base::Sprintf("[ -f %[1]s ] && grep -w 'Slave Interface' %[1]s | awk  -F "
                                    "':' '{print $NF}' || true",
                                    ShellQuote(path)));
    } catch (const std::exception& e) {
      throw errx::ErrBondingInfo.WithArgs(e.what());
    }
    std::vector<std::string> cards;
    for (const auto& line : base::Split(out, "\n")) {
      const std::string name(base::TrimSpace(line));
      if (!name.empty()) cards.push_back(name);
    }
    return cards;
  }

  bool isExistFile(const base::Context& ctx, const std::string& path) {
    return Exec(ctx, base::Sprintf("if [ -f %s ]; then echo 1; else echo 0; fi",
                                   ShellQuote(path))) == "1";
  }

  std::optional<networkInfo> GetNetworkCardInfo(const base::Context& ctx, const std::string& card) {
    lg_->Debugf("obtain network card %s information", card);
    // Asks for three lines in a fixed order: speed, RX, TX. "|| echo 0" holds the first place when
    // the card reports no speed. ethtool -g prints the maximum ring sizes before the current ones,
    // so tail -n 1 picks the current value.
    const std::string out = Exec(
        ctx, base::Sprintf("%[1]s %[2]s | grep Speed >/dev/null 2>&1 && %[1]s %[2]s | grep Speed "
                           "| awk -F':' '{print $2}' | sed s/[[:space:]]//g || echo 0; %[1]s -g "
                           "%[2]s | grep RX: | tail -n 1 | awk -F':' '{print $2}'| sed "
                           "s/[[:space:]]//g; %[1]s -g %[2]s | grep TX: | tail -n 1 | awk -F':' "
                           "'{print $2}'| sed s/[[:space:]]//g",
                           ethtool_, ShellQuote(card)));
    const auto lines = base::Split(out, "\n");
    // With fewer or more lines it is unclear which value is which. The caller then leaves out the
    // ring sizes but still checks the MTU.
    if (lines.size() != 3) {
      lg_->Warnf(T("invalid network card info, skip check rx/tx: %s"),
                 base::ReplaceAll(out, "\n", " "));
      return std::nullopt;
    }
    lg_->Debugf("network card info: %s", lines);
    // The output "10000Mb/s", "512", "512" becomes Speed 10000 with RX and TX "512".
    return networkInfo{LeadingNumber(lines[0]), lines[1], lines[2]};
  }

  // The hard limit is tested first, so a value that misses both is reported once, as abnormal. An
  // empty limit is not tested, and a rule that holds gives an OK message without text.
  message checkKey(const std::string& card, const std::string& key, recommend::Cmper& rule,
                   const std::string& expected, const std::string& actual, const std::string& fix) {
    const auto f = rule.CmpFunc();
    const std::string text =
        base::Sprintf("network card(%s): %s=%s, expect %s", card, key, actual, expected);
    // A hard limit is held against its own value, and missing it is abnormal.
    if (!rule.Hard.empty() && !f(rule.Hard, actual)) {
      lg_->Error(text);
      return {consts::kMsgLevelAbnormal, text, fix};
    }
    if (!rule.Soft.empty() && !f(rule.Soft, actual)) {
      lg_->Warn(text);
      return {consts::kMsgLevelWarning, text, fix};
    }
    return {consts::kMsgLevelOK, "", ""};
  }

  std::vector<message> checkNetWorkCards(const base::Context& ctx,
                                         const std::vector<std::string>& cards) {
    auto rules = recommend::LoadNetCmpers();
    // "|| true" keeps a host without ethtool from failing the check; the path is then empty and
    // the loop below leaves out the ring sizes.
    ethtool_ = Exec(ctx, "command -v ethtool || true");
    if (ethtool_.empty()) lg_->Warn(T("not found ethtool, skip check net card RX/TX value"));
    std::vector<message> out;
    for (const auto& card : cards) {
      std::optional<networkInfo> info;
      if (!ethtool_.empty()) info = GetNetworkCardInfo(ctx, card);
      for (auto& [name, rule] : rules) {
        // The soft value is the one to aim for, and the hard one stands in when there is none.
        // Text and fix both use it, so a card that misses the hard limit is told to go straight to
        // the soft value.
        const std::string expected = rule.Soft.empty() ? rule.Hard : rule.Soft;
        // Comes before the speed test, so the MTU is checked on slow cards and without ethtool
        // too.
        if (name == "mtu") {
          const std::string actual =
              Exec(ctx, base::Sprintf("cat /sys/class/net/%s/mtu", ShellQuote(card)));
          out.push_back(checkKey(
              card, "mtu", rule, expected, actual,
              base::Sprintf("ifconfig %s mtu %s", ShellQuote(card), ShellQuote(expected))));
        }
        // info is empty when ethtool is absent or its output was not understood. A speed of
        // exactly 10000 is not below the limit, so such a card has its ring sizes checked.
        if (!info || info->Speed < kFastLinkSpeed) continue;
        if (name == "rx" || name == "tx") {
          const std::string& actual = name == "rx" ? info->RX : info->TX;
          out.push_back(checkKey(
              card, name, rule, expected, actual,
              base::Sprintf("ethtool -G %s %s %s", ShellQuote(card), name, ShellQuote(expected))));
        } else {
          lg_->Infof(T("skip check network metric: %s"), name);
        }
      }
    }
    return out;
  }

  // The path of ethtool on the host, empty if it has none. checkNetWorkCards sets it before it
  // calls GetNetworkCardInfo, which builds its command from it.
  std::string ethtool_;
};

}  // namespace

std::unique_ptr<Checker> newNetworkChecker(Inst inst) {
  return std::make_unique<networkChecker>("Check_Network_Configure", std::move(inst));
}

}  // namespace zuvak::oschecker
