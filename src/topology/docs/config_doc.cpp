// The documentation of every field of the topology file: one Doc per record type, entry i for
// field i of the type's field table, and the reference page that gathers them.
#include "topology/docs/config_doc.h"

#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "topology/config.h"
#include "topology/docs/encoder.h"
#include "topology/fields.h"

namespace zuvak::config {

namespace {

using encoder::Doc;

// A documented field; its line comment is the first line of the description.
Doc Field(std::string name, std::string type, std::string since, std::string description) {
  Doc d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.SupportedFrom = std::move(since);
  // For a one-line description find returns npos, and substr then takes the whole text. "SSH
  // 端口\n默认值：22" gives the line comment "SSH 端口". This has to come before the next line, which
  // moves the description away.
  d.Comments[encoder::kLine] = description.substr(0, description.find('\n'));
  d.Description = std::move(description);
  return d;
}

// A type's own record.
Doc Type(std::string name, std::string description, std::vector<encoder::Appearance> appears_in) {
  Doc d;
  d.Type = std::move(name);
  // The whole description serves as the line comment here, with no cut at a line break. It is
  // copied first because the next line moves it.
  d.Comments[encoder::kLine] = description;
  d.Description = std::move(description);
  d.AppearsIn = std::move(appears_in);
  return d;
}

// Holds the place of a field without documentation. Entries belong to fields by position, so
// leaving one out would shift the texts of the fields after it.
const Doc kUndocumented;

// A Markdown link to a page of the database's documentation site, which the build names.
std::string DBDocsLink(std::string_view text, std::string_view page) {
  // The pages passed in start with a slash, so the end of the base is trimmed to avoid a double
  // one.
  return base::Sprintf("[%s](%s%s)", text, base::TrimRight(ZUVAK_DB_DOCS_URL, "/"), page);
}

// Joined into the password descriptions. Two character pointers cannot be added, which is why
// those descriptions start with a std::string.
constexpr const char* kNoPlainText = "该字段不支持明文填写，需使用 zuvak encrypt 加密";

// Sets just the cluster name, the database password and two hosts, and is not tidied, so defaults
// do not appear as if the operator had to write them. Config cannot be copied, so the example is
// held by a shared pointer.
std::shared_ptr<Config> SimpleExample() {
  auto c = std::make_shared<Config>();
  c->Global = std::make_shared<Global>();
  c->Global->ClusterName = "cluster_simple";
  c->Global->DBPassword = kExampleDBPassword;
  for (const char* host : {"10.1.1.100", "10.1.1.101"}) {
    auto s = std::make_shared<DBServer>();
    s->Host = host;
    c->DBServers.push_back(std::move(s));
  }
  return c;
}

std::shared_ptr<Config> ComplexExample() {
  using namespace std::chrono_literals;
  auto c = std::make_shared<Config>();
  auto g = std::make_shared<Global>();
  g->ClusterName = "cluster_complex";
  g->User = "omm";
  g->Group = "omm";
  g->DBPassword = kExampleDBPassword;
  g->BaseDir = "/opt/vyxdb";
  g->CMOption = std::make_shared<CMOption>();
  g->CMOption->Dir = "/opt/vyxdb/cm";
  g->CMOption->CmServerPort = 15300;
  c->Global = g;
  struct Server {
    const char* host;
    const char* role;
    const char* upstream;
    const char* ha_ip;
    const char* az;
    int64_t priority;
  };
  const Server servers[] = {
      {"10.1.1.100", "primary", "", "10.1.1.200", "BJ", 1},
      {"10.1.1.101", "standby", "", "10.1.1.201", "BJ", 1},
      {"10.1.1.102", "cascade_standby", "10.1.1.101", "10.1.1.202", "SH", 2},
  };
  for (const Server& sv : servers) {
    auto s = std::make_shared<DBServer>();
    s->Host = sv.host;
    s->DBPort = 27000;
    s->HAIPs = {sv.ha_ip};
    // The database port plus one, 27000 + 1, as the ha_port text further down states.
    s->HAPort = 27001;
    s->Role = sv.role;
    s->UpstreamHost = sv.upstream;
    s->AzName = sv.az;
    s->AzPriority = sv.priority;
    c->DBServers.push_back(std::move(s));
  }
  // Each call makes a new record, so the two servers do not share one login. The flag picks the
  // password or the key file, which lets the example show both methods.
  auto ssh = [](bool with_password) {
    auto o = std::make_shared<SSHOption>();
    o->User = "root";
    o->Port = 22;
    if (with_password) {
      o->Password = kExampleSSHPassword;
    } else {
      o->KeyFile = std::string(kDefaultKeyFile);
    }
    o->ConnTimeout = 5min;
    o->ExecTimeout = 5min;
    return o;
  };
  // The indexes follow the rows of the servers table; the third server gets no login of its own.
  c->DBServers[0]->SSHOption = ssh(true);
  c->DBServers[1]->SSHOption = ssh(false);
  for (const char* host : {"10.1.1.100", "10.1.1.101"}) {
    auto s = std::make_shared<CMServer>();
    s->Host = host;
    c->CMServers.push_back(std::move(s));
  }
  // Differs from the 15300 set in cm_option, which shows a port set on one CM server. The first CM
  // server leaves its port unset and, by the field's text, uses the global one.
  c->CMServers[1]->Port = 25300;
  return c;
}

// A raw string, so line breaks and backticks stay as written; it must not contain a closing
// parenthesis followed by a double quote, which would end it. The four sensitive fields it lists
// have the same keys as IsSecretKey in codec.cpp, so a new secret field concerns both places.
const char* const kIntroduction = R"(Package v1

本文介绍安装数据库集群所需的全部配置参数。

安装集群需要一个描述集群拓扑的配置文件，ZUVAK 的大部分子命令都会用到它。

可以通过交互的方式创建该文件，根据提示依次回答问题后，会在当前目录下生成 config.yaml：

```shell
zuvak template create
```

也可以不经提问直接生成一份默认配置文件，再按实际环境修改其中的值：

```shell
zuvak template > config.yaml
```

手工编辑配置文件时，敏感字段（系统用户密码 `user_password`、数据库密码 `db_password`、SSH 密码 `ssh_option.password`、密钥口令 `ssh_option.passphrase`）请先用下面的命令加密，再填写加密后的文本：

```shell
zuvak encrypt PASSWORD
```
)";

}  // namespace

