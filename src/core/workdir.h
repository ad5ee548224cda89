// The working directory of the process, as an absolute path.
#pragma once

#include <string>

namespace zuvak::file {

// Throws PathError("getwd") when it cannot be learnt.
std::string Getwd();

}  // namespace zuvak::file
