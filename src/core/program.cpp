/*
 * Acts on the first command-line argument only: a version flag prints the version block, a help
 * flag or no argument prints the usage, and any other word is reported as unknown with status 1.
 */
#include "core/program.h"

#include <cstdio>
#include <string>

#include "base/format.h"
#include "core/consts.h"
#include "core/version.h"

namespace zuvak::program {

int Main(std::string_view name, int argc, char** argv) {
  version::SetProgramName(std::string(name));
  consts::InitEnvValues();
  std::string prog = version::IsDAVIDO() ? "davido" : "zuvak";
  // An empty first argument counts as none and gets the usage.
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "-v" || arg == "--version") {
    std::printf("%s\n", version::Current().String().c_str());
    return 0;
  }
  if (!arg.empty() && arg != "-h" && arg != "--help") {
    // No command is built yet: every other word is one this program does not know.
    std::printf("%s\n", base::Sprintf("unknown command %q for %q", arg, prog).c_str());
    return 1;
  }
  std::printf(
      "Usage:\n  %s [command]\n\nFlags:\n  -h, --help      help for %s\n"
      "  -v, --version   version for %s\n",
      prog.c_str(), prog.c_str(), prog.c_str());
  return 0;
}

}  // namespace zuvak::program
