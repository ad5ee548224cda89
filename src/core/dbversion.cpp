/*
 * Reads the text of a version.cfg into a record, then compares, prints and saves that record. The
 * ordering methods share one helper that parses the two versions and answers nothing when a parse
 * fails, so they turn false together. Saving runs through the JSON conversion defined here, whose
 * key names are the stored format.
 */
#include "core/dbversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/color.h"
#include "core/dbversion_json.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/semver.h"

namespace zuvak::dbversion {
namespace {

// <0, 0, >0; none when either side is not a version.
std::optional<int> Compare(const std::string& mine, const std::string& other) {
  try {
    const auto a = semver::NewVersion(mine);
    const auto b = semver::NewVersion(other);
    // Both texts are parsed before this line, so even two identical texts give no result when they
    // are not versions.
    return mine == other ? 0 : a.Compare(b);
  } catch (const std::exception& e) {
    logger::Debugf("new version object: %s", e.what());
    return std::nullopt;
  }
}

}  // namespace

VersionCfg ParseFromVersionCfg(const std::string& text) {
  const auto lines = base::Split(base::TrimSpace(text), "\n");
  if (lines.size() != 3) throw base::Error(base::Sprintf("bad version.cfg content: %s", text));
  const auto pieces = base::Split(lines[0], "-");
  // The first piece becomes the vendor and the last the version, so "A-B-5.0.1" gives "A" and
  // "5.0.1"; the middle piece survives just in RawVersion, which keeps the whole line.
  if (pieces.size() < 2) {
    throw base::Error(base::Sprintf("bad db version format in version.cfg: %s", lines[0]));
  }
  VersionCfg v{pieces.front(), pieces.back(), lines[1], lines[2], lines[0]};
  logger::Debugf("parsed version from version.cfg: vendor=%s, version=%s, number=%s, commit=%s",
                 v.Vendor, v.Version, v.Number, v.CommitID);
  return v;
}

bool IsPreviewVersion(const std::string& version) {
  if (version.starts_with("3.1.1")) return false;
  const auto parts = base::Split(version, ".");
  if (parts.size() < 2) return false;
  int64_t minor = 0;
  try {
    minor = base::Atoi(parts[1]);
  } catch (const std::exception&) {
    minor = 0;
  }
  // A second part that is not a number counts as 0: "5.1.0" is a preview, "5.0.2" and "5.x" are
  // not.
  return minor > 0;
}

void to_json(nlohmann::ordered_json& j, const VersionCfg& v) {
  j = nlohmann::ordered_json::object();
  j["vendor"] = v.Vendor;
  j["version"] = v.Version;
  j["number"] = v.Number;
  j["commit_id"] = v.CommitID;
  j["raw_version"] = v.RawVersion;
}

void from_json(const nlohmann::ordered_json& j, VersionCfg& v) {
  // A missing key reads as an empty string, while a key holding something other than a string
  // throws.
  v.Vendor = j.value("vendor", "");
  v.Version = j.value("version", "");
  v.Number = j.value("number", "");
  v.CommitID = j.value("commit_id", "");
  v.RawVersion = j.value("raw_version", "");
}

void VersionCfg::Dump(const std::string& path) const {
  // Serialised before the open truncates the file, so a record that cannot be written as JSON
  // leaves the old file as it was.
  const std::string data = nlohmann::ordered_json(*this).dump();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw file::PathError("open", path, errno);
  file::WriteFd(fd.get(), data, path);
  // release() hands the descriptor over so that the destructor does not close it again, and a
  // close that fails is reported.
  if (::close(fd.release()) != 0) throw file::PathError("close", path, errno);
}

std::string VersionCfg::String() const {
  return base::Sprintf("%s-%s,%s,%s", Vendor, Version, Number, CommitID);
}

// RawVersion is left out here, although operator== does compare it.
void VersionCfg::MustEqual(const VersionCfg& o) const {
  if (Vendor == o.Vendor && Version == o.Version && Number == o.Number && CommitID == o.CommitID) {
    return;
  }
  throw base::Error(base::Sprintf("version not equal, (%s) != (%s)", String(), o.String()));
}

int64_t VersionCfg::IntNumber() const { return base::Atoi(base::ReplaceAll(Number, ".", "")); }

std::string VersionCfg::MajorNumber() const { return base::Split(Number, ".")[0]; }

std::string VersionCfg::MinorNumber() const {
  const auto parts = base::Split(Number, ".");
  return parts.size() > 1 ? parts[1] : "";
}

bool VersionCfg::IsPreview() const { return IsPreviewVersion(Version); }

// An empty result makes each of these tests false, so a false LessThan does not prove
// GreaterThanOrEqual.
bool VersionCfg::GreaterThanOrEqual(const std::string& v) const {
  auto c = Compare(Version, v);
  return c && *c >= 0;
}
bool VersionCfg::GreaterThan(const std::string& v) const {
  auto c = Compare(Version, v);
  return c && *c > 0;
}
bool VersionCfg::LessThan(const std::string& v) const {
  auto c = Compare(Version, v);
  return c && *c < 0;
}
bool VersionCfg::LessThanOrEqual(const std::string& v) const {
  auto c = Compare(Version, v);
  return c && *c <= 0;
}
bool VersionCfg::Equal(const std::string& v) const {
  auto c = Compare(Version, v);
  return c && *c == 0;
}

std::string VersionCfg::Format() const {
  if (!RawVersion.empty()) return base::Sprintf("%s (build %s)", RawVersion, CommitID);
  return base::Sprintf("%s-%s (build %s)", Vendor, Version, CommitID);
}

std::string VersionCfg::FormatUpgrading(const std::string& note) const {
  return Format() + " " + color::Sprint(33, base::Sprintf("(%s)", note));
}

}  // namespace zuvak::dbversion
