/*
 * Renders a systemd unit from the embedded template and installs and enables it on one instance's
 * host. NewService loads the cluster model and fills ServiceTmpl; Enable then calls addUnit, which
 * writes the rendered text to a local temporary file and uploads it, before ServiceTmpl does the
 * enabling. Both steps read the same ServiceTmpl, so its fields must be set before Enable. A
 * failed step in addUnit is logged and rethrown, which stops Enable short of enabling.
 */
#include "ops/autostart.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/tmpl/template.h"
#include "core/util.h"

namespace zuvak::autostart {
namespace {

using i18n::T;

constexpr char kTemplatePath[] = "static/service.tmpl";

}  // namespace

std::unique_ptr<Service> NewService(const base::Context& ctx, config::Config* cfg) {
  auto s = std::make_unique<Service>();
  s->Cinfo = clusterinfo::NewClusterInfo(ctx, cfg, {clusterinfo::WithSkipBuildAuth(true)});
  s->ServiceTmpl = systemd::NewServiceTmpl(*s->Cinfo, nullptr);
  // The assignment above replaces the whole struct, so these names have to be set after it.
  s->ServiceTmpl.ServiceName = "vyxdb";
  s->ServiceTmpl.ClusterName = s->Cinfo->Global->ClusterName;
  s->ClusterName = s->Cinfo->Global->ClusterName;
  // Just the pointer is kept: the caller's config must outlive the service.
  s->Cfg = cfg;
  return s;
}

void Service::addUnit(const base::Context& ctx, clusterinfo::Instance& inst) {
  const auto lg = inst.L();
  lg->Info(T("generate service file..."));
  std::string_view text;
  try {
    text = embed::Read(kTemplatePath);
  } catch (const std::exception& e) {
    lg->Errorf(T("read service.tmpl error: %s"), e.what());
    throw;
  }
  tmpl::Template t("tmpl");
  try {
    t.Parse(text);
  } catch (const std::exception& e) {
    lg->Errorf(T("parse service.tmpl error: %s"), e.what());
    throw;
  }
  std::string dir;
  try {
    dir = file::TempDir();
  } catch (const std::exception& e) {
    lg->Errorf(T("create temp file error: %s"), e.what());
    throw;
  }
  const file::RemoveOnExit remove_dir(dir);
  const std::string name = ServiceTmpl.GetServiceName();
  const std::string local = base::path::Join(dir, name);
  try {
    // The text is rendered before WriteFile is entered, so a template that fails leaves no
    // half-written unit.
    file::WriteFile(local,
                    t.ExecuteToString(tmpl::Map{{"User", ServiceTmpl.User},
                                                {"Group", ServiceTmpl.Group},
                                                {"DataDir", ServiceTmpl.DataDir},
                                                {"DBEnvFile", ServiceTmpl.DBEnvFile}}),
                    0644);
  } catch (const std::exception& e) {
    lg->Errorf(T("template execute error: %s"), e.what());
    throw;
  }
  lg->Info(T("generate service file successfully"));
  lg->Info(T("upload file to host"));
  try {
    // systemd has to reread its unit files before the new one can be enabled. On a host without
    // systemctl the if takes no branch and still exits with 0.
    systemd::InstallUnitFile(
        ctx, inst, local, ServiceTmpl.GetUnitPath(),
        "if command -v systemctl >/dev/null 2>&1; then systemctl daemon-reload; fi");
  } catch (const std::exception& e) {
    lg->Errorf(T("upload file error: %s"), e.what());
    throw;
  }
  lg->Info(T("upload file successfully"));
}

void Service::Enable(const base::Context& ctx, clusterinfo::Instance& inst) {
  addUnit(ctx, inst);
  ServiceTmpl.Enable(ctx, inst);
}

}  // namespace zuvak::autostart
