# Sourced by the scale-in and scale-out scripts after hosts_lib.sh, with name, user, port and base
# set: the three test hosts, a spare address for host2, and checks of what a run changed.
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
spare="${h2%.*}.$(( ${h2##*.} + 100 ))"
data="$base/data"
topo() { cat "$ZUVAK_HOME/data/$1/topology.yml"; }

# What a refused run must leave alone, per host: the user, the server's pid, the files the
# scale-in and refresh rewrite, the crontab; and the stored layout.
host_state() {
  local h
  for h in $hosts; do
    echo "[$h]"
    on "$h" "id -u $user 2>&1; head -1 $data/postmaster.pid 2>&1;
      md5sum $data/postgresql.conf $data/standin.conf $data/pg_hba.conf $base/app/bin/cluster_static_config 2>&1;
      crontab -l -u $user 2>&1; ls $base 2>&1"
  done
  stored_roles "$name"
}
refused() { refused_unchanged host_state "$@"; }  # label want args...
hba_lines() {  # host address: the rules of pg_hba.conf naming the address as a whole one
  on "$1" "grep -E '(^|[^0-9.])${2//./\\.}([^0-9]|\$)' $data/pg_hba.conf" | grep -v '^#'
}
guc() {  # host parameter: its value as the server takes it, unquoted
  as "$user" "$1" "gs_guc check -D \$PGDATA -c $2" | sed -n "s/^$2=//p"
}
status_normal() {  # cluster
  run cluster -n "$1" status
  [ "$rc" -eq 0 ] && grep -q 'cluster_state.*Normal' <<<"$out" || fail "$1 status: rc=$rc $out $err"
}
# The ssh_option of a node on host3, reached through host1.
jump3="    ssh_option:
      user: $ZT_SUDO_NOPASS_USER
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: $ZT_SUDO_NOPASS_USER
        key_file: $ZT_KEY"
static_nodes() {  # host: the addresses of the nodes of its cluster_static_config, as the stand-in reads it
  as "$user" "$1" "python3 -B -c 'import sys; sys.path.insert(0, \"$base/app/lib\"); from standin import cmconf
print(\" \".join(sorted(n[\"addrs\"][0] for n in cmconf.read(\"$base/app/bin/cluster_static_config\")[\"nodes\"])))'"
}
forgets() {  # removed-address remaining-hosts...: no access rule, replication setting or static
  # configuration of a remaining host names the removed address
  local gone=$1 h i v want
  shift
  want="$(for h in "$@"; do v="ZT_${h^^}_ADDR"; echo "${!v}"; done | sort | tr '\n' ' ' | sed 's/ $//')"
  for h in "$@"; do
    [ -z "$(hba_lines "$h" "$gone")" ] || fail "$h pg_hba.conf keeps $gone: $(hba_lines "$h" "$gone")"
    for i in 1 2 3 4 5 6 7 8; do
      [[ "$(guc "$h" replconninfo$i)" != *"$gone"* ]] || fail "$h replconninfo$i names $gone"
    done
    [ "$(static_nodes "$h")" = "$want" ] || fail "$h cluster_static_config: $(static_nodes "$h")"
  done
}
fault() {  # host key=value: a host-wide fault of the stand-in tools, or none with an empty value
  on "$1" "sed -i '/^${2%%=*}=/d' /etc/standin.fault 2>/dev/null; [ -z '${2#*=}' ] || echo '$2' >>/etc/standin.fault"
}
succeeded() { sed 's/\x1b\[[0-9;]*m//g' <<<"$err" | grep -qE '\] scale out success *$'; }
