#!/usr/bin/env python3
"""Checks the installation packages mkpkg builds against the package layout the
program reads: member names, checksum companions, component depth, version file,
server program and certificate configuration of every variant."""

import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = {"VyxDB": "vyxdb", "Ranqo": "ranqo", "openVodav": "gaussdb"}
failures = []


def check(cond, what):
    print("%s - %s" % ("ok" if cond else "not ok", what), flush=True)
    if not cond:
        failures.append(what)


def members(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return {m.name: (m, t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()}


def check_kernel(variant, data, depth, vendor, version, with_cfg):
    m = members(data)
    files = {n: v for n, v in m.items() if v[0].isfile() or v[0].issym()}
    top = "/".join(next(iter(files)).split("/")[:depth]) + "/" if depth else ""
    check(all(n.startswith(top) for n in files), "%s: kernel members below %r" % (variant, top or "."))
    names = {n[len(top):]: v for n, v in files.items()}
    check("bin/gs_ctl" in names and names["bin/gs_ctl"][0].mode & 0o111,
          "%s: kernel has an executable bin/gs_ctl" % variant)
    link = names.get("bin/" + SERVER[vendor])
    check(link is not None and link[0].issym() and link[0].linkname.endswith("/bin/postgres"),
          "%s: kernel links bin/%s to the PostgreSQL server" % (variant, SERVER[vendor]))
    cfg = names.get("version.cfg")
    if with_cfg:
        lines = cfg[1].decode().strip().split("\n") if cfg else []
        check(len(lines) == 3 and lines[0] == "%s-%s" % (vendor, version),
              "%s: version.cfg holds three lines starting %s-%s" % (variant, vendor, version))
    else:
        check(cfg is None, "%s: kernel lacks version.cfg" % variant)
    for s in ("om", "gsql"):
        cnf = names.get("share/sslcert/%s/openssl.cnf" % s)
        lines = cnf[1].decode().split("\n") if cnf else []
        at = lines.index("[ alt_names ]") if "[ alt_names ]" in lines else -1
        check(at >= 0 and [l for l in lines[at + 1:] if l] == ["DNS.1 = localhost"] and
              sum("CA:FALSE" in l for l in lines) == 1,
              "%s: %s openssl.cnf ends in [ alt_names ] with one name and has one CA:FALSE line" % (variant, s))
    check(any(n.rstrip("/") == top + "lib/postgresql/pg_plugin" and v[0].isdir() for n, v in m.items()),
          "%s: kernel holds lib/postgresql/pg_plugin/" % variant)
    kdb = names.get("lib/krb5/plugins/kdb/db2.so")
    check(kdb is not None and kdb[0].issym() and kdb[0].linkname.endswith("/krb5/plugins/kdb/db2.so"),
          "%s: kernel links lib/krb5/plugins/kdb/db2.so to the hosts' KDC database module" % variant)
    grpc = "share/sslcert/grpc/openssl.cnf" in names
    below3 = tuple(int(p) for p in version.split(".")) < (3, 0, 0)
    check(grpc == below3, "%s: grpc certificate configuration %s" % (variant, "present" if below3 else "absent"))


def check_collection(variant, data, vendor, version, sha="ok", with_cfg=True, prefix=False, om=True):
    m = members(data)
    files = [n for n, v in m.items() if v[0].isfile()]
    kernels = [n for n in files if n.endswith("-64bit.tar.gz")]
    check(len(kernels) == 1, "%s: one kernel member ending -64bit.tar.gz" % variant)
    kernel = kernels[0]
    depth = kernel.count("/")
    check(depth == (1 if prefix else 0), "%s: kernel at depth %d" % (variant, depth))
    companion = kernel[:-len(".tar.gz")] + ".sha256"
    kdata = m[kernel][1]
    if sha == "none":
        check(companion not in m, "%s: no checksum companion" % variant)
    else:
        text = m[companion][1].decode().strip() if companion in m else ""
        right = hashlib.sha256(kdata).hexdigest()
        check(len(text) == 64 and text == text.lower() and (text == right) == (sha == "ok"),
              "%s: companion %s holds a %s lower-case SHA-256" % (
                  variant, os.path.basename(companion), "matching" if sha == "ok" else "wrong"))
    for part in ("om.tar", "cm.tar", "tools.tar", "upgrade_sql"):
        want = 0 if part == "om.tar" and not om else 1
        check(sum(part in os.path.basename(n) for n in files) == want,
              "%s: %d %s member" % (variant, want, part))
    check_kernel(variant, kdata, depth, vendor, version, with_cfg)
    cm = [n for n in files if "cm.tar" in n][0]
    cmm = members(m[cm][1])
    check(any(n.endswith("bin/cm_ctl") and n.count("/") == depth + 1 for n in cmm) and
          any(n.endswith("share/config/cm_agent.conf.sample") for n in cmm) and
          any(n.endswith("script/cm_manage_vip.py") for n in cmm),
          "%s: CM component with cm_ctl, the configuration samples and the VIP script" % variant)
    return data


def version_cfg(data):
    m = members(data)
    kernel = [n for n in m if n.endswith("-64bit.tar.gz")][0]
    return members(m[kernel][1])["version.cfg"][1].decode().split("\n")


def upgrade_sql(data):
    m = members(data)
    name = [n for n in m if "upgrade_sql" in n][0]
    return {n: v[1] for n, v in members(m[name][1]).items() if v[0].isfile()}


def check_hooks(variant, sql):
    scripts = sorted(n for n in sql if n.startswith("upgrade_sql/upgrade_extensions/"))
    texts = [sql[n].decode() for n in scripts]
    check(len(scripts) == 9 and all(n.endswith("_extensions.sh") for n in scripts) and
          all("$PRE_VERSION $TAR_VERSION\" >> ~/" in t for t in texts) and
          len({t.split()[1] for t in texts}) == 9,
          "%s upgrade SQL: nine hook scripts, each appending its own action and both versions" % variant)


def check_upgrade_sql(p506, p507):
    sql = upgrade_sql(p506)
    actions = ("upgrade", "upgrade-post", "rollback", "rollback-post")
    for action in actions:
        for kind in ("maindb", "otherdb"):
            d = "upgrade_sql/%s_catalog_%s/" % ("upgrade" if action.startswith("upgrade") else "rollback", kind)
            files = sorted(n for n in sql if n.startswith(d + action + "_catalog_"))
            numbers = [int(n.rsplit("_", 2)[1] + n.rsplit("_", 2)[2][:-4]) for n in files]
            check(len(files) >= 2 and all(92623 < n <= 92920 for n in numbers) and 92920 in numbers,
                  "5.0.6 upgrade SQL: %s files of %s after 92.623 up to 92.920" % (action, kind))
            texts = [sql[n].decode() for n in files]
            check(all("'fail_%s'" % action in t and "public.zt_upgrade" in t for t in texts),
                  "5.0.6 upgrade SQL: %s %s fails in fail_%s and names the schema of its trace" %
                  (action, kind, action))
            if action.startswith("rollback"):
                check(all("DROP TABLE IF EXISTS" in t for t in texts),
                      "5.0.6 upgrade SQL: %s %s bears the trace's absence" % (action, kind))
    guc = sql.get("upgrade_sql/set_guc/delete_guc", b"").decode().split()
    check(len(guc) == 2 and "." in guc[0] and guc[1] == "datanode",
          "5.0.6 upgrade SQL: delete_guc names one dotted datanode parameter")
    sql7 = upgrade_sql(p507)
    check("upgrade_sql/set_guc/delete_guc" in sql7 and not any("_catalog_" in n for n in sql7),
          "5.0.7 upgrade SQL: no catalogue files")
    for version, data in (("5.0.6", p506), ("5.0.7", p507)):
        check_hooks(version, upgrade_sql(data))
    v6, v7 = version_cfg(p506), version_cfg(p507)
    check(v7[1] == v6[1] == "92.920" and v7[2] != v6[2], "5.0.7: the number of 5.0.6, another commit")


def check_plugins(out):
    d = os.path.join(out, "plugins")

    def names(f):
        with open(os.path.join(d, f), "rb") as fh:
            return members(fh.read())
    files = sorted(os.listdir(d))
    b211 = [f for f in files if f.startswith("plugins-") and f.endswith("-2.1.1.tar.gz")][0]
    m = names(b211)
    check("plugins/pg_bulkload/pg_timestamp.sql" in m and "plugins/pg_repack/pg_repack" in m and
          len({n.split("/")[1] for n in m if n.count("/") >= 2}) == 7,
          "2.1.1 bundle: a top directory, the seven plugins, the special files")
    b306 = [f for f in files if f.startswith("Plugins-3.0.6-") and f.endswith("64.tar.gz")][0]
    check("plugins/desc.json" in names(b306), "3.0.6 bundle: plugins/desc.json")
    check("plugins/desc.json" not in names(b306.replace(".tar.gz", "-no-desc.tar.gz")),
          "3.0.6 variant without desc.json")
    single = [f for f in files if f.startswith("dblink-1.0-5.0.6-") and f.endswith(".tar.gz")][0]
    check("dblink/Makefile" in names(single), "5.0.6 single archive: dblink/Makefile")
    for name in ("dblink", "pg_trgm", "whale"):
        new = [f for f in files if f.startswith(name + "-1.0-5.0.7-01-") and f.endswith(".tar.gz")]
        m = names(new[0]) if new else {}
        texts = [v[1].decode() for n, v in m.items() if v[0].isfile() and not n.endswith("Makefile")]
        check(new and new[0] + ".sha256" in files and texts and all("5.0.7" in t for t in texts),
              "5.0.7 single archive of %s with companion, its files naming 5.0.7" % name)
    whale = [f for f in files if f.startswith("whale-1.0-5.0.6-") and f.endswith(".tar.gz")][0]
    check(not any(n.endswith("Makefile") for n in names(whale)), "whale: no Makefile")
    check(not any(f.startswith("wal2json-1.0-5.0.6-") and f.endswith(".sha256") for f in files),
          "wal2json without companion")
    with open(os.path.join(d, "plugin-repo.yaml")) as fh:
        repo = fh.read()
    with open(os.path.join(d, single), "rb") as fh:
        digest = hashlib.md5(fh.read()).hexdigest()
    check(("/%s\n        md5: %s" % (single, digest)) in repo, "catalogue: the archive's md5")


def main():
    out = tempfile.mkdtemp(prefix="mkpkg-test.")
    try:
        subprocess.run([os.path.join(HARNESS, "mkpkg"), "-o", out], check=True, stdout=subprocess.DEVNULL)

        def read(name):
            with open(os.path.join(out, name), "rb") as f:
                return f.read()

        check_collection("vyxdb-5.0.6", read("vyxdb-5.0.6.tar.gz"), "VyxDB", "5.0.6")
        check_collection("bad-sha256", read("vyxdb-5.0.6-bad-sha256.tar.gz"), "VyxDB", "5.0.6", sha="bad")
        check_collection("no-sha256", read("vyxdb-5.0.6-no-sha256.tar.gz"), "VyxDB", "5.0.6", sha="none")
        check_collection("no-version-cfg", read("vyxdb-5.0.6-no-version-cfg.tar.gz"), "VyxDB", "5.0.6",
                         with_cfg=False)
        check_collection("prefix", read("vyxdb-5.0.6-prefix.tar.gz"), "VyxDB", "5.0.6", prefix=True)
        check_collection("5.0.7", read("vyxdb-5.0.7.tar.gz"), "VyxDB", "5.0.7")
        check_collection("5.0.7-no-om", read("vyxdb-5.0.7-no-om.tar.gz"), "VyxDB", "5.0.7", om=False)
        check_upgrade_sql(read("vyxdb-5.0.6.tar.gz"), read("vyxdb-5.0.7.tar.gz"))
        check_collection("3.0.6", read("vyxdb-3.0.6.tar.gz"), "VyxDB", "3.0.6")
        check_hooks("3.0.6", upgrade_sql(read("vyxdb-3.0.6.tar.gz")))
        check_collection("2.1.1", read("vyxdb-2.1.1.tar.gz"), "VyxDB", "2.1.1")
        check_collection("ranqo", read("ranqo-2.0.0.tar.gz"), "Ranqo", "2.0.0")
        check_collection("openvodav", read("openvodav-5.0.0.tar.gz"), "openVodav", "5.0.0")
        large = read("vyxdb-5.0.6-large.tar.gz")
        check(len(large) >= 10000000, "large: at least 10,000,000 bytes")
        check_collection("large", large, "VyxDB", "5.0.6")
        check_kernel("kernel-only", read("vyxdb-5.0.6-kernel-64bit.tar.gz"), 0, "VyxDB", "5.0.6", True)
        first_tool = [n for n in members(read("vyxdb-5.0.6-kernel-64bit.tar.gz"))
                      if os.path.basename(n) in ("gs_ctl", "cm_ctl", "gs_om")]
        check(first_tool[:1] == ["bin/gs_ctl"], "kernel-only: its first tool member is bin/gs_ctl")
        cm_tools = [n for n in members(read("vyxdb-5.0.6-cm-only.tar.gz"))
                    if os.path.basename(n) in ("gs_ctl", "cm_ctl", "gs_om")]
        check(cm_tools[:1] == ["bin/cm_ctl"], "cm-only: its first tool member is bin/cm_ctl")
        again = tempfile.mkdtemp(prefix="mkpkg-test.")
        subprocess.run([os.path.join(HARNESS, "mkpkg"), "-o", again, "vyxdb-5.0.6.tar.gz"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(again, "vyxdb-5.0.6.tar.gz"), "rb") as f:
            check(f.read() == read("vyxdb-5.0.6.tar.gz"), "a second build gives the same bytes")
        subprocess.run(["rm", "-rf", again])
        padded = tempfile.mkdtemp(prefix="mkpkg-test.")
        subprocess.run([os.path.join(HARNESS, "mkpkg"), "-o", padded, "--pad-mb", "3", "vyxdb-5.0.6.tar.gz"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(padded, "vyxdb-5.0.6.tar.gz"), "rb") as f:
            data = f.read()
        check(len(data) >= 3 << 20, "padded: at least 3 MiB on disk, the padding incompressible")
        check_collection("padded", data, "VyxDB", "5.0.6")
        subprocess.run(["rm", "-rf", padded])
        check_plugins(out)
    finally:
        subprocess.run(["rm", "-rf", out])
    print("%d failed" % len(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
