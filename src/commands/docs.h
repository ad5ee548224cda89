// The docs command: Markdown reference pages of the command tree and of the topology file.
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

// `docs <output>`: hidden unless experimental; runs either way.
std::unique_ptr<vipex::Command> newDocsCmd(const std::string& group);
// The pages of `root` and its listed descendants into <out>/commands, and <out>/toc.md; English
// section headings when asked.
void GenCommandDocs(vipex::Command& root, const std::string& out, bool english);
// The front matter of a page titled `text`, dated now.
std::string Prepender(const std::string& text);

}  // namespace zuvak::commands
