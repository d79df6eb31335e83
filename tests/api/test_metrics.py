"""The agent's reports: POST /api/agent/metrics/traffic and /metrics/system.

One server for the module, started after a node with a known key was put
into the database (the server loads agent keys at start).
"""

import json
import re
import time

import pytest
import requests

from conftest import ServerFactory, _empty_stores, insert_node, ordered, query

KEY = "qmagent_" + "ab" * 32


@pytest.fixture(scope="module")
def agent(tmp_path_factory, db, redis_client):
    _empty_stores(db, redis_client)
    node_id = insert_node(db, KEY)
    factory = ServerFactory(tmp_path_factory.mktemp("metrics"))
    srv = factory.start()
    yield Agent(srv, node_id)
    factory.stop_all()


class Agent:
    def __init__(self, srv, node_id):
        self.srv = srv
        self.node_id = node_id
        self.headers = {"X-Node-ID": node_id, "X-Agent-Token": KEY}

    def post(self, path, body=None, data=None, headers=None):
        h = dict(self.headers)
        h.update(headers or {})
        kw = {"data": data} if data is not None else {"json": body}
        return requests.post(f"{self.srv.url}/api/agent/metrics/{path}", headers=h, timeout=30, **kw)


def wait_for(fn, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def traffic_rows(db, node_id):
    return query(db, "SELECT metric_time, total_requests, total_bandwidth, unique_visitors, status_2xx, "
                     "is_realtime, metadata FROM traffic_metrics WHERE server_node_id = %s ORDER BY id", node_id)


CARDS = [{"id": "traffic", "title": "Requests", "value": 120.9, "status": "up", "sparkline": [1, 2]},
         {"id": "bandwidth", "title": "Bandwidth", "value": 5000}]


# --- traffic ----------------------------------------------------------------

def test_traffic_report_is_answered_logged_cached_and_stored(agent, db, redis_client):
    query(db, "DELETE FROM traffic_metrics")
    r = agent.post("traffic", {"node_id": agent.node_id, "metrics": CARDS, "received": "2024-05-06T07:08:09+02:00"})
    assert r.status_code == 200, r.text
    body = ordered(r)
    assert [k for k, _ in body] == ["metrics", "node", "pipeline", "received", "status"]
    answer = r.json()
    assert answer["metrics"] == 2 and answer["node"] == agent.node_id and answer["status"] == "received"
    assert answer["pipeline"] == "redis+postgres+websocket"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", answer["received"])

    out = agent.srv.wait_for_stdout(rf"\[TRAFFIC\] Success: node={agent.node_id} metrics=2")
    assert out, agent.srv.stdout_text()
    stdout = agent.srv.stdout_text()
    assert f"[TRAFFIC] Parsed: NodeID={agent.node_id} Metrics=2" in stdout
    assert "[TRAFFIC]  -> [0] ID=traffic Title=Requests Value=120.90 Status=up" in stdout
    assert "[TRAFFIC]  -> [1] ID=bandwidth Title=Bandwidth Value=5000.00 Status=" in stdout
    assert "[TRAFFIC] Raw body from 127.0.0.1: {" in stdout

    rows = wait_for(lambda: traffic_rows(db, agent.node_id))
    assert len(rows) == 1
    _, requests_, bandwidth, visitors, s2xx, realtime, metadata = rows[0]
    assert (requests_, bandwidth, visitors, s2xx, realtime) == (120, 5000, 0, 0, True)
    assert metadata == {"received": "2024-05-06T07:08:09+02:00", "source": "agent"}

    key = f"cache:traffic:metrics:{agent.node_id}"
    cached = json.loads(wait_for(lambda: redis_client.get(key)))
    assert 3590 < redis_client.ttl(key) <= 3600
    assert cached["type"] == "traffic:metrics" and cached["source_id"] == "api_traffic"
    assert re.fullmatch(r"evt_\d+_\d{1,4}", cached["id"])
    assert cached["priority"] == 1 and cached["node_id"] == agent.node_id
    assert cached["payload"]["metrics"][0] == {
        "id": "traffic", "title": "Requests", "value": 120.9, "unit": "", "displayValue": "",
        "previousValue": 0, "sparkline": [1, 2], "status": "up"}
    assert list(cached["payload"]["metrics"][0]) == [
        "id", "title", "value", "unit", "displayValue", "previousValue", "sparkline", "status"]


@pytest.mark.parametrize("body, status, answer", [
    ({"node_id": "00000000-0000-4000-8000-000000000000", "metrics": CARDS}, 403, {"error": "node mismatch"}),
    ({"metrics": CARDS}, 403, {"error": "node mismatch"}),
    ("not json", 400, None),
    ({"node_id": "x", "metrics": [{"value": "12"}]}, 400, None),
    ([1, 2], 400, None),
    ({"node_id": "x", "metrics": CARDS, "received": "2024-05-06T07:08:09+0530"}, 400, None),  # zone needs its colon
])
def test_refused_traffic_reports_publish_nothing(agent, db, redis_client, body, status, answer):
    query(db, "DELETE FROM traffic_metrics")
    redis_client.delete(f"cache:traffic:metrics:{agent.node_id}")
    if isinstance(body, str):
        r = agent.post("traffic", data=body, headers={"Content-Type": "application/json"})
    else:
        r = agent.post("traffic", body)
    assert r.status_code == status, r.text
    if answer is not None:
        assert r.json() == answer
    else:
        assert [k for k, _ in ordered(r)] == ["details", "error"]
        assert r.json()["error"] == "invalid payload" and r.json()["details"]
        assert agent.srv.wait_for_stdout(r"\[TRAFFIC\] Bind error: ")
    if status == 403:
        assert agent.srv.wait_for_stdout(
            rf"\[SECURITY\] Node mismatch: auth={agent.node_id} payload=\S* from 127\.0\.0\.1")
    time.sleep(0.3)
    assert traffic_rows(db, agent.node_id) == []
    assert redis_client.exists(f"cache:traffic:metrics:{agent.node_id}") == 0


def test_reports_need_the_agent_key(agent):
    for path in ("traffic", "system"):
        r = agent.post(path, {}, headers={"X-Agent-Token": "qmagent_wrong"})
        assert (r.status_code, r.json()) == (401, {"error": "invalid agent credentials"})
        r = requests.post(f"{agent.srv.url}/api/agent/metrics/{path}", json={}, timeout=30)
        assert (r.status_code, r.json()) == (401, {"error": "missing agent credentials"})


def test_traffic_values_beyond_the_column_range_are_clamped(agent, db):
    query(db, "DELETE FROM traffic_metrics")
    r = agent.post("traffic", {"node_id": agent.node_id,
                               "metrics": [{"id": "traffic", "value": 1e30}, {"id": "bandwidth", "value": -1e300}]})
    assert r.status_code == 200, r.text
    rows = wait_for(lambda: traffic_rows(db, agent.node_id))
    assert (rows[0][1], rows[0][2]) == (2**63 - 1, -2**63)


# --- system -----------------------------------------------------------------

SYSTEM = {
    "node_id": "someone-else", "timestamp": "2024-05-06T07:08:09Z",
    "uptime": {"uptime_seconds": 3600, "uptime_human": "1h", "boot_time_unix": 1714900000},
    "cpu": {"usage_percent": 12.5, "cores": 4, "threads": 8, "model": "cpu", "frequency_mhz": 2400},
    "memory": {"total_bytes": 8, "used_bytes": 4, "free_bytes": 4, "usage_percent": 50},
    "disk": {"total_bytes": 100, "used_bytes": 10, "free_bytes": 90, "usage_percent": 10,
             "mounts": [{"name": "/", "total_bytes": 100, "used_bytes": 10, "free_bytes": 90, "type": "ext4"}]},
    "load_average": {"load1": 0.5, "load5": 0.25, "load15": 0.125},
}


def test_system_report_stores_latest_and_history_and_marks_the_heartbeat(agent, db, redis_client):
    query(db, "UPDATE server_nodes SET last_heartbeat = NULL, status = 'inactive'")
    query(db, "DELETE FROM traffic_metrics")
    r = agent.post("system", SYSTEM)
    assert (r.status_code, r.text) == (200, '{"status":"ok"}')

    latest = f"system:metrics:{agent.node_id}"
    history = f"system:metrics:history:{agent.node_id}"
    stored = json.loads(redis_client.get(latest))
    assert stored["node_id"] == agent.node_id, "rewritten to the authenticated node"
    assert list(stored) == ["node_id", "timestamp", "uptime", "cpu", "memory", "disk", "load_average"]
    assert "temperature_c" not in stored["cpu"] and "swap_total_bytes" not in stored["memory"]
    assert 0 < redis_client.ttl(latest) <= 60
    assert 0 < redis_client.ttl(history) <= 600
    assert json.loads(redis_client.lindex(history, 0)) == stored

    heartbeat, status = query(db, "SELECT last_heartbeat, status FROM server_nodes WHERE id = %s", agent.node_id)[0]
    assert heartbeat is not None and status == "active"

    cached = json.loads(wait_for(lambda: redis_client.get(f"cache:system:metrics:{agent.node_id}")))
    assert re.fullmatch(r"evt_\d+_\d{1,9}", cached["id"])
    assert cached["timestamp"].endswith("Z"), "system events are stamped in UTC"
    assert cached["source_id"] == agent.node_id and cached["metadata"] == {"agent_version": "1.0", "collector": "system"}
    payload = cached["payload"]
    assert payload["node_id"] == agent.node_id
    assert payload["metrics"]["uptime"] == {"boot_time": 1714900000, "human": "1h", "seconds": 3600}
    assert payload["metrics"]["cpu"]["temperature_c"] == 0
    assert payload["metrics"]["memory"]["swap_used_bytes"] == 0
    assert payload["metrics"]["disk"]["mounts"][0]["type"] == "ext4"
    time.sleep(0.3)
    assert query(db, "SELECT count(*) FROM traffic_metrics WHERE server_node_id = %s", agent.node_id)[0][0] == 0


def test_system_history_keeps_the_newest_sixty(agent, redis_client):
    history = f"system:metrics:history:{agent.node_id}"
    redis_client.delete(history)
    for i in range(61):
        body = dict(SYSTEM, uptime={"uptime_seconds": i})
        assert agent.post("system", body).status_code == 200
    assert redis_client.llen(history) == 60
    assert json.loads(redis_client.lindex(history, 0))["uptime"]["uptime_seconds"] == 60
    assert json.loads(redis_client.lindex(history, -1))["uptime"]["uptime_seconds"] == 1


@pytest.mark.parametrize("body", [
    "{not json", '{"memory": {"used_bytes": -1}}', '{"cpu": {"cores": 1.5}}', '{"memory": {"total_bytes": 1e30}}',
    '[]',
])
def test_malformed_system_reports_touch_nothing(agent, db, redis_client, body):
    redis_client.delete(f"system:metrics:{agent.node_id}", f"system:metrics:history:{agent.node_id}")
    query(db, "UPDATE server_nodes SET last_heartbeat = NULL")
    r = agent.post("system", data=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 400, r.text
    assert list(r.json()) == ["error"] and r.json()["error"]
    assert redis_client.exists(f"system:metrics:{agent.node_id}", f"system:metrics:history:{agent.node_id}") == 0
    assert query(db, "SELECT last_heartbeat FROM server_nodes WHERE id = %s", agent.node_id)[0][0] is None
