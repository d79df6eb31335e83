"""The node agent's reports, end to end: build/quelmarin-agent run against a
test host, with JOB_TYPES=none so that it consumes no job (it runs on this
machine, which it must not change) and reads only /proc and statvfs.

It must be accepted by the server's agent routes as it is: the system report
stores the latest snapshot and marks the heartbeat, the nginx runtime report
its snapshot, the traffic report a traffic_metrics row; and SIGTERM ends it
with status 0.
"""

import hashlib
import json
import os
import signal
import subprocess
import time
import uuid

import pytest

from conftest import BUILD_DIR, DATABASE_URL, ServerFactory, _empty_stores, _die_with_parent, _redis_host_port, query

KEY = "qmagent_" + "cd" * 32


def wait_for(fn, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.1)


@pytest.fixture(scope="module")
def node(tmp_path_factory, db, redis_client):
    _empty_stores(db, redis_client)
    node_id = str(uuid.uuid4())
    query(db, "INSERT INTO server_nodes (id, hostname, display_name, node_type, status, ip_address, port, api_key) "
              "VALUES (%s, 'node-1', 'Node 1', 'single', 'inactive', '127.0.0.1', 8443, %s)",
          node_id, hashlib.sha256(KEY.encode()).hexdigest())
    factory = ServerFactory(tmp_path_factory.mktemp("agent-reports"))
    srv = factory.start()
    yield srv, node_id
    factory.stop_all()


def start_agent(tmp_path, srv, node_id, token=KEY):
    binary = BUILD_DIR / "quelmarin-agent"
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    host, port = _redis_host_port()
    conf = tmp_path / "agent.conf"
    conf.write_text(
        f"SERVER_URL={srv.url}\nNODE_ID={node_id}\nAGENT_TOKEN={token}\n"
        f"DATABASE_URL={DATABASE_URL}\nREDIS_HOST={host}\nREDIS_PORT={port}\n"
        "JOB_TYPES=none\nSYSTEM_REPORT_INTERVAL=1s\nNGINX_REPORT_INTERVAL=1s\nTRAFFIC_REPORT_INTERVAL=1s\n")
    conf.chmod(0o600)
    err = open(tmp_path / "agent.stderr", "wb")
    proc = subprocess.Popen([str(binary), str(conf)], stdout=subprocess.DEVNULL, stderr=err,
                            preexec_fn=_die_with_parent)
    return proc, tmp_path / "agent.stderr"


def stop_agent(proc):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=10)


def test_reports_are_accepted_and_keep_the_node_active(node, db, redis_client, tmp_path):
    srv, node_id = node
    proc, stderr = start_agent(tmp_path, srv, node_id)
    try:
        latest = wait_for(lambda: redis_client.get(f"system:metrics:{node_id}"))
        assert latest, stderr.read_text()
        report = json.loads(latest)
        assert report["node_id"] == node_id
        # Integers travel as JSON integers, and the figures are the machine's.
        assert isinstance(report["memory"]["total_bytes"], int) and report["memory"]["total_bytes"] > 0
        assert isinstance(report["uptime"]["uptime_seconds"], int) and report["uptime"]["uptime_seconds"] > 0
        assert report["cpu"]["threads"] >= 1
        assert set(report["load_average"]) == {"load1", "load5", "load15"}

        beat = wait_for(lambda: query(db, "SELECT status FROM server_nodes WHERE id = %s "
                                          "AND last_heartbeat IS NOT NULL", node_id))
        assert beat == [("active",)]

        runtime = wait_for(lambda: redis_client.get(f"nginx:runtime:metrics:{node_id}"))
        assert runtime, stderr.read_text()
        assert json.loads(runtime)["status"] in ("running", "stopped")

        rows = wait_for(lambda: query(db, "SELECT total_requests FROM traffic_metrics WHERE server_node_id = %s",
                                      node_id))
        assert rows, stderr.read_text()
    finally:
        code = stop_agent(proc)
    assert code == 0, stderr.read_text()
    log = stderr.read_text()
    assert "report failed" not in log, log
    assert KEY not in log


def test_a_wrong_key_is_logged_once_and_the_agent_keeps_going(node, tmp_path):
    srv, node_id = node
    proc, stderr = start_agent(tmp_path, srv, node_id, token="qmagent_wrong")
    try:
        assert wait_for(lambda: "system report failed" in stderr.read_text()), stderr.read_text()
        time.sleep(2.5)  # further failures of the same kind are not logged again
        assert proc.poll() is None
    finally:
        code = stop_agent(proc)
    log = stderr.read_text()
    assert code == 0, log
    assert log.count("system report failed") == 1, log
    assert "status 401" in log
    assert "qmagent_wrong" not in log
