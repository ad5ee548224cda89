// The field tables of the topology records: every key in field order with its options. The YAML
// and JSON codecs (record.h) and the field documentation read these. Included by sources only.
#pragma once

#include <type_traits>

#include "topology/config.h"
#include "topology/record.h"

namespace zuvak::config {

// Dropping const lets one field list serve both directions: encoders pass a const record, decoders
// a mutable one.
template <class S, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<S>, T>;

// The hidden scale-out mark holds the first position of the servers' field documentation.
inline int HiddenFieldsBefore(const DBServer*) { return 1; }
// The overload is picked by the pointer's type alone; the pointer is never read, so a null one
// works.
inline int HiddenFieldsBefore(const CMServer*) { return 1; }

using record::kAlways;
using record::kJsonAlways;
using record::kYamlAlways;

// The order of the calls is the order in which the encoders add the keys. A member without a line
// here is neither written nor read by the codecs, so a new member needs its line. A plain key, as
// used throughout this list, drops the field from both formats when it is empty.
template <class S, class V>
requires RecordOf<S, SSHOption>
void VisitFields(S& s, V& v) {
  v("host", s.Host);
  v("port", s.Port);
  v("nic_name", s.NicName);
  v("user", s.User);
  v("password", s.Password);
  v("key_file", s.KeyFile);
  v("passphrase", s.Passphrase);
  v("conn_timeout", s.ConnTimeout);
  v("exec_timeout", s.ExecTimeout);
  v("proxy", s.Proxy);
}

template <class S, class V>
requires RecordOf<S, KerberosServer>
void VisitFields(S& s, V& v) {
  v("host", s.Host);
  v("port", s.Port);
}

template <class S, class V>
requires RecordOf<S, CMOption>
void VisitFields(S& s, V& v) {
  // An empty value still appears in YAML under this flag but is left out of JSON.
  v({"dir", kYamlAlways}, s.Dir);
  v("cm_server_port", s.CmServerPort);
  v("cm_server_level", s.CmServerLevel);
  v({"db_service_vip", kYamlAlways}, s.DBServiceVIP);
  v("cm_server_conf", s.CmServerConf);
  v("cm_agent_conf", s.CmAgentConf);
}

template <class S, class V>
requires RecordOf<S, DSSOption>
void VisitFields(S& s, V& v) {
  v("dir", s.Dir);
  v("dss_port", s.DSSPort);
  v("dms_port", s.DMSPort);
  v("shm_key", s.ShmKey);
  v("log_level", s.LogLevel);
  v("data_vg_name", s.DataVGName);
  // The three shared volume paths below stay in the YAML even when empty, while the other keys of
  // this record disappear.
  v({"data_vg_path", kYamlAlways}, s.DataVGPath);
  v({"cm_voting_vg_path", kYamlAlways}, s.CMVotingVGPath);
  v({"cm_share_vg_path", kYamlAlways}, s.CMShareVGPath);
  v("inst_vg_map", s.InstVGMap);
  v("enable_ssl", s.EnableSSL);
  v("inter_connect_type", s.InterConnectType);
  v("ss_guc_config", s.SSGucConfig);
}

template <class S, class V>
requires RecordOf<S, Global>
void VisitFields(S& s, V& v) {
  // The name is written in both formats even when empty; stored topologies are checked against it
  // when they are loaded.
  v({"cluster_name", kAlways}, s.ClusterName);
  v("user", s.User);
  v("group", s.Group);
  v("user_password", s.UserPassword);
  v("db_password", s.DBPassword);
  v("db_port", s.DBPort);
  v("base_dir", s.BaseDir);
  v("app_dir", s.AppDir);
  v("data_dir", s.DataDir);
  v("log_dir", s.LogDir);
  v("tool_dir", s.ToolDir);
  v("tmp_dir", s.TmpDir);
  v("core_file_dir", s.CoreFileDir);
  v("ssh_option", s.SSHOption);
  v("gs_initdb_opts", s.GsInitdbOpts);
  // False is written to JSON but left out of YAML, where a missing key leaves the member untouched
  // on reading. The third argument is the JSON key, so YAML uses "enable_cm" and JSON "EnableCM".
  // The same holds for enable_dss below.
  v({"enable_cm", kJsonAlways, "EnableCM"}, s.EnableCM);
  v("cm_option", s.CMOption);
  v({"enable_dss", kJsonAlways, "EnableDSS"}, s.EnableDSS);
  v("dss_option", s.DSSOption);
  v("env_map", s.EnvMap);
  v("kerberos_server", s.KerberosServer);
}

template <class S, class V>
requires RecordOf<S, DBServer>
void VisitFields(S& s, V& v) {
  // The key for ID is "inst_id" here but "id" in the CMServer list; stored files depend on both
  // spellings.
  v("inst_id", s.ID);
  v("dss_id", s.DssID);
  v("node_id", s.NodeID);
  v("host_name", s.HostName);
  v("dn_name", s.DnName);
  v({"host", kAlways}, s.Host);
  v("user", s.User);
  v("group", s.Group);
  v("user_password", s.UserPassword);
  v("db_port", s.DBPort);
  v("base_dir", s.BaseDir);
  v("app_dir", s.AppDir);
  v("data_dir", s.DataDir);
  v("log_dir", s.LogDir);
  v("tool_dir", s.ToolDir);
  v("tmp_dir", s.TmpDir);
  v("ha_ips", s.HAIPs);
  v("ha_port", s.HAPort);
  v("role", s.Role);
  v("upstream_host", s.UpstreamHost);
  v("az_name", s.AzName);
  v("az_priority", s.AzPriority);
  // The flags are 0, the default, and are spelled out only to reach the third argument: YAML uses
  // "xlog_dir", JSON "x_log_dir".
  v({"xlog_dir", 0, "x_log_dir"}, s.XLogDir);
  v("db_conf", s.DBConf);
  v("env_map", s.EnvMap);
  v("ssh_option", s.SSHOption);
}

template <class S, class V>
requires RecordOf<S, CMServer>
void VisitFields(S& s, V& v) {
  v("id", s.ID);
  v("node_id", s.NodeID);
  v("user", s.User);
  v("group", s.Group);
  v("user_password", s.UserPassword);
  v("host_name", s.HostName);
  v({"host", kAlways}, s.Host);
  v("ha_ips", s.HAIPs);
  // Unlike the database servers, whose only unconditional key is the host, these also write port
  // and role when they are empty.
  v({"port", kAlways}, s.Port);
  v({"role", kAlways}, s.Role);
  v("cm_option", s.CMOption);
  v("ssh_option", s.SSHOption);
}

// The root of the document. The three sections are written even when empty; the times and the
// comment appear only when set.
template <class S, class V>
requires RecordOf<S, Config>
void VisitFields(S& s, V& v) {
  v({"global", kAlways}, s.Global);
  v({"db_servers", kAlways}, s.DBServers);
  v({"cm_servers", kAlways}, s.CMServers);
  v("create_time", s.CreateTime);
  v("update_time", s.UpdateTime);
  v("comment", s.Comment);
}

}  // namespace zuvak::config
