/*
 * Decides whether a server's key agrees with a known_hosts file and records the keys of hosts not
 * yet in it. The text is parsed whole into entries, each entry's host field is matched against the
 * name HostName builds, and CheckEntries weighs the matches into one status. Check, Add and
 * HostKeyAlgorithms open the file by path on every call and cache nothing. The callback instead
 * reads and appends through one locked descriptor, so that no other callback can record a key
 * between its check and its own append.
 */
#include "remote/gorlin/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/util.h"
#include "remote/gorlin/base64.h"

namespace zuvak::gorlin {

namespace {

using internal::DecodeBase64;

constexpr std::string_view kDefaultAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,"
    "rsa-sha2-256";

// The key type named inside a wire-form key: a 4-byte length and the name.
bool BlobType(std::string_view blob, std::string& type) {
  if (blob.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const uint32_t len =
      (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  // The size test above keeps the subtraction from wrapping, and comparing this way round avoids 4
  // + len, which would wrap for a length near the 32-bit limit.
  if (len == 0 || len > blob.size() - 4) return false;
  type.assign(blob.substr(4, len));
  return true;
}

// OpenSSH's wildcard match: '*' any run, '?' one character.
bool MatchPattern(std::string_view s, std::string_view pattern) {
  // star is the place of the last '*' and mark the end of the run it has swallowed. On a mismatch
  // that run grows by one character and matching resumes behind the star. For "aab" against "*ab",
  // the first 'a' matches, the second fails against 'b', mark becomes 1, and "ab" then matches
  // from there.
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < pattern.size() && (pattern[pi] == '?' || pattern[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < pattern.size() && pattern[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

bool MatchHashed(std::string_view field, const std::string& name) {
  // |1|salt|hash: HMAC-SHA1 of the name keyed with the salt.
  const auto parts = base::Split(field.substr(3), "|");
  if (parts.size() != 2) return false;
  std::string salt, hash;
  if (!DecodeBase64(parts[0], salt) || !DecodeBase64(parts[1], hash)) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
           &mac_len) == nullptr) {
    return false;
  }
  // The lengths are compared first, so that memcmp never reads past a short decoded hash.
  return hash.size() == mac_len && std::memcmp(hash.data(), mac, mac_len) == 0;
}

// A negated match refuses the host wherever it stands in the list: "*.lan,!db.lan" first sets
// matched for db.lan, then returns false. A list of negated patterns alone matches nobody.
// Patterns are lower-cased because HostName has already lower-cased the name.
bool MatchHost(std::string_view field, const std::string& name) {
  if (field.starts_with("|1|")) return MatchHashed(field, name);
  bool matched = false;
  for (const auto& raw : base::Split(field, ",")) {
    std::string_view pattern = raw;
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.remove_prefix(1);
    if (MatchPattern(name, base::ToLower(pattern))) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

// One line of the file. Lines count from 1, which leaves 0 free to mean "no line" in a Result; an
// empty marker is an ordinary host entry.
struct Entry {
  int line = 0;
  std::string marker;
  std::string hosts;
  std::string type;
  std::string blob;
};

// Throws at the first malformed line, so one bad entry fails the file for every host, not just its
// own. Blank and comment lines are skipped but still counted, which keeps the reported numbers
// true to the file.
std::vector<Entry> Parse(const std::string& path, std::string_view text) {
  std::vector<Entry> entries;
  int line_no = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    ++line_no;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto fields = base::Fields(line);
    Entry e;
    e.line = line_no;
    size_t i = 0;
    if (!fields.empty() && fields[0][0] == '@') e.marker = fields[i++];
    const auto bad = [&](std::string_view why) {
      return base::Error(base::Sprintf("%s line %d: %s", path, line_no, why));
    };
    if (!e.marker.empty() && e.marker != "@cert-authority" && e.marker != "@revoked") {
      throw bad("unknown marker " + e.marker);
    }
    // A marker moves i to 1, so a marked line needs four fields and a plain one three. Fields
    // after the key are ignored.
    if (fields.size() < i + 3) throw bad("want host names, key type and key");
    e.hosts = fields[i];
    e.type = fields[i + 1];
    std::string blob_type;
    if (!DecodeBase64(fields[i + 2], e.blob) || !BlobType(e.blob, blob_type)) {
      throw bad("invalid key data");
    }
    // Later steps go by the written type, so it has to agree with the one inside the key.
    if (blob_type != e.type) throw bad("key type " + e.type + " does not match its key data");
    entries.push_back(std::move(e));
  }
  return entries;
}

// Reads the whole file from `fd`.
std::string ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[8192];
  if (lseek(fd, 0, SEEK_SET) < 0) throw base::Error("seek " + path + ": " + std::strerror(errno));
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Only a missing file reads as empty. Any other failure to open throws, or an unreadable file
// would make recorded hosts look unknown.
std::string ReadFileIfAny(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw base::Error("open " + path + ": " + std::strerror(errno));
  }
  try {
    auto text = ReadAll(fd, path);
    close(fd);
    return text;
  } catch (...) {
    close(fd);
    throw;
  }
}

KnownHosts::Result CheckEntries(const std::vector<Entry>& entries, const std::string& name,
                                const PublicKey& key) {
  KnownHosts::Result result;
  bool known = false;
  for (const auto& e : entries) {
    if (!MatchHost(e.hosts, name)) continue;
    const bool same = e.type == key.Type && e.blob == key.Blob;
    if (e.marker == "@revoked") {
      if (same) return {KnownHosts::Status::kRevoked, e.line};
      continue;
    }
    if (!e.marker.empty()) continue;  // certificate authorities are not used here
    if (same) known = true;
    if (!same && result.line == 0) result.line = e.line;
  }
  if (known) return {KnownHosts::Status::kKnown, 0};
  result.status = result.line != 0 ? KnownHosts::Status::kChanged : KnownHosts::Status::kUnknown;
  return result;
}

void AppendEntry(int fd, const std::string& path, const std::string& host, unsigned port,
                 const PublicKey& key) {
  // A file without a final line break would glue the new entry onto its last line.
  std::string text;
  // Reading the last byte needs a descriptor open for reading as well as writing.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, size - 1) == 1 && last != '\n') text = "\n";
  }
  text += KnownHosts::HostName(host, port) + " " + key.Type + " " + key.Base64() + "\n";
  if (const int err = WriteAll(fd, text)) {
    throw base::Error("write " + path + ": " + std::strerror(err));
  }
}

}  // namespace

std::string KnownHosts::HostName(const std::string& host, unsigned port) {
  const std::string h = base::ToLower(host);
  if (port == 22 || port == 0) return h;
  return "[" + h + "]:" + std::to_string(port);
}

KnownHosts::Result KnownHosts::Check(const std::string& host, unsigned port,
                                     const PublicKey& key) const {
  return CheckEntries(Parse(path_, ReadFileIfAny(path_)), HostName(host, port), key);
}

// Does not look for an existing entry: adding the same key twice leaves two equal lines.
void KnownHosts::Add(const std::string& host, unsigned port, const PublicKey& key) const {
  file::MkdirAll(base::path::Dir(path_), 0700);
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error("open " + path_ + ": " + std::strerror(errno));
  try {
    AppendEntry(fd, path_, host, port, key);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

// Recorded types go first so that the server is led to offer a key that can be compared; one of an
// unrecorded type would count as changed.
std::string KnownHosts::HostKeyAlgorithms(const std::string& host, unsigned port) const {
  std::vector<Entry> entries;
  try {
    entries = Parse(path_, ReadFileIfAny(path_));
  } catch (const std::exception&) {
    return {};
  }
  const std::string name = HostName(host, port);
  std::vector<std::string> preferred;
  const auto add = [&](const std::string& alg) {
    for (const auto& p : preferred) {
      if (p == alg) return;
    }
    preferred.push_back(alg);
  };
  for (const auto& e : entries) {
    if (!e.marker.empty() || !MatchHost(e.hosts, name)) continue;
    // "ssh-rsa" names the key type; the same key signs under both SHA-2 algorithm names.
    if (e.type == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(e.type);
    }
  }
  // Tested before the defaults are added, since afterwards the list is never empty.
  if (preferred.empty()) return {};
  for (const auto& alg : base::Split(kDefaultAlgorithms, ",")) add(alg);
  return base::Join(preferred, ",");
}

HostKeyCallback KnownHostsCallback(
    std::string path,
    std::function<void(const std::string& host, const std::string& fingerprint)> on_new) {
  return [path = std::move(path), on_new = std::move(on_new)](
             const std::string& hostname, const std::string&, const PublicKey& key) {
    const auto [host, port] = SplitHostPort(hostname);
    // One checker at a time in this process; flock keeps other processes out meanwhile.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    file::MkdirAll(base::path::Dir(path), 0700);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw base::Error("open " + path + ": " + std::strerror(errno));
    // Declared after the mutex guard and so destroyed before it: the file is closed and unlocked
    // before the next thread gets in, on a throw too.
    struct Closer {
      int fd;
      ~Closer() { close(fd); }  // also drops the flock
    } closer{fd};
    if (flock(fd, LOCK_EX) != 0) throw base::Error("lock " + path + ": " + std::strerror(errno));
    const std::string name = KnownHosts::HostName(host, port);
    const auto result = CheckEntries(Parse(path, ReadAll(fd, path)), name, key);
    switch (result.status) {
      case KnownHosts::Status::kKnown:
        return;
      case KnownHosts::Status::kUnknown:
        AppendEntry(fd, path, host, port, key);
        // Runs after the entry is written and with both locks held, so on_new must not start
        // another check.
        if (on_new) on_new(name, key.Fingerprint());
        return;
      case KnownHosts::Status::kRevoked:
        throw HostKeyError(base::Sprintf("host key of %s (%s %s) is revoked in %s line %d", name,
                                         key.Type, key.Fingerprint(), path, result.line));
      case KnownHosts::Status::kChanged:
        // Quoting matters for names such as "[host]:2222", whose brackets a shell could take as a
        // pattern.
        throw HostKeyError(base::Sprintf(
            "host key verification failed: %s offered %s key %s, which is not the key recorded "
            "in %s line %d; if the host was reinstalled on purpose, remove the old entry with: "
            "ssh-keygen -f %s -R %s",
            name, key.Type, key.Fingerprint(), path, result.line, util::ShellQuote(path),
            util::ShellQuote(name)));
    }
  };
}

}  // namespace zuvak::gorlin
