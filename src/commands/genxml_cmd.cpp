/*
 * Builds the command that writes an XML file from a cluster configuration. The configuration comes
 * from the stored cluster when a name is given, otherwise from a file, unless the cluster named in
 * that file is already stored.
 */
#include "commands/genxml_cmd.h"

#include <ostream>

#include "commands/commands.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "ops/genxml.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newGenXMLCmd(const std::string& group) {
  auto cmd = NewCommand("gen-om-xml", T("Generate an XML file for gs_om"), group, "0.2");
  cmd->Example =
      T("# Generate xml from config file\nzuvak gen-om-xml -f <CONFIG.yml> [-o output.xml]\n\n# "
        "Generate xml from existing cluster\nzuvak gen-om-xml -n <CLUSTER_NAME> [-o output.xml]");
  // Held by shared pointers because the flags keep only the raw addresses; the copies captured by
  // RunE keep the strings alive until the command has run.
  auto file = std::make_shared<std::string>();
  auto name = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  cmd->DeferFlags([file, name, output](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(file.get(), "file", "f", "", T("Specify a configuration file of cluster"));
    f.StringVarP(name.get(), "name", "n", "", T("Cluster name"));
    f.StringVarP(output.get(), "output", "o", "", T("Specify an output filename"));
  });
  cmd->RunE = [file, name, output](vipex::Command& c, const std::vector<std::string>&) {
    auto& out = c.OutOrStdout();
    if (file->empty() && name->empty()) {
      out << "Please specify cluster name with '-n' or config file with '-f'\n";
      throw errx::Errx(errx::ErrMissingParams);
    }
    config::Config cfg;
    if (!name->empty()) {
      cfg = metadata::GetClusterConfig(*name);
    } else {
      cfg = config::InitFromYaml(*file, true);
      // Copied out because cfg, which owns the name, may be replaced as a whole below.
      const std::string stored = cfg.Global->ClusterName;
      // A stored cluster takes precedence over the file: if the file names c1 and c1 is stored, a
      // warning is logged and the file's other settings are dropped. Only a file whose cluster is
      // not stored is validated and used.
      if (metadata::Exist(stored)) {
        logger::Warnf("cluster %s already exist, you can use '-n' to generate", stored);
        cfg = metadata::GetClusterConfig(stored);
      } else {
        cfg.Validate();
      }
    }
    genxml::CreateXML(c.Context(), &cfg, *output, out);
  };
  return cmd;
}

}  // namespace zuvak::commands