// The lambda builds the record on the first call, and the static keeps it until the program ends,
// so the reference and the addresses GetConfigDoc takes stay valid. C++ makes this first
// initialisation thread-safe. The other Doc functions keep their records the same way.
// encoder::Doc is written in full because, inside a member, plain Doc names the member function.
const encoder::Doc& Config::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d = Type("Config", "Config 数据库集群拓扑配置信息", {});
    d.AddExample("简单配置示例", encoder::Value(SimpleExample()));
    d.AddExample("复杂配置示例", encoder::Value(ComplexExample()));
    // Six entries for the six public fields of Config, in the same order. A field added there
    // needs an entry at the same position here, kUndocumented if it is not to be explained.
    d.Fields = {
        Field(
            "global", "Global", "v0.1",
            "集群级别的全局配置\n其中 db_port、ssh_option 为可复用字段：实例上设置了自己的值时使用"
            "实例的值，否则继承全局配置的值"),
        Field("db_servers", "[]DBServer", "v0.1", "数据库实例服务器列表，每一项描述一个数据库实例"),
        Field("cm_servers", "[]CMServer", "v0.5", "运行 CM 服务的机器列表"),
        kUndocumented,  // create_time
        kUndocumented,  // update_time
        kUndocumented,  // comment
    };
    return d;
  }();
  return doc;
}

