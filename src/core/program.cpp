#include "core/program.h"

#include <cstdio>
#include <string>

#include "core/consts.h"
#include "core/version.h"

namespace zuvak::program {

int Main(std::string_view name, int argc, char** argv) {
  version::SetProgramName(std::string(name));
  consts::InitEnvValues();
  std::string prog = version::IsDAVIDO() ? "davido" : "zuvak";
  if (argc > 1) {
    std::string arg = argv[1];
    if (arg == "-v" || arg == "--version" || arg == "version") {
      std::printf("%s\n", version::Current().String().c_str());
      return 0;
    }
  }
  std::printf(
      "Usage:\n  %s [command]\n\nFlags:\n  -h, --help      help for %s\n"
      "  -v, --version   version for %s\n",
      prog.c_str(), prog.c_str(), prog.c_str());
  return 0;
}

}  // namespace zuvak::program
