// The cluster list: the names of the clusters kept in the metadata home, or one table with a row
// per database server of every cluster, newest cluster first. Changes nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "topology/config.h"

namespace zuvak::ls {

struct ListOption {
  bool OnlyName = false;
};

// A cluster whose topology, or what its rows need, cannot be read is left out of the table; once
// the others are printed, the call fails naming each such cluster.
void ListClusters(const base::Context& ctx, const ListOption& opt, std::ostream& out);

// The rows of one cluster under the list's header; tidies `cfg`.
std::vector<std::vector<std::string>> genClusterRows(const base::Context& ctx, config::Config& cfg);

// "unknown" for the zero time, else "2006-01-02T15:04:05" in the time's own zone.
std::string timeStr(const base::Time& t);

}  // namespace zuvak::ls
