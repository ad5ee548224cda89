# Removes what an install left on the test hosts (sourced): the processes under the base
# directory, the user's crontab, the user and its group, the base directory, its cron.allow line
# (and the list, once empty: an empty one shuts every other user out of cron), limits.conf
# lines, the user's ifconfig sudoers file of the VIP loader and the stand-in fault switch. Needs HARNESS set to tests/harness.
clean_install() {  # user, base directory, hosts...
  local user=$1 base=$2 h
  shift 2
  for h in "$@"; do
    # Alone, so that the pattern does not match this shell's own command line.
    "$HARNESS/hosts" exec "$h" "pkill -9 -f '[/]${base#/}'" >/dev/null 2>&1 || true
    # logind ends the user's manager first: killed under logind it stalls new logins a minute.
    "$HARNESS/hosts" exec "$h" "loginctl terminate-user $user;
      for i in \$(seq 100); do loginctl show-user $user || break; sleep 0.1; done;
      pkill -9 -u $user; crontab -r -u $user;
      userdel -r $user; groupdel $user; rm -rf $base /etc/standin.fault /etc/sudoers.d/zuvak_ifconfig_$user;
      sed -i '/^$user\$/d' /etc/cron.allow; [ -s /etc/cron.allow ] || rm -f /etc/cron.allow;
      sed -i '/^$user[[:space:]].*# zuvak added\$/d' /etc/security/limits.conf; true" >/dev/null 2>&1 || true
  done
}
