// The shared entry of both programs until the command tree takes over.
#pragma once

#include <string_view>

namespace zuvak::program {

// `name` is the program name of the version block ("ZUVAK" or "DAVIDO").
int Main(std::string_view name, int argc, char** argv);

}  // namespace zuvak::program