const encoder::Doc& Global::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d = Type("Global", "Global 定义配置文件中全局参数", {{"Config", "global"}});
    // Built ahead of the list, because its example has to be attached before d.Fields takes a
    // copy.
    encoder::Doc initdb =
        Field("gs_initdb_opts", "[]string", "v0.3",
              "数据库初始化工具 gs_initdb 的额外参数\n未指定 locale 相关参数时，会自动添加 "
              "--no-locale\n参数说明请参考 " +
                  DBDocsLink("gs_initdb 文档", "/tools/gs_initdb.html"));
    initdb.AddExample("gs_initdb_opts 填写示例",
                      encoder::Value(std::vector<std::string>{"--locale=LOCALE", "-E=UTF-8"}));
    // The defaults in these texts are typed by hand: omm, 26000 and /opt/vyxdb repeat
    // kDefaultUser, kDefaultDBPort and kDefaultBaseDir of config.h. Changing a constant does not
    // change the page.
    d.Fields = {
        Field("cluster_name", "string", "v0.1", "集群名称\n同一台管理机上管理的集群名称不能重复"),
        Field("user", "string", "v0.1",
              "运行数据库的操作系统用户\n同一台服务器上的主备实例需使用不同的用户\n默认值："
              "omm"),
        Field("group", "string", "v0.1", "运行数据库的操作系统用户组\n默认值：与用户名相同"),
        Field("user_password", "string", "v0.1",
              std::string("操作系统用户的密码\n") + kNoPlainText + "\n默认值：空"),
        Field(
            "db_password", "string", "v0.1",
            std::string("数据库密码\n") + kNoPlainText + "\n未填写时，安装过程中会交互式提示输入"),
        Field("db_port", "int", "v0.1",
              "数据库监听端口\n同一台服务器上的主备实例需使用不同的端口\n默认值：26000"),
        Field("base_dir", "string", "v0.1",
              "安装基础目录，最好是 SSH 用户有写权限的路径\n非 root 用户安装时无法创建默认目录 "
              "/opt/vyxdb\napp、data、log、tool 四个目录默认都是该目录的子目录，建议只设置本字段\n"
              "同一台服务器上的实例需使用不同的基础目录\n默认值：/opt/vyxdb"),
        Field("app_dir", "string", "v0.1", "数据库程序目录\n默认值：${base_dir}/app"),
        Field("data_dir", "string", "v0.1", "数据库数据目录\n默认值：${base_dir}/data"),
        Field("log_dir", "string", "v0.1", "数据库日志目录\n默认值：${base_dir}/log"),
        Field("tool_dir", "string", "v0.1", "数据库工具目录\n默认值：${base_dir}/tool"),
        Field("tmp_dir", "string", "v0.1",
              "临时目录\n默认值：设置了 base_dir 时为 ${base_dir}/tmp，否则为 /tmp"),
        Field("core_file_dir", "string", "v0.1",
              "[v0.7及后面版本废弃] core 文件目录，已不再生效\n请以超级用户设置 "
              "kernel.core_pattern"),
        Field("ssh_option", "SSHOption", "v0.1",
              "SSH 登录认证信息\n未设置时命令在本机执行\n实例级别的登录用户必须是 root 或者具有 "
              "sudo 权限"),
        initdb,
        kUndocumented,  // enable_cm
        Field("cm_option", "CMOption", "v0.4",
              "VyxDB 的 CM 高可用组件配置\n仅在使用 CM 时需要，数据库 3.0 及以上版本生效"),
        kUndocumented,  // enable_dss
        Field("dss_option", "DSSOption", "v1.1.0",
              "资源池化（共享存储）安装的配置\n非资源池化安装时无需设置"),
        Field("env_map", "map[string]string", "v1.2.0",
              "额外的环境变量\n全局设置对所有实例生效，实例上同名变量的值优先"),
        kUndocumented,  // kerberos_server
    };
    return d;
  }();
  return doc;
}

