// Semantic versions that keep their raw text: database versions with more than three numeric
// parts are cut to three, and two versions with the same raw text always compare equal.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuvak::semver {

// The parser's failure ("Invalid Semantic Version" and friends).
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Version {
 public:
  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Metadata() const { return metadata_; }
  // The text as it was parsed (after cutting); RawVersion is the text given to NewVersion.
  const std::string& Original() const { return original_; }
  const std::string& RawVersion() const { return raw_; }

  // "raw version is: <raw>"
  std::string String() const;

  int Compare(const Version& other) const;
  bool Equal(const Version& other) const;
  bool GreaterThan(const Version& other) const;
  bool LessThan(const Version& other) const;

 private:
  friend Version NewVersion(const std::string& text);
  friend Version ParseStrict(const std::string& text);
  // Precedence by Semantic Versioning 2.0.0, ignoring the raw texts.
  int SemanticCompare(const Version& other) const;

  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string prerelease_, metadata_, original_, raw_;
};

// Parses `text`; more than three dot-separated parts are cut to three with a warning.
// Throws ParseError.
Version NewVersion(const std::string& text);

}  // namespace zuvak::semver
