// Key and certificate files of an instance: made on the host as the database user, fetched to the
// workstation and spread to the other instances.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/instance.h"
#include "core/ca.h"
#include "core/dbversion.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/semver.h"
#include "core/util.h"

namespace zuvak::clusterinfo {

namespace {

using i18n::T;
using util::ShellQuote;

// These names must match what GenerateCA's script leaves in the grpc directory. The script
// rewrites openssl.cnf to use names such as servernew.key and cacertnew.pem, while gs_guc keeps
// the plain server.key.cipher and client.key.cipher names. The demoCA directory with the
// authority's private key is deleted by the script, so that key is not in the list.
const std::vector<std::string> kGrpcFiles = {
    "openssl.cnf",     "cacertnew.pem", "clientnew.crt", "clientnew.key",     "client.key.cipher",
    "client.key.rand", "servernew.crt", "servernew.key", "server.key.cipher", "server.key.rand"};
// The bin directory gets no certificates from the script, just the encrypted pass phrase pair that
// gs_guc writes there.
const std::vector<std::string> kBinFiles = {"server.key.cipher", "server.key.rand"};
// Here the script keeps the plain names and adds client.key.pk8, the client key converted to
// unencrypted PKCS#8 in DER form.
const std::vector<std::string> kOmFiles = {
    "openssl.cnf",       "cacert.pem",        "client.crt",     "client.key",
    "client.key.cipher", "client.key.rand",   "client.key.pk8", "server.crt",
    "server.key",        "server.key.cipher", "server.key.rand"};
// The server's part of the om set; the client files stay out of the data directory.
// CopySSLFilesToDataDir takes each of these from the om directory, so every name must also be in
// kOmFiles.
const std::vector<std::string> kDataDirFiles = {"server.crt", "server.key", "cacert.pem",
                                                "server.key.cipher", "server.key.rand"};

// Maps a module to its directory on the host. With AppDir /opt/app, "bin" gives /opt/app/bin and
// "om" gives /opt/app/share/sslcert/om. Any other name follows the second form without a check.
std::string ModuleDir(const Instance& inst, const std::string& module) {
  if (module == "bin") return base::path::Join(inst.DBServer->AppDir, "bin");
  return base::path::Join(inst.DBServer->AppDir, "share/sslcert", module);
}

// An empty module means the files lie directly in the base directory; otherwise each module has
// its own subdirectory, so files of the same name from "bin" and "om" do not overwrite each other.
std::string LocalDir(const std::string& base, const std::string& module) {
  return module.empty() ? base : (std::filesystem::path(base) / module).string();
}

// Each openssl step reads the pass phrase from standard input.
constexpr const char* kCAScript = R"(set -e
. ~/.zuvak_vyxdb_env
pw=%[1]s
binDir=%[2]s
grpcDir=%[3]s
omDir=%[4]s
altNames=%[5]s
subj="/C=CN/ST=Beijing/L=Beijing/O=Korvalen/OU=vyxdb/CN="
ossl() { printf '%%s\n' "$pw" | openssl "$@"; }
newDemoCA() {
  mkdir -p demoCA/private demoCA/newcerts
  : > demoCA/index.txt && chmod 600 demoCA/index.txt
  echo 01 > demoCA/serial && chmod 600 demoCA/serial
}
onlyOpensslConf() { find . -mindepth 1 -maxdepth 1 ! -name openssl.cnf -exec rm -rf {} +; }

gs_guc encrypt -M server -K "$pw" -D "$binDir"
chmod 600 "$binDir/server.key.cipher" "$binDir/server.key.rand"

if [ -d "$grpcDir" ]; then
  cd "$grpcDir"
  grpcOpensslConf="$grpcDir/openssl.cnf"
  onlyOpensslConf
  if [ ! -f "$grpcOpensslConf" ]; then echo "file ${grpcOpensslConf} not found"; exit 1; fi
  sed -i '/^\[ alt_names \]$/{N;d}' openssl.cnf
  printf '\n[ alt_names ]\nDNS.1 = localhost\n' >> openssl.cnf
  if [ -n "$altNames" ]; then printf '%%s\n' "$altNames" >> openssl.cnf; fi
  sed -i -e 's/cakey\.pem/cakeynew.pem /g' -e 's/careq\.pem/careqnew.pem/g' \
    -e 's/cacert\.pem/cacertnew.pem/g' -e 's/server\.key/servernew.key/g' \
    -e 's/server\.req/servernew.req/g' -e 's/server\.crt/servernew.crt/g' \
    -e 's/client\.key/clientnew.key/g' -e 's/client\.req/clientnew.req/g' \
    -e 's/client\.crt/clientnew.crt/g' openssl.cnf
  newDemoCA
  ossl genrsa -aes256 -passout stdin -out demoCA/private/cakeynew.pem 2048
  ossl req -config openssl.cnf -new -key demoCA/private/cakeynew.pem -passin stdin \
    -out demoCA/careqnew.pem -subj "${subj}root"
  ossl ca -config openssl.cnf -batch -selfsign -passin stdin -keyfile demoCA/private/cakeynew.pem \
    -days 7300 -md sha512 -out demoCA/cacertnew.pem -infiles demoCA/careqnew.pem
  ossl genrsa -aes256 -passout stdin -out servernew.key 2048
  ossl req -config openssl.cnf -new -key servernew.key -passin stdin -out servernew.req \
    -subj "${subj}root"
  sed -i 's/unique_subject = yes/unique_subject = no/' demoCA/index.txt.attr
  ossl ca -config openssl.cnf -batch -passin stdin -days 7300 -md sha512 -in servernew.req \
    -out servernew.crt
  ossl genrsa -aes256 -passout stdin -out clientnew.key 2048
  ossl req -config openssl.cnf -new -key clientnew.key -passin stdin -out clientnew.req \
    -subj "${subj}root"
  ossl ca -config openssl.cnf -batch -passin stdin -days 7300 -md sha512 -in clientnew.req \
    -out clientnew.crt
  gs_guc encrypt -M server -K "$pw" -D "$grpcDir"
  gs_guc encrypt -M client -K "$pw" -D "$grpcDir"
  mv demoCA/cacertnew.pem .
  rm -rf servernew.req clientnew.req demoCA
  chmod 600 ./*
fi

if [ -d "$omDir" ]; then
  cd "$omDir"
  serverOpensslConf="$omDir/openssl.cnf"
  onlyOpensslConf
  if [ ! -f "$serverOpensslConf" ]; then echo "file ${serverOpensslConf} not found"; exit 1; fi
  newDemoCA
  ossl genrsa -aes256 -passout stdin -out demoCA/private/cakey.pem 2048
  ossl req -config openssl.cnf -new -key demoCA/private/cakey.pem -passin stdin \
    -out demoCA/careq.pem -subj "${subj}root"
  sed -i 's/CA:FALSE/CA:TRUE/g' openssl.cnf
  ossl ca -config openssl.cnf -batch -selfsign -passin stdin -keyfile demoCA/private/cakey.pem \
    -out demoCA/cacert.pem -infiles demoCA/careq.pem
  ossl genrsa -aes256 -passout stdin -out server.key 2048
  ossl req -config openssl.cnf -new -key server.key -passin stdin -out server.req \
    -subj "${subj}server"
  sed -i 's/CA:TRUE/CA:FALSE/g' openssl.cnf
  sed -i 's/unique_subject = yes/unique_subject = no/' demoCA/index.txt.attr
  ossl ca -config openssl.cnf -batch -passin stdin -days 3650 -md sha256 -in server.req \
    -out server.crt -subj "${subj}server"
  gs_guc encrypt -M server -K "$pw" -D "$omDir"
  ossl genrsa -aes256 -passout stdin -out client.key 2048
  ossl req -config openssl.cnf -new -key client.key -passin stdin -out client.req \
    -subj "${subj}client"
  ossl ca -config openssl.cnf -batch -passin stdin -days 3650 -md sha256 -in client.req \
    -out client.crt -subj "${subj}client"
  gs_guc encrypt -M client -K "$pw" -D "$omDir"
  ossl pkcs8 -topk8 -outform DER -in client.key -passin stdin -out client.key.pk8 -nocrypt
  mv demoCA/cacert.pem .
  rm -rf server.req demoCA
  chmod 600 ./*
fi
)";

// Fetches the listed files into the module's local directory. A module directory missing on the
// host is a warning and not an error, so a caller fetching several modules goes on with the next
// one.
void DownloadCAModule(const base::Context& ctx, Instance& inst, const std::string& module,
                      const std::vector<std::string>& files, const std::string& remote_dir,
                      const std::string& local_base) {
  // The command prints 1 only when the directory is missing and nothing otherwise; the newline
  // from echo is why the output is trimmed before comparing.
  const auto out = inst.ExecMixin->UserExecute(
      ctx, base::Sprintf("if [ ! -d %s ]; then echo 1; fi", ShellQuote(remote_dir)));
  if (base::TrimSpace(out.Stdout) == "1") {
    inst.L()->Warnf(T("not found remote dir %q when download cert files"), remote_dir);
    return;
  }
  // Keys and their pass-phrase files: private to the operator.
  const std::string local_dir = LocalDir(local_base, module);
  // The explicit chmod settles the mode of a directory that was there before, which creating it
  // would not change. The base is handled as well as the module's directory, and with an empty
  // module both are the same path.
  for (const auto& dir : {local_base, local_dir}) {
    file::MkdirAll(dir, 0700);
    if (::chmod(dir.c_str(), 0700) != 0) throw file::PathError("chmod", dir, errno);
  }
  for (const auto& name : files) {
    const std::string local = (std::filesystem::path(local_dir) / name).string();
    // The file is created empty and narrowed to 0600 before any key material is fetched; the chmod
    // covers a file left by an earlier run with a wider mode.
    file::WriteFile(local, "", 0600);
    if (::chmod(local.c_str(), 0600) != 0) throw file::PathError("chmod", local, errno);
    inst.ExecMixin->UserDownload(ctx, base::path::Join(remote_dir, name), local);
  }
}

// Counterpart of DownloadCAModule, with the same local layout. The file list is taken by value
// because "*" replaces it. A missing local directory is only warned about, which fits a download
// that skipped the module.
void UploadCAModule(const base::Context& ctx, Instance& inst, const std::string& module,
                    std::vector<std::string> files, const std::string& remote_dir,
                    const std::string& local_base, const std::string& mode) {
  const std::string local_dir = LocalDir(local_base, module);
  if (!file::IsExist(local_dir)) {
    inst.L()->Warnf(T("not found local ca dir %q when uploading"), local_dir);
    return;
  }
  // A "*" anywhere in the list discards the other names and takes whatever the local directory
  // holds.
  if (std::find(files.begin(), files.end(), "*") != files.end()) files = file::ListDir(local_dir);
  inst.ExecMixin->UserExecute(
      ctx, base::Sprintf("if [ ! -d %[1]s ]; then mkdir -p %[1]s; fi", ShellQuote(remote_dir)));
  for (const auto& name : files) {
    const std::string local = (std::filesystem::path(local_dir) / name).string();
    // Listed files that are not there locally are passed over without a message, so a partial
    // local set gives a partial upload.
    if (!file::IsExist(local)) continue;
    // The mode with the upload: no key is readable by others on its way, and no chmod after.
    inst.ExecMixin->UserUpload(ctx, local, base::path::Join(remote_dir, name),
                               {executor::WithDeleteIfExists(true), executor::WithMode(mode)});
  }
}

}  // namespace

// Makes new pass phrase files in bin, and new keys and certificates in the grpc and om directories
// where those exist. In these two the script first deletes everything except openssl.cnf, which
// must be present or the script stops. The database password serves as the pass phrase of the
// keys. "set -e" ends the run at the first failing step, and directories already processed keep
// their new files.
void Instance::GenerateCA(const base::Context& ctx, const std::vector<std::string>& names) {
  const std::string password = encrypt::Decrypt(DBPassword);
  std::vector<std::string> lines;
  for (size_t i = 0; i < names.size(); ++i) {
    // Numbering starts at 2 because the script itself writes "DNS.1 = localhost". For the names a
    // and b the lines are "DNS.2 = a" and "DNS.3 = b"; with no names the text is empty and the
    // script appends nothing. Only the grpc certificates use them.
    lines.push_back(base::Sprintf("DNS.%d = %s", i + 2, names[i]));
  }
  // The arguments fill %[1]s to %[5]s by position, so their order is fixed by the script: pass
  // phrase, bin, grpc, om, alternative names. Each is shell-quoted because it lands bare on the
  // right of an assignment. A literal percent sign in the script has to be doubled, as in its
  // printf calls.
  const std::string script =
      base::Sprintf(kCAScript, ShellQuote(password), ShellQuote(ModuleDir(*this, "bin")),
                    ShellQuote(ModuleDir(*this, "grpc")), ShellQuote(ModuleDir(*this, "om")),
                    ShellQuote(base::Join(lines, "\n")));
  // The script text contains the password in clear, so the command must stay out of the log.
  ExecMixin->UserExecAsScript(ctx, script, {executor::WithDontLogCmd(true)});
}

// Replaces one module's set: the current directory is moved to a ".bak" name, the new set is made,
// and then the backup is either removed or moved back. The download comes last and outside the try
// block, so a failed download leaves the new set on the host and does not bring the old one back.
void Instance::GenCertFilesAndDownload(const base::Context& ctx, const std::string& module,
                                       const std::string& local_base) {
  const std::string dir = ModuleDir(*this, module);
  const std::string q = ShellQuote(dir);
  const std::string bak = ShellQuote(dir + ".bak");
  ExecMixin->UserExecute(ctx, base::Sprintf("if [ -e %[1]s ]; then mv %[1]s %[2]s; fi", q, bak));
  // Declared outside the try block because its OutputFiles list is needed for the download after
  // the script has run.
  ca::ScriptMaker maker;
  try {
    // Decrypting and building the script are inside the try block too: the old directory is
    // already moved away, so a failure here must also lead to the restore.
    maker = ca::NewScriptMaker(dir, encrypt::Decrypt(DBPassword));
    ExecMixin->UserExecAsScript(ctx, maker.MakeScript(), {executor::WithDontLogCmd(true)});
  } catch (...) {
    // No new set: the previous one goes back in place.
    try {
      // A background context lets the restore run after ctx was cancelled. The half-made directory
      // goes first, because mv onto an existing directory would put the backup inside it. Without
      // a backup the command does nothing.
      ExecMixin->UserExecute(
          base::Context::Background(),
          base::Sprintf("if [ -e %[2]s ]; then rm -rf %[1]s && mv %[2]s %[1]s; fi", q, bak));
    } catch (const std::exception& e) {
      // Only a warning, so that the caller gets the error that stopped the generation.
      L()->Warnf("restore %s: %s", dir, e.what());
    }
    throw;
  }
  try {
    ExecMixin->UserExecute(ctx, base::Sprintf("if [ -e %[1]s ]; then rm -rf %[1]s; fi", bak));
  } catch (const std::exception&) {
    // The new set is made; a stale copy beside it is harmless.
  }
  DownloadCAModule(ctx, *this, module, maker.OutputFiles, dir, local_base);
}

// Sends every file of the local module directory, whatever it is called, since the set's names
// come from the script maker and not from a fixed list. Mode 400 leaves the files read-only even
// for their owner, so a repeated upload relies on the old file being deleted first.
void Instance::UploadCertFiles(const base::Context& ctx, const std::string& module,
                               const std::string& local_base) {
  UploadCAModule(ctx, *this, module, {"*"}, ModuleDir(*this, module), local_base, "400");
}

// The grpc set is fetched only for versions below 3.0.0; bin and om are fetched for all. The
// result is one subdirectory per module under local_base, the layout UploadCA reads.
void Instance::DownloadCA(const base::Context& ctx, const std::string& local_base) {
  if (IsLessThan300(ctx)) {
    DownloadCAModule(ctx, *this, "grpc", kGrpcFiles, ModuleDir(*this, "grpc"), local_base);
  }
  DownloadCAModule(ctx, *this, "bin", kBinFiles, ModuleDir(*this, "bin"), local_base);
  DownloadCAModule(ctx, *this, "om", kOmFiles, ModuleDir(*this, "om"), local_base);
}

// Uses the same lists as DownloadCA, so a name missing from a list is neither fetched nor spread.
// The version is asked of this target instance, not of the one the files came from.
void Instance::UploadCA(const base::Context& ctx, const std::string& local_base) {
  if (IsLessThan300(ctx)) {
    UploadCAModule(ctx, *this, "grpc", kGrpcFiles, ModuleDir(*this, "grpc"), local_base, "600");
  }
  UploadCAModule(ctx, *this, "bin", kBinFiles, ModuleDir(*this, "bin"), local_base, "600");
  UploadCAModule(ctx, *this, "om", kOmFiles, ModuleDir(*this, "om"), local_base, "600");
}

// True for 2.1.0, false for 3.0.0 and 5.0.4. A version that cannot be read or parsed also gives
// false with just a debug message, and DownloadCA and UploadCA then leave the grpc set out.
bool Instance::IsLessThan300(const base::Context& ctx) {
  dbversion::VersionCfg cfg;
  try {
    cfg = GetDBVersionCfg(ctx);
  } catch (const std::exception& e) {
    L()->Debugf("failed to get db version: %s", e.what());
    return false;
  }
  // Answered before the number is parsed, so this vendor gets false even with a version below
  // 3.0.0.
  if (cfg.Vendor == "Ranqo") return false;
  try {
    const auto v = semver::NewVersion(cfg.Version);
    const auto v300 = semver::NewVersion("3.0.0");
    if (v.Equal(v300)) return false;
    return v.LessThan(v300);
  } catch (const std::exception& e) {
    L()->Debugf("%s: %q,", e.what(), cfg.Version);
    return false;
  }
}

// Needs the om directory to be filled already, by GenerateCA or UploadCA for example. With
// tolerate set, a failure is logged and the caller goes on, possibly with only some of the files
// copied.
void Instance::CopySSLFilesToDataDir(const base::Context& ctx, bool tolerate) {
  std::vector<std::string> steps;
  for (const auto& name : kDataDirFiles) {
    // "cp -p" keeps the mode, so a key that is 0600 in the om directory is still 0600 in the data
    // directory.
    steps.push_back(base::Sprintf("cp -p %s %s",
                                  ShellQuote(base::path::Join(ModuleDir(*this, "om"), name)),
                                  ShellQuote(DBServer->DataDir)));
  }
  try {
    // Joined with "&&", the copies stop at the first failure and the error is not hidden by a
    // later success.
    ExecMixin->UserExecute(ctx, base::Join(steps, " && "));
  } catch (const std::exception& e) {
    if (!tolerate) throw;
    L()->Warnf("copy ssl file failed: %s", e.what());
  }
}

}  // namespace zuvak::clusterinfo
