// The certificate script: run on a database host as the database user, it makes a private CA,
// server and client certificates and the database's encrypted key files in one directory.
#pragma once

#include <string>
#include <vector>

namespace zuvak::ca {

struct ScriptMaker {
  std::string Dir;       // directory on the host that receives every file
  std::string Password;  // pass phrase of the keys; the script carries it, so it is never logged
  int Days = 3650;       // validity of every certificate
  std::vector<std::string> OutputFiles;  // base names of the files the script leaves in Dir

  // The script text; appends the names of the key and certificate files to OutputFiles, so a
  // maker serves one script.
  std::string MakeScript();
};

// An empty password is replaced by a random 12-character one.
ScriptMaker NewScriptMaker(std::string dir, std::string password);

}  // namespace zuvak::ca
