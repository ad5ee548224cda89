/*
 * Builds the text of a bash script in memory; nothing here runs it or writes a file.
 * NewScriptMaker settles the directory and the pass phrase, and MakeScript then lays out the steps
 * in the order they depend on each other: the CA key, the CA certificate signed with it, a key,
 * request and signed certificate for server and client, the gs_guc step, and last the file modes.
 * One pass phrase serves all the keys and gs_guc.
 */
#include "core/ca.h"

#include <string_view>

#include "base/format.h"
#include "core/util.h"

namespace zuvak::ca {
namespace {

constexpr char kSubject[] = "/C=CN/ST=Beijing/L=Beijing/O=Korvalen/OU=vyxdb/CN=%s";

// openssl reads the pass phrase from its standard input, so it never stands among its arguments.
std::string opensslCmd(const std::string& password, const std::string& args) {
  // The fixed printf format lets a % or a backslash in the pass phrase through unchanged. Under
  // the script's "set -e" the pipeline counts as failed when openssl, its last command, fails.
  return "printf '%s\\n' " + util::ShellQuote(password) + " | openssl " + args + "\n";
}

}  // namespace

ScriptMaker NewScriptMaker(std::string dir, std::string password) {
  ScriptMaker maker;
  maker.Dir = std::move(dir);
  maker.Password = password.empty() ? util::RandomString(12, 3) : std::move(password);
  // No openssl step names these four files; MakeScript appends the names of those that one does.
  maker.OutputFiles = {"server.key.rand", "server.key.cipher", "client.key.rand",
                       "client.key.cipher"};
  return maker;
}

std::string ScriptMaker::MakeScript() {
  const std::string& pw = Password;
  auto path = [&](std::string_view name) {
    return util::ShellQuote(Dir + "/" + std::string(name));
  };
  const std::string dir = util::ShellQuote(Dir);

  std::string s =
      "#!/usr/bin/env bash\n"
      "set -e\n"
      "if [ -f ~/.zuvak_vyxdb_env ]; then\n"
      "    source ~/.zuvak_vyxdb_env\n"
      "fi\n"
      "export OPENSSL_CONF=\"$GAUSSHOME/share/sslcert/gsql/openssl.cnf\"\n";
  s += "mkdir -p " + dir + "\n";
  // The quoted 'EOF' keeps the shell from expanding anything in the text up to the closing EOF.
  s += "cat > " + path("v3_ca.ext") +
       " <<'EOF'\n"
       "[ v3_ca ]\n"
       "subjectKeyIdentifier=hash\n"
       "authorityKeyIdentifier=keyid:always,issuer:always\n"
       "basicConstraints = CA:true\n"
       "keyUsage = keyCertSign,cRLSign\n"
       "EOF\n";

  s += opensslCmd(
      pw, base::Sprintf("genrsa -aes256 -f4 -passout stdin -out %s 2048", path("cakey.pem")));
  s += opensslCmd(
      pw,
      base::Sprintf("req -new -x509 -passin stdin -key %s -days %d -out %s -subj '%s'",
                    path("cakey.pem"), Days, path("cacert.pem"), base::Sprintf(kSubject, "CA")));
  OutputFiles.push_back("cakey.pem");
  OutputFiles.push_back("cacert.pem");

  for (const std::string x : {"server", "client"}) {
    const std::string key = path(x + ".key"), csr = path(x + ".csr"), crt = path(x + ".crt");
    s += opensslCmd(pw, base::Sprintf("genrsa -aes256 -passout stdin -out %s 2048", key));
    s += opensslCmd(pw, base::Sprintf("req -new -key %s -passin stdin -out %s -subj '%s'", key, csr,
                                      base::Sprintf(kSubject, x)));
    s += opensslCmd(pw, base::Sprintf("x509 -req -days %d -in %s -CA %s -CAkey %s -passin stdin "
                                      "-CAcreateserial -out %s -extfile %s",
                                      Days, csr, path("cacert.pem"), path("cakey.pem"), crt,
                                      path("v3_ca.ext")));
    OutputFiles.push_back(x + ".key");
    OutputFiles.push_back(x + ".csr");
    OutputFiles.push_back(x + ".crt");
  }

  // gs_guc takes the password only as an argument.
  for (const char* mode : {"server", "client"}) {
    s += base::Sprintf("gs_guc encrypt -M %s -K %s -D %s\n", mode, util::ShellQuote(pw), dir);
  }
  s += "chmod 400 " + dir + "/*\n";
  return s;
}

}  // namespace zuvak::ca
