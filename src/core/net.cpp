/*
 * Answers questions about IP addresses by bringing each one into a single 16-byte form, so that an
 * IPv4 address and its IPv4-mapped IPv6 spelling are the same value. Text enters through ParseIP
 * and the machine's own addresses through InterfaceAddrs; IsLocalIP compares the two as IPString
 * spells them. It relies on two process-wide caches, the interface list and the answers per text,
 * both guarded by CacheMutex and never refreshed, so an address the machine gains later can be
 * missed. GetLocalIP lists the interfaces afresh on each call.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "core/pwfile.h"

namespace zuvak::util {
namespace {

using IP = std::array<uint8_t, 16>;  // IPv4 held in its IPv4-mapped IPv6 form

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4(const IP& ip) { return std::memcmp(ip.data(), kV4Prefix, 12) == 0; }

IP FromV4(const uint8_t* b) {
  IP ip{};
  std::memcpy(ip.data(), kV4Prefix, 12);
  std::memcpy(ip.data() + 12, b, 4);
  return ip;
}

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromV4(buf);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  IP ip;
  std::memcpy(ip.data(), buf, 16);
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr IP kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

// The text form Go prints: dotted for IPv4 (mapped included), RFC 5952 otherwise.
std::string IPString(const IP& ip) {
  if (IsV4(ip)) return base::Sprintf("%d.%d.%d.%d", ip[12], ip[13], ip[14], ip[15]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only runs of at least two zero groups are shortened, and the strict > keeps the first of
    // equally long runs. In 2001:0:0:1:0:0:0:1 the runs are 2 and 3 long, so the second wins and
    // the result is 2001:0:0:1::1.
    if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", groups[i]);
  }
  return out;
}

struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// The addresses of the local interfaces (those with a network mask), in listing order.
std::vector<IP> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    throw base::Error(std::string("list interface addresses: ") + std::strerror(errno));
  }
  std::unique_ptr<ifaddrs, IfAddrsFree> guard(list);
  std::vector<IP> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      out.push_back(FromV4(reinterpret_cast<const uint8_t*>(&sin->sin_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      IP ip;
      std::memcpy(ip.data(), &sin6->sin6_addr, 16);
      out.push_back(ip);
    }
  }
  return out;
}

std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, bool>& Cache() {
  static std::map<std::string, bool> cache;
  return cache;
}

// The interfaces' addresses, listed once (as the answers are kept): a topology asks about each of
// its hosts in turn, and each listing is a round of netlink requests.
std::vector<IP> OwnAddrs() {
  static std::vector<IP>* own = nullptr;  // never destroyed: asked from tasks until exit
  {
    std::lock_guard<std::mutex> guard(CacheMutex());
    if (own != nullptr) return *own;
  }
  // Listed without the lock, so that a slow listing holds up no cached answer. Two first callers
  // may both list; the first to store wins, and both return that list.
  std::vector<IP> listed = InterfaceAddrs();
  std::lock_guard<std::mutex> guard(CacheMutex());
  if (own == nullptr) own = new std::vector<IP>(listed);
  return *own;
}

}  // namespace

std::string GetLocalIP() {
  std::optional<IP> other;
  for (const IP& ip : InterfaceAddrs()) {
    if (IsLoopback(ip)) continue;
    if (IsV4(ip)) return IPString(ip);
    // An IPv6 address is only remembered, since an IPv4 address later in the listing still takes
    // precedence.
    if (!other) other = ip;
  }
  return other ? IPString(*other) : std::string();
}

bool IsLocalIP(const std::string& addr) {
  if (addr.empty()) return false;
  if (addr == "127.0.0.1" || addr == "localhost") return true;
  const std::optional<IP> ip = ParseIP(addr);
  if (!ip) throw base::Error(base::Sprintf("invalid ip address: %s", addr));
  if (IsLoopback(*ip)) return true;
  {
    // The lock ends with this block because OwnAddrs takes the same non-recursive mutex; holding
    // it across that call would deadlock.
    std::lock_guard<std::mutex> guard(CacheMutex());
    if (auto it = Cache().find(addr); it != Cache().end()) return it->second;
  }
  const std::string want = IPString(*ip);
  bool local = false;
  for (const IP& own : OwnAddrs()) {
    if (!IsLoopback(own) && IPString(own) == want) {
      local = true;
      break;
    }
  }
  std::lock_guard<std::mutex> guard(CacheMutex());
  Cache()[addr] = local;
  return local;
}

bool IsIP(std::string_view text) { return ParseIP(text).has_value(); }

bool IsLoopbackAddr(std::string_view addr) {
  if (addr == "127.0.0.1" || addr == "localhost") return true;
  const std::optional<IP> ip = ParseIP(addr);
  return ip && IsLoopback(*ip);
}

bool IsValidIPv4(std::string_view addr) {
  if (addr == "0.0.0.0" || addr == "255.255.255.255") return false;
  const std::optional<IP> ip = ParseIP(addr);
  return ip && IsV4(*ip);
}

std::string GenDeployerContent() {
  const std::string user = GetCurrentUser();
  return base::Sprintf("%s\n%s\n", user, GetLocalIP());
}

std::string GetCurrentUser() {
  if (pwfile::FileOnly()) {
    // A failed lookup gives "" here too, so callers see the same result as from the C library path
    // below.
    try {
      return pwfile::Current().Name;
    } catch (const std::exception&) {
      return {};
    }
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw;
  passwd* result = nullptr;
  // A missing entry is reported as a return of 0 with a null result, so both are checked. The name
  // points into buf, and the returned string copies it before buf is gone.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_name == nullptr) {
    return {};
  }
  return pw.pw_name;
}

}  // namespace zuvak::util
