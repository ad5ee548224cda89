"""The product's replication views (senders with 18 columns, receiver with 15)
written as queries over PostgreSQL's own statistics views."""

from standin import core

SENDER_COLUMNS = (
    "sender_pid", "local_role", "peer_role", "peer_state", "state", "sender_sent_location",
    "sender_write_location", "sender_flush_location", "sender_replay_location",
    "receiver_received_location", "receiver_write_location", "receiver_flush_location",
    "receiver_replay_location", "sync_percent", "sync_state", "sync_priority",
    "sync_most_available", "channel")
RECEIVER_COLUMNS = (
    "receiver_pid", "local_role", "peer_role", "peer_state", "state", "sender_sent_location",
    "sender_write_location", "sender_flush_location", "sender_replay_location",
    "receiver_received_location", "receiver_write_location", "receiver_flush_location",
    "receiver_replay_location", "sync_percent", "channel")

_IN_RECOVERY = "pg_catalog.pg_is_in_recovery()"
# What the upstream reported last; before its first report, what arrived so far.
_SENT = "coalesce(w.latest_end_lsn, pg_catalog.pg_last_wal_receive_lsn())"
_LOCAL_LSN = ("(CASE WHEN %s THEN pg_catalog.pg_last_wal_replay_lsn() "
              "ELSE pg_catalog.pg_current_wal_lsn() END)" % _IN_RECOVERY)


def literal(text):
    return "'" + str(text).replace("'", "''") + "'"


def _percent(done, target):
    return ("(CASE WHEN {d} IS NULL OR {t} IS NULL THEN '0%' WHEN {d} >= {t} THEN '100%' "
            "ELSE (pg_catalog.floor(100 * ({d} - '0/0'::pg_lsn) / "
            "NULLIF({t} - '0/0'::pg_lsn, 0)))::int::text || '%' END)").format(d=done, t=target)


def local_role_sql(inst):
    """The local role as the product names it: forced by a fault, else from the server."""
    forced = inst.fault().get("role")
    if forced:
        return literal(core.ROLE_LABELS.get(core.convert_role(forced), forced))
    standby = core.ROLE_LABELS[core.CASCADE if inst.role == core.CASCADE else core.STANDBY]
    return "(CASE WHEN %s THEN %s ELSE 'Primary' END)" % (_IN_RECOVERY, literal(standby))


def _channel_head(inst):
    return literal("%s:%d" % (inst.local_addr(), inst.port + 1))


def senders_sql(inst):
    most = core.unquote(inst.side().get("most_available_sync")) or "off"
    cols = [
        "r.pid::text",
        local_role_sql(inst),
        "(CASE r.application_name WHEN %s THEN 'Cascade Standby' WHEN %s THEN 'Standby' ELSE "
        "(CASE WHEN %s THEN 'Cascade Standby' ELSE 'Standby' END) END)"
        % (literal(core.CASCADE), literal(core.STANDBY), _IN_RECOVERY),
        "(CASE r.state WHEN 'streaming' THEN 'Normal' ELSE pg_catalog.initcap(r.state) END)",
        "pg_catalog.initcap(r.state)",
        "r.sent_lsn::text", _LOCAL_LSN + "::text", _LOCAL_LSN + "::text", _LOCAL_LSN + "::text",
        "r.write_lsn::text", "r.write_lsn::text", "r.flush_lsn::text", "r.replay_lsn::text",
        _percent("r.flush_lsn", "r.sent_lsn"),
        "pg_catalog.initcap(r.sync_state)",
        "r.sync_priority::text",
        literal("On" if most.lower() in ("on", "true", "1", "yes") else "Off"),
        "%s || '-->' || coalesce(pg_catalog.host(r.client_addr), 'local') || ':' || "
        "coalesce(r.client_port, -1)::text" % _channel_head(inst),
    ]
    sel = ", ".join("%s AS %s" % (c, n) for c, n in zip(cols, SENDER_COLUMNS))
    return "SELECT %s FROM pg_catalog.pg_stat_replication r WHERE r.state <> 'backup'" % sel


def receiver_sql(inst):
    peer = "Standby" if inst.role == core.CASCADE else "Primary"
    cols = [
        "w.pid::text",
        local_role_sql(inst),
        literal(peer),
        "(CASE WHEN w.status = 'streaming' THEN 'Normal' ELSE 'Unknown' END)",
        "(CASE w.status WHEN 'streaming' THEN 'Normal' ELSE pg_catalog.initcap(w.status) END)",
        _SENT + "::text", _SENT + "::text", _SENT + "::text", _SENT + "::text",
        "pg_catalog.pg_last_wal_receive_lsn()::text",
        "coalesce(w.written_lsn, pg_catalog.pg_last_wal_receive_lsn())::text",
        "coalesce(w.flushed_lsn, pg_catalog.pg_last_wal_receive_lsn())::text",
        "pg_catalog.pg_last_wal_replay_lsn()::text",
        _percent("pg_catalog.pg_last_wal_replay_lsn()", _SENT),
        "%s || '<--' || coalesce(w.sender_host, '') || ':' || coalesce(w.sender_port + 1, -1)::text"
        % literal("%s:%d" % (inst.local_addr(), inst.port)),
    ]
    sel = ", ".join("%s AS %s" % (c, n) for c, n in zip(cols, RECEIVER_COLUMNS))
    return "SELECT %s FROM pg_catalog.pg_stat_wal_receiver w" % sel
