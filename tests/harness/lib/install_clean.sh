# Removes what an install left on the test hosts (sourced): the processes under the base
# directory, the user's crontab, the user and its group, the base directory, its cron.allow and
# limits.conf lines and the stand-in fault switch. Needs HARNESS set to tests/harness.
clean_install() {  # user, base directory, hosts...
  local user=$1 base=$2 h
  shift 2
  for h in "$@"; do
    "$HARNESS/hosts" exec "$h" "pkill -9 -f '[/]${base#/}'; pkill -9 -u $user; crontab -r -u $user;
      userdel -r $user; groupdel $user; rm -rf $base /etc/standin.fault;
      sed -i '/^$user\$/d' /etc/cron.allow;
      sed -i '/^$user .*# zuvak added\$/d' /etc/security/limits.conf; true" >/dev/null 2>&1
  done
}
