// The model's view of one instance from gs_ctl: running or not, role, state, detail and a cascade
// standby's upstream; and, asked of a primary, the standbys that stream from it.
#include "base/format.h"
#include "base/strings.h"
#include "cluster/instance_ops.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/ssh.h"

namespace zuvak::clusterinfo {
namespace {

// The value of a "key : value" line: the piece after the first ':' up to the next one.
bool LineValue(std::string_view line, std::string* value) {
  // A second colon ends the value, so "detail_information : a:b" gives "a". Without a colon the
  // function returns false and leaves *value alone, and DBState then keeps what the field already
  // held.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  auto rest = line.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));
  *value = std::string(base::TrimSpace(rest));
  return true;
}

// "a:1-->b:2" gives b.
std::string PeerOf(std::string_view channel, std::string_view arrow) {
  const auto at = channel.find(arrow);
  // No arrow gives "". With "a:1-->b:2" the arrow is found at 3, the rest is "b:2", and the cut at
  // its colon leaves "b".
  if (at == std::string_view::npos) return "";
  auto rest = channel.substr(at + arrow.size());
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsFieldSep(char c) { return c == ':' || base::IsSpace(static_cast<unsigned char>(c)); }

// Cuts at runs of colons and blanks: "channel : a:1-->b:2" becomes "channel", "a", "1-->b", "2".
// ParseSendersOfQuery joins the pieces after the first with ":" again, which restores "a:1-->b:2".
std::vector<std::string> SplitKV(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSep(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsFieldSep(line[i])) ++i;
    // Separators at the end of the line leave start equal to i, and no empty piece is added.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string ConvertRole(const std::string& role) {
  const std::string lower = base::ToLower(role);
  // "Normal" is mapped to the primary role, any text with "cascade" in it to the cascade standby,
  // and the rest is only lowercased, so "Standby" gives "standby".
  if (lower == "normal") return std::string(config::kRolePrimary);
  if (base::Contains(lower, "cascade")) return std::string(config::kRoleCascadeStandby);
  return lower;
}

// Works in two passes: first it collects the lines between the two headings, with each blank line
// replaced by the separator, then it fills one map per block and opens a new one at each
// separator.
std::vector<SenderMap> ParseSendersOfQuery(const std::string& text) {
  const auto lines = base::Split(text, "\n");
  constexpr std::string_view kSeparator = "\n";  // never a line of its own after the split
  std::vector<std::string> collected;
  bool in_senders = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (base::Contains(line, "Senders info:")) {
      // A heading with nothing after it, or with "No information" below it, means no senders: the
      // result is an empty list, not a list with one empty map.
      if (i + 1 >= lines.size() || base::Contains(lines[i + 1], "No information")) return {};
      in_senders = true;
      continue;
    }
    if (base::Contains(line, "Receiver info:")) break;
    if (!in_senders) continue;
    collected.push_back(base::TrimSpace(line).empty() ? std::string(kSeparator) : line);
  }
  if (collected.empty()) return {};
  // The blank line that closes the last block would otherwise open a map for a sender that does
  // not exist.
  if (collected.back() == kSeparator) collected.pop_back();
  std::vector<SenderMap> out(1);
  for (const auto& line : collected) {
    if (line == kSeparator) {
      out.emplace_back();
      continue;
    }
    const auto fields = SplitKV(line);
    if (fields.empty()) continue;
    // The check above guarantees at least one field, which subspan(1) needs.
    const std::string value = base::Join(std::span<const std::string>(fields).subspan(1), ":");
    out.back()[fields[0]] = value;
    if (fields[0] == "channel") {
      const std::string peer = PeerOf(value, "-->");
      if (base::Contains(value, "-->")) out.back()["peer_ip"] = peer;
    }
  }
  return out;
}

DBState Instance::DBState(const base::Context& ctx) {
  // Inside Instance the bare name DBState means this method, so the type needs its namespace.
  clusterinfo::DBState st;
  std::string status;
  try {
    status = Status(ctx);
  } catch (...) {
    const auto err = std::current_exception();
    // A query lost with its connection tells no more than one that could not connect.
    if (!executor::IsSSHConnectError(err) && !executor::IsSSHConnectionLost(err)) throw;
    // IsRunning stays false, and the role and upstream come from the configuration because the
    // host could not be asked.
    st.State = "SSH Disconnect";
    st.Detail = base::ErrorText(err);
    st.Role = DBServer->Role;
    st.Upstream = DBServer->UpstreamHost;
    return st;
  }
  if (status != "running") {
    st.State = "Stopped";
    st.Role = DBServer->Role;
    st.Upstream = DBServer->UpstreamHost;
    return st;
  }
  st.IsRunning = true;
  const std::string out = Query(ctx);
  // The upstream branch relies on st.Role, so it only takes effect on lines that come after
  // "local_role".
  for (const auto& raw : base::Split(out, "\n")) {
    const std::string line(base::TrimSpace(raw));
    const std::string lower = base::ToLower(line);
    std::string value;
    if (lower.starts_with("local_role")) {
      if (LineValue(line, &value)) st.Role = ConvertRole(value);
    } else if (lower.starts_with("db_state")) {
      if (LineValue(line, &value)) st.State = value;
    } else if (lower.starts_with("detail_information")) {
      if (LineValue(line, &value)) st.Detail = value;
    } else if (st.Role == config::kRoleCascadeStandby && base::Contains(line, "<--")) {
      st.Upstream = PeerOf(line, "<--");
    }
  }
  // The redirect leaves just grep's exit status on standard output: 0 for a match, 1 for none, 2
  // for an error such as a missing file. The last one is logged and the role stays standby.
  if (st.Role == config::kRoleStandby) {
    const auto answer =
        ExecMixin
            ->ExecCommand(ctx, base::Sprintf("grep -E '^protect_standby\\s*=\\s*on\\s*#*' "
                                             "%s/postgresql.conf >/dev/null; echo $?",
                                             util::ShellQuote(DBServer->DataDir)))
            .Stdout;
    if (answer == "0") {
      st.Role = "protect_standby";
    } else if (answer != "1") {
      logger::Warnf("invalid output during check protect_standby param:\n%s", answer);
    }
  }
  return st;
}

std::vector<Follower> Instance::Followers(const base::Context& ctx) {
  std::vector<Follower> out;
  // The map is taken by non-const reference because operator[] inserts an empty string for a key
  // the block lacks, which becomes an empty field of the Follower.
  for (auto& m : ParseSendersOfQuery(Query(ctx))) {
    out.push_back({m["peer_ip"], base::ToLower(m["peer_role"]), m["peer_state"], m["sync_percent"],
                   m["sync_state"]});
  }
  return out;
}

std::map<std::string, std::string> Instance::GetStandbyMap(const base::Context& ctx) {
  // This checks the configured role, not the one DBState would read from the running instance.
  if (base::ToLower(DBServer->Role) != config::kRolePrimary) {
    throw base::Error("only query standby list from primary");
  }
  std::map<std::string, std::string> out;
  for (const auto& row : Gsql(ctx, "select channel,sync_state from pg_stat_get_wal_senders()")) {
    if (!base::Contains(row[0], "-->")) {
      L()->Warnf(i18n::T("invalid channel value in pg_stat_get_wal_senders: %s"), row[0]);
      continue;
    }
    if (row.size() < 2) continue;
    // Keyed by the peer's host, so of two channels to the same host the later row wins.
    out[PeerOf(row[0], "-->")] = row[1];
  }
  return out;
}

}  // namespace zuvak::clusterinfo
