#include "core/program.h"

#include <cstdio>
#include <string>

namespace zuvak::program {

int Main(std::string_view name, int argc, char** argv) {
  std::string prog = name == "DAVIDO" ? "davido" : "zuvak";
  if (argc > 1) {
    std::string arg = argv[1];
    if (arg == "-v" || arg == "--version" || arg == "version") {
      std::printf("%s Version:\tv1.4.5 release\n", std::string(name).c_str());
      return 0;
    }
  }
  std::printf("Usage:\n  %s [command]\n", prog.c_str());
  return 0;
}

}  // namespace zuvak::program