const encoder::Doc& DSSOption::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d = Type("DSSOption", "", {{"Global", "dss_option"}});
    encoder::Doc vg_map = Field("inst_vg_map", "map[string]string", "v1.1.0",
                                "每个实例的私有卷\n需列出所有实例，格式为 IP: 卷路径");
    vg_map.AddExample("inst_vg_map example",
                      encoder::Value(StringMap{{"1.0.0.2", "/dev/sdc"}, {"1.0.0.1", "/dev/sdb"}}));
    // vg_map stands tenth, where InstVGMap stands in DSSOption. The value RDMA in the text of
    // inter_connect_type has to keep its capitals, since IsUseRDMAProtocol compares the exact
    // text.
    d.Fields = {
        Field("dir", "string", "v1.1.0", "DSS 安装目录\n默认值：$base_dir/dss"),
        Field("dss_port", "int", "v1.1.0", "DSS 服务端口\n默认值：26010"),
        Field("dms_port", "int", "v1.1.0", "DMS 服务端口\n默认值：26020"),
        Field(
            "shm_key", "int", "v1.1.0",
            "共享内存键值\n取值范围 1 到 64，默认值：1\n同一台机器上的不同 DSS 集群需使用不同的值"),
        Field("log_level", "int", "v1.1.0", "DSS 日志级别\n取值范围 1 到 4087，默认值：519"),
        Field("data_vg_name", "string", "v1.1.0", "数据卷组名称\n默认值：data"),
        Field("data_vg_path", "string", "v1.1.0", "共享数据卷的设备路径"),
        Field("cm_voting_vg_path", "string", "v1.1.0", "CM 投票盘的设备路径"),
        Field("cm_share_vg_path", "string", "v1.1.0", "CM 共享盘的设备路径"),
        vg_map,
        Field("enable_ssl", "bool", "v1.1.0", "是否启用 SSL\n可选 on 或 off，默认值：off"),
        Field("inter_connect_type", "string", "v1.1.0",
              "实例间互联方式\n可选 TCP 或 RDMA，默认值：TCP"),
        Field("ss_guc_config", "map[string]string", "v1.1.0",
              "资源池化相关的数据库参数\n参数说明请参考 " +
                  DBDocsLink("数据库参数文档", "/reference/guc.html")),
    };
    return d;
  }();
  return doc;
}

const encoder::Doc& CMOption::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d = Type("CMOption", "", {{"Global", "cm_option"}});
    encoder::Doc server_conf = Field("cm_server_conf", "map[string]string", "v0.4",
                                     "写入 cm_server.conf 的参数\n不做校验，原样写入");
    server_conf.AddExample("cm server conf", encoder::Value(StringMap{{"key", "value"}}));
    encoder::Doc agent_conf = Field("cm_agent_conf", "map[string]string", "v0.4",
                                    "写入 cm_agent.conf 的参数\n不做校验，原样写入");
    agent_conf.AddExample("cm agent conf", encoder::Value(StringMap{{"key", "value"}}));
    // The placeholder for cm_server_level keeps the three entries after it in place: without it,
    // the text of db_service_vip would land on cm_server_level. The port 15300 repeats
    // kDefaultCMServerPort.
    d.Fields = {
        Field("dir", "string", "v0.4", "CM 安装目录\n默认值：$base_dir/cm"),
        Field("cm_server_port", "int", "v0.4", "CM Server 监听端口\n默认值：15300"),
        kUndocumented,  // cm_server_level
        Field("db_service_vip", "string", "v0.4", "数据库服务的虚拟 IP"),
        server_conf,
        agent_conf,
    };
    return d;
  }();
  return doc;
}

