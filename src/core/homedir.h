// The home directory of the local user who runs the program.
#pragma once

#include <string>

namespace zuvak::homedir {

// $HOME when set, else the password database entry of the current user; throws when neither
// gives a directory.
std::string HomeDir();

}  // namespace zuvak::homedir
