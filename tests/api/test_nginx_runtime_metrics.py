"""The live nginx snapshot: the agent's post, what it leaves in Redis, the
node's heartbeat, and the worker count that prefers the snapshot over the
registry."""

import json
import uuid

import pytest
import requests

from conftest import query

INT64_MAX = 2**63 - 1
INT64_MIN = -2**63
INT32_MAX = 2**31 - 1


def post(api, body, raw=None, node=None, token=None):
    headers = {"X-Node-ID": node or api.node["node"]["id"],
               "X-Agent-Token": token or api.node["api_key"],
               "Content-Type": "application/json"}
    data = raw if raw is not None else json.dumps(body)
    return requests.post(f"{api.srv.url}/api/agent/metrics/nginx-runtime", data=data, headers=headers,
                         timeout=30)


def latest_key(api):
    return f"nginx:runtime:metrics:{api.node['node']['id']}"


def history_key(api):
    return f"nginx:runtime:metrics:history:{api.node['node']['id']}"


def heartbeat(db, api):
    return query(db, "SELECT last_heartbeat FROM server_nodes WHERE id = %s", api.node["node"]["id"])[0][0]


def test_an_empty_report_stores_a_zero_snapshot_of_the_agents_node(api, clean_db, redis_client):
    assert heartbeat(clean_db, api) is None
    r = post(api, {})
    assert (r.status_code, r.text) == (200, '{"status":"ok"}')
    stored = redis_client.get(latest_key(api))
    assert stored == json.dumps({
        "runtime_id": "", "node_id": api.node["node"]["id"], "status": "", "active_connections": 0,
        "cpu_percent": 0, "memory_bytes": 0, "master_pid": 0, "worker_count": 0,
        "collected_at": "0001-01-01T00:00:00Z"}, separators=(",", ":"))
    assert 55 < redis_client.ttl(latest_key(api)) <= 60
    assert redis_client.lrange(history_key(api), 0, -1) == [stored]
    assert 1790 < redis_client.ttl(history_key(api)) <= 1800
    assert heartbeat(clean_db, api) is not None


def test_a_report_is_kept_under_the_authenticated_node(api, redis_client):
    other = str(uuid.uuid4())
    body = {"runtime_id": "r-1", "node_id": other, "status": "running", "active_connections": 12,
            "cpu_percent": 2.5, "memory_bytes": 1 << 40, "master_pid": 321, "worker_count": 8,
            "collected_at": "2025-03-01T10:20:30.120+02:00", "extra": [1]}
    assert post(api, body).status_code == 200
    assert redis_client.get(f"nginx:runtime:metrics:{other}") is None
    stored = json.loads(redis_client.get(latest_key(api)))
    assert stored == {**{k: v for k, v in body.items() if k != "extra"}, "node_id": api.node["node"]["id"],
                      "collected_at": "2025-03-01T10:20:30.12+02:00"}


@pytest.mark.parametrize("field, sent, kept", [
    ("active_connections", 1e30, INT64_MAX),
    ("active_connections", -1e30, INT64_MIN),
    ("memory_bytes", 18446744073709551615, INT64_MAX),
    ("master_pid", 2.9, 2),
    ("worker_count", 10**12, INT32_MAX),
    ("worker_count", -(10**12), -2**31),
])
def test_numbers_out_of_range_are_held_at_the_bound(api, redis_client, field, sent, kept):
    assert post(api, {field: sent}).status_code == 200
    assert json.loads(redis_client.get(latest_key(api)))[field] == kept


@pytest.mark.parametrize("body, raw, message", [
    ({"worker_count": "4"}, None, 'field "worker_count" must be an integer'),
    ({"cpu_percent": "high"}, None, 'field "cpu_percent" must be a number'),
    ({"status": 1}, None, 'field "status" must be a string'),
    ({"collected_at": 5}, None, 'field "collected_at" must be a string'),
    ({"collected_at": "yesterday"}, None, 'field "collected_at": '),
    (None, "{", None),
    (None, "[1]", None),
])
def test_a_malformed_report_touches_nothing(api, clean_db, redis_client, body, raw, message):
    r = post(api, body, raw=raw)
    assert r.status_code == 400, r.text
    error = r.json()["error"]
    assert list(r.json()) == ["error"] and error
    if message:
        assert error.startswith(message)
    assert redis_client.exists(latest_key(api), history_key(api)) == 0
    assert heartbeat(clean_db, api) is None


def test_agent_credentials_are_required(api, redis_client):
    assert post(api, {}, token="wrong").status_code == 401
    r = requests.post(f"{api.srv.url}/api/agent/metrics/nginx-runtime", json={}, timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": "missing agent credentials"})
    assert redis_client.exists(latest_key(api)) == 0


def test_history_keeps_the_newest_120(api, redis_client):
    session = requests.Session()
    headers = {"X-Node-ID": api.node["node"]["id"], "X-Agent-Token": api.node["api_key"]}
    for i in range(121):
        r = session.post(f"{api.srv.url}/api/agent/metrics/nginx-runtime", json={"master_pid": i},
                         headers=headers, timeout=30)
        assert r.status_code == 200
    pids = [json.loads(e)["master_pid"] for e in redis_client.lrange(history_key(api), 0, -1)]
    assert pids == list(range(120, 0, -1))


def test_worker_count_prefers_the_live_snapshot(api, clean_db, redis_client):
    r = api.post("/nginx-runtimes", {"node_id": api.node["node"]["id"], "runtime_name": "main"})
    rid = r.json()["data"]["id"]
    path = f"/nginx-runtimes/{rid}/worker-count"

    assert (api.get(path).status_code, api.get(path).text) == (200, '{"data":{"worker_count":null}}')
    query(clean_db, "UPDATE nginx_runtimes SET worker_count = 3 WHERE id = %s", rid)
    assert api.get(path).text == '{"data":{"source":"db","worker_count":3}}'

    # The snapshot is found by node, whatever runtime the agent named.
    post(api, {"runtime_id": "other", "worker_count": 6, "collected_at": "2025-03-01T10:20:30Z"})
    assert api.get(path).text == '{"data":{"collected_at":"2025-03-01T10:20:30Z","worker_count":6}}'

    # A snapshot that expired, or one that does not read, falls back to the registry.
    redis_client.set(latest_key(api), "not json")
    assert api.get(path).json() == {"data": {"source": "db", "worker_count": 3}}
    redis_client.delete(latest_key(api))
    assert api.get(path).json() == {"data": {"source": "db", "worker_count": 3}}


@pytest.mark.parametrize("target, status, message", [
    ("{unknown}", 404, "nginx runtime not found"),
    ("nope", 500, "failed to fetch nginx runtime: ERROR: invalid input syntax for type uuid"),
])
def test_worker_count_of_a_missing_runtime(api, target, status, message):
    r = api.get(f"/nginx-runtimes/{target.format(unknown=uuid.uuid4())}/worker-count")
    assert r.status_code == status and r.json()["error"].startswith(message), r.text