const encoder::Doc& CMServer::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d = Type("CMServer", "CMServer CM服务配置信息", {{"Config", "cm_servers"}});
    // The first entry belongs to the ServerFlag base, which takes a position ahead of the members
    // of CMServer itself. That makes host the eighth entry although Host is the seventh member of
    // the struct.
    d.Fields = {
        kUndocumented,  // the scale-out mark
        kUndocumented,  // id
        kUndocumented,  // node_id
        kUndocumented,  // user
        kUndocumented,  // group
        kUndocumented,  // user_password
        kUndocumented,  // host_name
        Field("host", "string", "v0.5", "CM 服务器的 IP 地址\n仅支持 IPv4"),
        Field("ha_ips", "[]string", "v1.1.0",
              "CM 服务的高可用通信地址\n为空时使用同一主机上数据库实例的 ha_ips；否则为所填列表"
              "加上 host，并去除重复"),
        Field("port", "int", "v0.5", "CM 服务监听端口\n默认值：global.cm_option.cm_server_port"),
        kUndocumented,  // role
        kUndocumented,  // cm_option
        Field("ssh_option", "SSHOption", "v0.5",
              "SSH 登录认证信息\n未设置时使用 global.ssh_option；都未设置时命令在本机执行\n"
              "登录用户必须是 root 或者具有 sudo 权限"),
    };
    return d;
  }();
  return doc;
}

// Needs no lambda, as nothing is added to the type's own record: the mark is never written to a
// file, so no field is listed.
const encoder::Doc& ServerFlag::Doc() {
  static const encoder::Doc doc = Type("serverFlag", "", {});
  return doc;
}

const encoder::Doc& DBServer::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d =
        Type("DBServer", "DBServer 集群内的数据库实例服务器配置信息", {{"Config", "db_servers"}});
    encoder::Doc role = Field("role", "string", "v0.1",
                              "实例角色\n未设置时由工具自动选择主实例，其余实例作为备实例");
    // The same texts as kRolePrimary, kRoleStandby and kRoleCascadeStandby in config.h; a role
    // added there has to be added here by hand.
    role.Values = {"primary", "standby", "cascade_standby"};
    encoder::Doc db_conf = Field("db_conf", "map[string]string", "v0.1",
                                 "数据库参数\n在数据库启动前写入 postgresql.conf");
    db_conf.AddExample("db config example", encoder::Value(StringMap{{"key", "value"}}));
    // The scale-out mark comes first here too, so the 26 members of DBServer fill entries 2 to 27.
    // The six directories are fields of each server but carry no text here; the global section
    // explains its own.
    d.Fields = {
        kUndocumented,  // the scale-out mark
        kUndocumented,  // inst_id
        kUndocumented,  // dss_id
        kUndocumented,  // node_id
        kUndocumented,  // host_name
        Field("dn_name", "string", "v1.0",
              "实例名称，集群内唯一\n会写入 application_name 参数\n默认值：dn_ 加实例编号"),
        Field("host", "string", "v0.1", "服务器的 IP 地址\n仅支持 IPv4"),
        Field("user", "string", "v0.5",
              "运行该实例的操作系统用户\n同一台服务器上的主备实例需使用不同的用户\n默认值：同 "
              "global.user"),
        Field("group", "string", "v0.5", "运行该实例的操作系统用户组\n默认值：同 global.group"),
        Field("user_password", "string", "v0.5",
              std::string("该实例操作系统用户的密码\n") + kNoPlainText),
        Field("db_port", "int", "v0.1", "该实例的数据库端口\n为空时使用 global.db_port"),
        kUndocumented,  // base_dir
        kUndocumented,  // app_dir
        kUndocumented,  // data_dir
        kUndocumented,  // log_dir
        kUndocumented,  // tool_dir
        kUndocumented,  // tmp_dir
        Field("ha_ips", "[]string", "v0.1", "主备复制使用的地址\n默认值：实例的监听地址"),
        Field("ha_port", "int", "v0.1", "主备复制端口\n固定为数据库端口加 1，无需设置"),
        role,
        Field("upstream_host", "string", "v0.1", "级联备实例所跟随的备实例的 IP 地址"),
        Field("az_name", "string", "v0.1", "实例所在的可用区名称\n默认值：AZ1"),
        Field("az_priority", "int", "v0.1", "可用区优先级\n数值越小越优先，最小为 1\n默认值：1"),
        Field("xlog_dir", "string", "v0.1", "预写日志（xlog）目录\n默认为空，不能位于数据目录之内"),
        db_conf,
        Field("env_map", "map[string]string", "v1.2.0",
              "该实例额外的环境变量\n与 global.env_map 中同名的变量以实例的值为准"),
        Field("ssh_option", "SSHOption", "v0.1",
              "SSH 登录认证信息\n未设置时使用 global.ssh_option；都未设置时命令在本机执行\n"
              "登录用户必须是 root 或者具有 sudo 权限"),
    };
    return d;
  }();
  return doc;
}

