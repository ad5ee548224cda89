// Local addresses: which address this machine has, whether an address names it, and the
// identity of the deploying workstation that the installer leaves on the hosts.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::util {

// The first non-loopback IPv4 address of the local interfaces, else the first other one (IPv6),
// else "". Throws when the interfaces cannot be listed.
std::string GetLocalIP();
// Whether the address names this machine; the interfaces are listed once and the answers kept per
// text. Throws base::Error "invalid ip address: %s" for text that is not an address.
bool IsLocalIP(const std::string& addr);
// True for "127.0.0.1", "localhost" and any IPv4 or IPv6 loopback address.
bool IsLoopbackAddr(std::string_view addr);
// Whether the text is an IPv4 or IPv6 address.
bool IsIP(std::string_view text);
// An address with an IPv4 form (also IPv4-mapped IPv6) other than 0.0.0.0 and 255.255.255.255.
bool IsValidIPv4(std::string_view addr);
// "<login name>\n<local ip>\n".
std::string GenDeployerContent();
// The login name of the user running the program, or "".
std::string GetCurrentUser();

}  // namespace zuvak::util
