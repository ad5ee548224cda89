// The cluster description in the XML form of the database's own OM tools, built from a topology
// and the host names the database hosts report.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "base/context.h"
#include "core/xml.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
}

namespace zuvak::genxml {

// The ROOT element of a cluster model, given the name each database host reports (by address).
xml::Element BuildXML(const clusterinfo::ClusterInfo& model,
                      const std::map<std::string, std::string>& host_names);

// Where the file goes: empty gives the working directory, an existing directory that directory
// (each with "config_<stamp>.xml"), anything else is the file's path.
std::string OutputPath(const std::string& output, const std::string& stamp);

// Builds the model (no keys, nothing stored), reads each database host's name, writes the file
// and prints its path on `out`. Throws errx 4023 without a topology.
void CreateXML(const base::Context& ctx, config::Config* cfg, const std::string& output,
               std::ostream& out);

}  // namespace zuvak::genxml