const encoder::Doc& SSHOption::Doc() {
  static const encoder::Doc doc = [] {
    // The last of the four places is the type itself, since a proxy is again an SSHOption.
    encoder::Doc d =
        Type("SSHOption", "SSHOption SSH 登录认证信息，支持密码和密钥两种方式，二者需至少设置一种",
             {{"Global", "ssh_option"},
              {"CMServer", "ssh_option"},
              {"DBServer", "ssh_option"},
              {"SSHOption", "proxy"}});
    // Written as a YAML tree rather than an SSHOption record, so the example holds just these four
    // keys in this order, whatever fields the record has.
    yaml::Node example = yaml::Node::Mapping();
    example.Add("host", yaml::Node::Text("10.1.1.100"));
    example.Add("port", yaml::Node::Raw("22"));
    example.Add("user", yaml::Node::Text("root"));
    example.Add("key_file", yaml::Node::Text(std::string(kDefaultKeyFile)));
    d.AddExample("", encoder::Value(std::move(example)));
    encoder::Doc password =
        Field("password", "string", "v0.1", std::string("SSH 登录密码\n") + kNoPlainText);
    password.AddExample("ssh 密码示例", encoder::Value(std::string(kExampleSSHPassword)));
    encoder::Doc key_file = Field("key_file", "string", "v0.1", "SSH 登录使用的私钥文件\n默认为空");
    key_file.AddExample("ssh密钥示例", encoder::Value(std::string(kDefaultKeyFile)));
    // The default port 22 repeats kDefaultSSHPort, which SSHOption::Tidy puts in place of 0.
    d.Fields = {
        Field("host", "string", "v0.1",
              "目标 IP 地址\n跳板机必须填写；数据库主机上可以为空，此时使用所在服务器的 IP"),
        Field("port", "int", "v0.1", "SSH 端口\n默认值：22"),
        kUndocumented,  // nic_name
        Field("user", "string", "v0.1", "SSH 登录用户\n默认值：root"),
        password,
        key_file,
        Field("passphrase", "string", "v0.1", std::string("私钥的口令\n") + kNoPlainText),
        Field("conn_timeout", "Duration", "v0.1", "SSH 连接超时时间\n单位支持 m 和 s\n默认值：1m"),
        Field("exec_timeout", "Duration", "v0.1",
              "单条命令的执行超时时间\n单位支持 m 和 s\n默认值：10m"),
        Field("proxy", "SSHOption", "v0.1", "跳板机\n目标机器无法直接访问时，经由该机器登录"),
    };
    return d;
  }();
  return doc;
}

encoder::FileDoc GetConfigDoc() {
  encoder::FileDoc page;
  page.Name = "Config";
  page.Description = kIntroduction;
  // The page holds pointers to the static records, not copies, so it can be used after this call
  // returns. A new record type with a Doc function has to be added to this list to be part of the
  // page.
  page.Structs = {&Config::Doc(),   &Global::Doc(),     &DSSOption::Doc(), &CMOption::Doc(),
                  &CMServer::Doc(), &ServerFlag::Doc(), &DBServer::Doc(),  &SSHOption::Doc()};
  return page;
}

}  // namespace zuvak::config
