#include "ops/inspect.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/errors.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion_json.h"
#include "remote/platform/distro.h"
#include "topology/codec.h"

namespace zuvak::cluster {

namespace {

using Json = nlohmann::ordered_json;

// Adds the record's keys after those already set; a key set before keeps its value, as an outer
// field hides the embedded record's field of the same name.
void Embed(Json& j, const Json& record) {
  for (const auto& [key, value] : record.items()) {
    if (!j.contains(key)) j[key] = value;
  }
}

// Passwords and key passphrases, at any depth, as "***": the scrambled form is no secret kept from
// whoever reads the description.
void RedactSecrets(Json& j) {
  if (j.is_array()) {
    for (auto& item : j) RedactSecrets(item);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!config::IsSecretKey(it.key()) || !it->is_string()) {
      RedactSecrets(*it);
    } else if (!it->get<std::string>().empty()) {
      *it = "***";
    }
  }
}

Json InstanceJSON(const clusterinfo::Instance& inst) {
  Json j;
  j["cluster_name"] = inst.ClusterName;
  j["id"] = inst.ID;
  if (inst.DBServer) Embed(j, config::ToJSON(*inst.DBServer));
  return j;
}

Json CMInstanceJSON(const clusterinfo::CMInstance& inst) {
  Json j = Json::object();
  if (inst.CMServer) Embed(j, config::ToJSON(*inst.CMServer));
  if (!j.contains("cluster_name")) j["cluster_name"] = inst.ClusterName;
  return j;
}

// An empty list is written as null.
template <class T, class F>
Json List(const std::vector<std::shared_ptr<T>>& items, F each) {
  if (items.empty()) return nullptr;
  Json j = Json::array();
  for (const auto& item : items) j.push_back(each(*item));
  return j;
}

}  // namespace

std::string InspectResponse::JSON() const {
  Json j;
  j["version_config"] = VersionConfig ? Json(*VersionConfig) : Json(nullptr);
  j["distro"] = Distro ? platform::ToJSON(*Distro) : Json(nullptr);
  j["db_instances"] = List(Instances, InstanceJSON);
  j["cm_instances"] = List(CMInstances, CMInstanceJSON);
  j["comment"] = Comment;
  RedactSecrets(j["db_instances"]);
  RedactSecrets(j["cm_instances"]);
  try {
    return j.dump(4);
  } catch (const Json::exception&) {
    return "";
  }
}

InspectResponse Inspect(const base::Context& ctx, config::Config& cfg) {
  auto model = clusterinfo::NewClusterInfo(ctx, &cfg);
  InspectResponse r;
  r.VersionConfig = model->GetVersionCfg(ctx);
  const auto primary = model->GetPrimary();
  if (!primary) throw base::Error("failed to get distro info");
  r.Distro = primary->GetDistro(ctx);
  r.Instances = model->DBInsts();
  r.CMInstances = model->CMInsts();
  r.Comment = model->Comment;
  return r;
}

}  // namespace zuvak::cluster
