// The database version record (vendor, version, build number, commit id, raw text) parsed from a
// version.cfg file, with its comparisons and printed forms. It is a plain record here because the
// metadata home and the upgrade hooks store it below the cluster model.
#pragma once

#include <cstdint>
#include <string>

namespace zuvak::dbversion {

struct VersionCfg {
  std::string Vendor;
  std::string Version;
  std::string Number;
  std::string CommitID;
  std::string RawVersion;

  bool operator==(const VersionCfg&) const = default;

  // Writes the record as compact JSON (file mode 0666 less the mask).
  void Dump(const std::string& path) const;
  // "vendor-version,number,commit".
  std::string String() const;
  // Throws "version not equal, (%s) != (%s)" unless vendor, version, number and commit agree.
  void MustEqual(const VersionCfg& other) const;
  // Number without its dots ("92.920" gives 92920); throws the conversion error.
  int64_t IntNumber() const;
  std::string MajorNumber() const;
  std::string MinorNumber() const;
  bool IsPreview() const;

  // Semantic comparisons with a version text; an unparsable version on either side makes every
  // comparison false.
  bool GreaterThanOrEqual(const std::string& v) const;
  bool GreaterThan(const std::string& v) const;
  bool LessThan(const std::string& v) const;
  bool LessThanOrEqual(const std::string& v) const;
  bool Equal(const std::string& v) const;

  // "<raw> (build <commit>)", or "<vendor>-<version> (build <commit>)" without a raw text.
  std::string Format() const;
  // Format() and the note in yellow brackets.
  std::string FormatUpgrading(const std::string& note) const;
};

// The three lines of a version.cfg; throws "bad version.cfg content: %s" or
// "bad db version format in version.cfg: %s".
VersionCfg ParseFromVersionCfg(const std::string& text);

// Previews: a second version part above 0, except every 3.1.1 release.
bool IsPreviewVersion(const std::string& version);

}  // namespace zuvak::dbversion
