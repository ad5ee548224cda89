// The recommended database parameters of a product version, read from the embedded parameter
// profiles (base set plus version overlay plus the fixed values), printed as a table for one
// version or as the differences between two.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zuvak::recguc {

using GucMap = std::map<std::string, std::string>;

// The values applied over every recommended set of the maker's products.
const GucMap& FixedGucs();

// Prints the table of the first version, or the comparison of the first two, on `out`. Throws
// "specify database type [ vyxdb, ranqo ]" for another type and "version %s not exist" when a
// version cannot be read; nothing is printed then. `versions` must not be empty.
void PrintRecPars(std::ostream& out, const std::vector<std::string>& versions,
                  const std::string& db_type);

// One embedded profile as a flat table; throws when it is absent or does not parse.
GucMap ReadProfile(const std::string& path);

// Embedded paths of the base and overlay profiles; throws "unknown db type: %s".
std::pair<std::string, std::string> getConfNames(const std::string& version,
                                                 const std::string& db_type);
// Base, overlay over it, fixed values over that. Throws when a profile is missing or bad.
GucMap ReadDBVersionYAML(const std::string& version, const std::string& db_type);

using Rows = std::vector<std::vector<std::string>>;
// Rows for one map, or the comparison of the first two.
Rows GenerateDiffTableBody(const std::vector<GucMap>& maps);
// One row, or three tier rows for a memory-dependent parameter.
Rows genParamsRows(const std::string& name, const std::string& value1, const std::string& value2,
                   bool single);

}  // namespace zuvak::recguc
