/*
 * Parses version texts into numbers, pre-release and metadata, and orders them. NewVersion cuts a
 * text with too many parts before handing it to ParseStrict, then restores the full text as the
 * raw one. The public comparisons look at the raw texts first and turn to SemanticCompare only
 * when these differ; it weighs the three numbers, then the pre-release, and leaves metadata out.
 */
#include "core/semver.h"

#include <fmt/format.h>

#include <charconv>

#include "core/logger.h"

namespace zuvak::semver {
namespace {

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // For the last part dot is npos, and the huge count makes substr take all that is left. Text
    // without a dot, even empty text, therefore gives exactly one part.
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A dot-separated list of non-empty identifiers of letters, digits and hyphens.
bool ValidIdentifiers(const std::string& s) {
  if (s.empty()) return false;
  for (const auto& id : SplitDots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

uint64_t ParseNumber(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number above the uint64_t range is reported through ec, so it throws instead of wrapping.
  if (ec != std::errc() || p != s.data() + s.size()) throw ParseError("Invalid Semantic Version");
  return v;
}

int ComparePrerelease(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  // A release ranks above its own pre-releases: 1.0.0 is larger than 1.0.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto as = SplitDots(a), bs = SplitDots(b);
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    const auto &x = as[i], &y = bs[i];
    bool xn = IsDigits(x), yn = IsDigits(y);
    if (xn && yn) {
      // Compare numerically without overflow: longer (after leading zeros) is larger.
      auto strip = [](const std::string& s) {
        size_t i = s.find_first_not_of('0');
        return i == std::string::npos ? std::string("0") : s.substr(i);
      };
      auto sx = strip(x), sy = strip(y);
      if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
      // At equal length, text order is numeric order.
      if (sx != sy) return sx < sy ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or hyphens: 1.0.0-1 comes before
      // 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (as.size() == bs.size()) return 0;
  // The shared identifiers are all equal, so the longer list is larger: alpha comes before
  // alpha.1.
  return as.size() < bs.size() ? -1 : 1;
}

}  // namespace

Version ParseStrict(const std::string& text) {
  std::string rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.erase(0, 1);
  Version v;
  // Metadata goes first because it may hold hyphens: in "1.2.3+a-b" the hyphen must not start a
  // pre-release.
  size_t plus = rest.find('+');
  if (plus != std::string::npos) {
    v.metadata_ = rest.substr(plus + 1);
    rest.resize(plus);
    if (!ValidIdentifiers(v.metadata_)) throw ParseError("Invalid Metadata string");
  }
  size_t dash = rest.find('-');
  if (dash != std::string::npos) {
    v.prerelease_ = rest.substr(dash + 1);
    rest.resize(dash);
    if (!ValidIdentifiers(v.prerelease_)) throw ParseError("Invalid Prerelease string");
  }
  auto nums = SplitDots(rest);
  if (nums.size() > 3) throw ParseError("Invalid Semantic Version");
  for (const auto& n : nums) {
    if (!IsDigits(n)) throw ParseError("Invalid Semantic Version");
  }
  // SplitDots returns at least one part, so nums[0] exists. Parts left out stay 0: "8.0" parses as
  // 8.0.0.
  v.major_ = ParseNumber(nums[0]);
  if (nums.size() > 1) v.minor_ = ParseNumber(nums[1]);
  if (nums.size() > 2) v.patch_ = ParseNumber(nums[2]);
  v.original_ = text;
  v.raw_ = text;
  return v;
}

Version NewVersion(const std::string& text) {
  auto parts = SplitDots(text);
  // Dots are counted across the whole text, pre-release and metadata included.
  if (parts.size() > 3) {
    std::string cut = parts[0] + "." + parts[1] + "." + parts[2];
    logger::Warn(fmt::format("version is {}, slice it to {} for semver", text, cut));
    Version v = ParseStrict(cut);
    v.raw_ = text;
    return v;
  }
  return ParseStrict(text);
}

std::string Version::String() const { return "raw version is: " + raw_; }

// Returns exactly -1, 0 or 1; GreaterThan and LessThan test for these values, so other magnitudes
// would break them.
int Version::SemanticCompare(const Version& o) const {
  if (major_ != o.major_) return major_ < o.major_ ? -1 : 1;
  if (minor_ != o.minor_) return minor_ < o.minor_ ? -1 : 1;
  if (patch_ != o.patch_) return patch_ < o.patch_ ? -1 : 1;
  return ComparePrerelease(prerelease_, o.prerelease_);
}

int Version::Compare(const Version& o) const { return raw_ == o.raw_ ? 0 : SemanticCompare(o); }
bool Version::Equal(const Version& o) const { return raw_ == o.raw_ || SemanticCompare(o) == 0; }
bool Version::GreaterThan(const Version& o) const {
  return raw_ != o.raw_ && SemanticCompare(o) == 1;
}
bool Version::LessThan(const Version& o) const {
  return raw_ != o.raw_ && SemanticCompare(o) == -1;
}

}  // namespace zuvak::semver
