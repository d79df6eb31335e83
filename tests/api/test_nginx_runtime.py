"""The nginx runtime registry seen from outside: the one runtime row, its
create and update rules, the four tables the agent fills, and the checks on
the paths and service name that the agent puts into commands.

Every test runs its own server on an empty database with an administrator
signed in and the node registered.
"""

import re
import uuid

import pytest
import requests

from conftest import ordered, query

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")

# The runtime's keys in column order, then the node's three.
RUNTIME_KEYS = [
    "id", "node_id", "runtime_name", "runtime_type", "status", "is_installed", "management_mode",
    "config_mode", "install_source", "discovery_source", "detected_version", "binary_hash",
    "configure_arguments", "nginx_binary_path", "nginx_config_path", "nginx_pid_path",
    "nginx_service_name", "nginx_modules_path", "nginx_logs_path", "nginx_temp_path",
    "managed_include_path", "managed_sites_path", "managed_ssl_path", "managed_upstreams_path",
    "managed_cache_path", "backup_path", "supports_http2", "supports_http3", "supports_stream",
    "supports_mail", "supports_brotli", "supports_geoip2", "supports_modsecurity", "supports_lua",
    "supports_hot_reload", "stub_status_enabled", "stub_status_url", "metrics_enabled", "master_pid",
    "worker_count", "uptime_seconds", "last_validation_status", "last_validation_error",
    "last_validation_at", "last_reload_at", "last_reload_status", "last_reload_error",
    "backup_enabled", "rollback_enabled", "last_known_good_config_at", "last_known_good_backup_path",
    "cluster_role", "tags", "metadata", "detected_at", "managed_at", "created_at", "updated_at"]
NODE_KEYS = ["node_name", "node_status", "host_name"]
# What a fresh runtime shows: the optional keys are left out while empty.
ALWAYS = [k for k in RUNTIME_KEYS if k in (
    "id", "node_id", "runtime_name", "runtime_type", "status", "is_installed", "management_mode",
    "config_mode", "metrics_enabled", "backup_enabled", "rollback_enabled", "created_at",
    "updated_at", "stub_status_enabled") or k.startswith("supports_")]

NOT_FOUND_CURRENT = "no nginx runtime found \u2014 start the agent to detect nginx"
SINGLE = "nginx runtime already exists (single-node mode allows only one)"


def keys(pairs):
    return [k for k, _ in pairs]


def put(api, path, body=None, data=None):
    return requests.put(f"{api.srv.url}/api/admin{path}", json=body, data=data,
                        headers={**api.headers, "Content-Type": "application/json"}, timeout=30)


def node_id(api):
    return api.node["node"]["id"]


def create(api, **fields):
    body = {"node_id": node_id(api), "runtime_name": "main"}
    body.update(fields)
    r = api.post("/nginx-runtimes", body)
    assert r.status_code == 201, r.text
    return r.json()["data"]


def row(db, runtime_id, columns):
    return query(db, f"SELECT {columns} FROM nginx_runtimes WHERE id = %s", runtime_id)[0]


# --- registry: create, read, list ------------------------------------------------------


def test_an_empty_registry(api):
    r = api.get("/nginx-runtime")
    assert (r.status_code, r.json()) == (404, {"error": NOT_FOUND_CURRENT})
    r = api.get("/nginx-runtimes")
    assert (r.status_code, r.text) == (200, '{"data":null}')


def test_create_fills_the_defaults_and_every_read_shows_the_node(api, clean_db):
    r = api.post("/nginx-runtimes", {"node_id": node_id(api), "runtime_name": "main"})
    assert r.status_code == 201, r.text
    data = dict(ordered(r)[0][1])
    assert keys(ordered(r)[0][1]) == ALWAYS
    assert (data["runtime_type"], data["management_mode"], data["config_mode"], data["status"],
            data["is_installed"]) == ("nginx", "unmanaged", "full", "unknown", False)
    assert uuid.UUID(data["id"]) and RFC3339.match(data["created_at"])
    assert row(clean_db, data["id"], "tags::text, metadata::text, cluster_role") == ("{}", "{}", None)

    node = {"node_name": "Node 1", "node_status": "active", "host_name": "node-1"}
    for path in ("/nginx-runtime", f"/nginx-runtimes/{data['id']}"):
        got = api.get(path)
        assert got.status_code == 200, got.text
        assert keys(ordered(got)[0][1]) == ALWAYS + NODE_KEYS
        assert got.json()["data"] == {**data, **node}
    listed = api.get("/nginx-runtimes")
    assert listed.json() == {"data": [{**data, **node}]}


def test_every_column_is_read_in_order(api, clean_db):
    """The agent fills the state columns; a read shows all 58 in column order."""
    runtime = create(api, tags={"b": 1, "a": {"z": 1, "y": 2}}, metadata={"k": "v"})
    query(clean_db, """
        UPDATE nginx_runtimes SET install_source = 'pkg', discovery_source = 'scan',
          detected_version = '1.25.3', binary_hash = 'abc', configure_arguments = '--with-http_v2',
          nginx_binary_path = '/usr/sbin/nginx', nginx_config_path = '/etc/nginx/nginx.conf',
          nginx_pid_path = '/run/nginx.pid', nginx_service_name = 'nginx',
          nginx_modules_path = '/usr/lib/nginx/modules', nginx_logs_path = '/var/log/nginx',
          nginx_temp_path = '/var/lib/nginx', managed_include_path = '/etc/nginx/q',
          managed_sites_path = '/etc/nginx/q/sites', managed_ssl_path = '/etc/nginx/q/ssl',
          managed_upstreams_path = '/etc/nginx/q/up', managed_cache_path = '/var/cache/q',
          backup_path = '/var/backups/nginx', stub_status_url = 'http://127.0.0.1/status',
          master_pid = 4242, worker_count = 4, uptime_seconds = 9000000000,
          last_validation_status = 'ok', last_validation_error = 'warn', last_validation_at = now(),
          last_reload_at = now(), last_reload_status = 'ok', last_reload_error = 'none',
          last_known_good_config_at = now(), last_known_good_backup_path = '/var/backups/x',
          cluster_role = 'primary', detected_at = now(), managed_at = now()
        WHERE id = %s""", runtime["id"])
    got = api.get(f"/nginx-runtimes/{runtime['id']}")
    pairs = ordered(got)[0][1]
    assert keys(pairs) == RUNTIME_KEYS + NODE_KEYS
    data = got.json()["data"]
    assert (data["master_pid"], data["worker_count"], data["uptime_seconds"]) == (4242, 4, 9000000000)
    assert RFC3339.match(data["last_reload_at"])
    # Free-form objects are written with their keys in byte order, at every depth.
    assert '"tags":{"a":{"y":2,"z":1},"b":1}' in got.text


@pytest.mark.parametrize("body, message", [
    ({"runtime_name": "main"}, "check node existence: "),
    ({"node_id": "not-a-uuid", "runtime_name": "main"}, "check node existence: "),
])
def test_create_needs_a_node_in_uuid_form(api, clean_db, body, message):
    r = api.post("/nginx-runtimes", body)
    assert r.status_code == 500 and r.json()["error"].startswith(message), r.text
    assert "invalid input syntax for type uuid" in r.json()["error"]


def test_create_refuses_an_unknown_node_and_a_second_runtime(api, clean_db):
    missing = str(uuid.uuid4())
    r = api.post("/nginx-runtimes", {"node_id": missing, "runtime_name": "main"})
    assert (r.status_code, r.json()) == (500, {"error": f"node with ID {missing} not found"})

    runtime = create(api)
    r = api.post("/nginx-runtimes", {"node_id": node_id(api), "runtime_name": "second"})
    assert (r.status_code, r.json()) == (500, {"error": SINGLE})
    # A deleted runtime is an inactive row that still counts.
    assert api.delete(f"/nginx-runtimes/{runtime['id']}").status_code == 200
    r = api.post("/nginx-runtimes", {"node_id": node_id(api), "runtime_name": "third"})
    assert (r.status_code, r.json()) == (500, {"error": SINGLE})
    assert query(clean_db, "SELECT count(*) FROM nginx_runtimes")[0][0] == 1


@pytest.mark.parametrize("body, cause", [
    ({"runtime_name": 5}, 'field "runtime_name" must be a string'),
    ({"supports_http2": "yes"}, 'field "supports_http2" must be a boolean'),
    ({"tags": ["a"]}, 'field "tags" must be an object'),
    ({"metadata": "x"}, 'field "metadata" must be an object'),
])
def test_create_binds_json_types(api, clean_db, body, cause):
    r = api.post("/nginx-runtimes", {"node_id": node_id(api), **body})
    assert (r.status_code, r.json()) == (400, {"error": "invalid request body: " + cause})
    assert query(clean_db, "SELECT count(*) FROM nginx_runtimes")[0][0] == 0


def test_create_refuses_malformed_json(api, clean_db):
    r = requests.post(f"{api.srv.url}/api/admin/nginx-runtimes", data="{", timeout=30,
                      headers={**api.headers, "Content-Type": "application/json"})
    assert r.status_code == 400 and r.json()["error"].startswith("invalid request body: "), r.text


def test_list_filters_and_paging(api, clean_db):
    runtime = create(api)
    cases = [
        ("", 1), ("?status=unknown", 1), ("?status=active", 0), ("?runtime_type=nginx", 1),
        ("?management_mode=managed", 0), (f"?node_id={node_id(api)}", 1),
        (f"?node_id={uuid.uuid4()}", 0), ("?limit=500", 1), ("?limit=abc", 0), ("?offset=1", 0),
        ("?status=unknown&management_mode=unmanaged&runtime_type=nginx", 1),
    ]
    for q, count in cases:
        r = api.get("/nginx-runtimes" + q)
        assert r.status_code == 200, (q, r.text)
        data = r.json()["data"]
        assert (len(data) if data else 0) == count, q
        if data:
            assert data[0]["id"] == runtime["id"]
    for q in ("?limit=-1", "?offset=-1", "?node_id=nope"):
        r = api.get("/nginx-runtimes" + q)
        assert r.status_code == 500 and r.json()["error"].startswith("failed to fetch nginx runtimes: "), q


def test_reads_of_unknown_and_malformed_ids(api, clean_db):
    r = api.get(f"/nginx-runtimes/{uuid.uuid4()}")
    assert (r.status_code, r.json()) == (500, {"error": "failed to fetch nginx runtime: no rows in result set"})
    r = api.get("/nginx-runtimes/nope")
    assert r.status_code == 500 and r.json()["error"].startswith("failed to fetch nginx runtime: ")
    assert "uuid" in r.json()["error"]


# --- update and delete ----------------------------------------------------------------------


def test_update_merges_given_keys_only(api, clean_db):
    runtime = create(api, supports_http2=True, supports_stream=True, tags={"a": "1", "b": "2"},
                     nginx_config_path="/etc/nginx/nginx.conf")
    path = f"/nginx-runtimes/{runtime['id']}"

    same = put(api, path, {})
    assert same.status_code == 200, same.text
    before = {k: v for k, v in runtime.items() if k != "updated_at"}
    assert {k: v for k, v in same.json()["data"].items() if k != "updated_at"} == before
    assert same.json()["data"]["updated_at"] != runtime["updated_at"]
    # A role nobody gave is written as the empty text.
    assert row(clean_db, runtime["id"], "cluster_role") == ("",)

    r = put(api, path, {"supports_http2": False, "tags": {"c": "3"}, "runtime_name": None,
                        "status": "active", "nginx_service_name": "nginx@main.service",
                        "backup_path": "", "cluster_role": "primary"})
    assert r.status_code == 200, r.text
    data = r.json()["data"]
    assert (data["supports_http2"], data["supports_stream"], data["runtime_name"], data["status"]) == (
        False, True, "main", "active")
    assert data["tags"] == {"c": "3"}
    assert (data["nginx_service_name"], data["cluster_role"]) == ("nginx@main.service", "primary")
    assert data["nginx_config_path"] == "/etc/nginx/nginx.conf"
    assert api.get(path).json()["data"]["tags"] == {"c": "3"}


@pytest.mark.parametrize("target, body, status, message", [
    ("{unknown}", {}, 500, "nginx runtime not found"),
    ("nope", {}, 500, "fetch current runtime: "),
    ("{id}", {"supports_lua": 1}, 400, 'invalid request body: field "supports_lua" must be a boolean'),
    ("{id}", {"tags": "x"}, 400, 'invalid request body: field "tags" must be an object'),
    ("{id}", {"cluster_role": 3}, 400, 'invalid request body: field "cluster_role" must be a string'),
])
def test_update_errors(api, clean_db, target, body, status, message):
    runtime = create(api)
    path = "/nginx-runtimes/" + target.format(unknown=uuid.uuid4(), id=runtime["id"])
    r = put(api, path, body)
    assert r.status_code == status and r.json()["error"].startswith(message), r.text
    assert row(clean_db, runtime["id"], "updated_at") == (
        query(clean_db, "SELECT created_at FROM nginx_runtimes")[0][0],)


def test_delete_is_soft_and_ignores_unknown_ids(api, clean_db):
    runtime = create(api)
    for rid in (runtime["id"], str(uuid.uuid4())):
        r = api.delete(f"/nginx-runtimes/{rid}")
        assert (r.status_code, r.json()) == (200, {"message": "nginx runtime deleted successfully"})
    assert row(clean_db, runtime["id"], "status") == ("inactive",)
    r = api.delete("/nginx-runtimes/nope")
    assert r.status_code == 500 and r.json()["error"].startswith("failed to delete nginx runtime: ")


# --- paths and service name the agent runs commands with ----------------------------------


@pytest.mark.parametrize("field, value", [
    ("nginx_binary_path", "usr/sbin/nginx"),
    ("nginx_config_path", "/etc/nginx/nginx.conf\n-g daemon off;"),
    ("nginx_pid_path", "/run/nginx\x00.pid"),
    ("managed_sites_path", "../sites"),
    ("backup_path", "/var/backups\x7f"),
    ("nginx_service_name", "nginx; reboot"),
    ("nginx_service_name", "nginx service"),
    ("nginx_service_name", "$(id)"),
    ("nginx_service_name", "--help"),
    ("nginx_service_name", "-.service"),
])
def test_unsafe_paths_and_service_names_are_refused(api, clean_db, field, value):
    runtime = create(api)
    r = put(api, f"/nginx-runtimes/{runtime['id']}", {field: value})
    assert r.status_code == 400, r.text
    assert r.json()["error"].startswith(f"invalid {field}: ")
    assert row(clean_db, runtime["id"], field) == ("",)


def test_create_refuses_unsafe_paths(api, clean_db):
    r = api.post("/nginx-runtimes", {"node_id": node_id(api), "runtime_name": "main",
                                     "nginx_config_path": "nginx.conf"})
    assert (r.status_code, r.json()) == (
        400, {"error": "invalid nginx_config_path: must be an absolute path without control characters"})
    assert query(clean_db, "SELECT count(*) FROM nginx_runtimes")[0][0] == 0


# --- the four tables the agent fills ---------------------------------------------------------


def test_side_tables(api, clean_db):
    runtime = create(api)
    rid = runtime["id"]
    query(clean_db, """
        INSERT INTO nginx_runtime_metrics (runtime_id, active_connections, requests_per_second,
          collection_source, collected_at)
        SELECT %s, CASE WHEN g = 120 THEN 7 END, CASE WHEN g = 120 THEN 1.5 END, 'stub',
               now() - (120 - g) * interval '1 second'
        FROM generate_series(1, 120) g""", rid)
    query(clean_db, """
        INSERT INTO nginx_config_backups (runtime_id, backup_name, metadata, created_at) VALUES
          (%s, 'old', '{}', now() - interval '1 hour'), (%s, 'new', '{"by": "agent"}', now())""", rid, rid)
    query(clean_db, """
        INSERT INTO nginx_reload_events (runtime_id, action_type, status, config_test_passed,
          duration_ms, metadata, created_at) VALUES
          (%s, 'reload', 'ok', false, 12, NULL, now()),
          (%s, 'validate', 'failed', NULL, NULL, '{"x": 1}', now() - interval '1 minute')""", rid, rid)
    query(clean_db, """
        INSERT INTO nginx_managed_sites (runtime_id, domain, config_path, enabled) VALUES
          (%s, 'b.example', '/etc/nginx/b', true), (%s, 'a.example', '/etc/nginx/a', false)""", rid, rid)

    metrics = api.get(f"/nginx-runtimes/{rid}/metrics")
    data = metrics.json()["data"]
    assert len(data) == 50
    assert keys(ordered(metrics)[0][1][0]) == [
        "id", "runtime_id", "active_connections", "accepted_connections", "handled_connections",
        "total_requests", "reading_connections", "writing_connections", "waiting_connections",
        "requests_per_second", "bytes_in_per_second", "bytes_out_per_second", "cpu_percent",
        "memory_bytes", "open_file_descriptors", "avg_request_time_ms", "p95_request_time_ms",
        "p99_request_time_ms", "error_rate", "http_4xx_per_second", "http_5xx_per_second",
        "collection_source", "collected_at"]
    assert (data[0]["active_connections"], data[0]["requests_per_second"], data[1]["active_connections"],
            data[0]["memory_bytes"]) == (7, 1.5, None, None)
    assert len(api.get(f"/nginx-runtimes/{rid}/metrics?limit=500").json()["data"]) == 100
    assert len(api.get(f"/nginx-runtimes/{rid}/metrics?limit=3").json()["data"]) == 3
    assert api.get(f"/nginx-runtimes/{rid}/metrics?limit=x").json() == {"data": None}

    backups = api.get(f"/nginx-runtimes/{rid}/backups").json()["data"]
    assert [b["backup_name"] for b in backups] == ["new", "old"]
    assert backups[0]["metadata"] == {"by": "agent"} and "metadata" not in backups[1]

    events = api.get(f"/nginx-runtimes/{rid}/reload-events")
    first, second = events.json()["data"]
    assert keys(ordered(events)[0][1][0]) == [
        "id", "runtime_id", "action_type", "status", "triggered_by", "config_test_passed",
        "duration_ms", "created_at"]
    assert (first["config_test_passed"], first["duration_ms"]) == (False, 12)
    assert second["metadata"] == {"x": 1} and "config_test_passed" not in second
    assert len(api.get(f"/nginx-runtimes/{rid}/reload-events?limit=1").json()["data"]) == 1

    sites = api.get(f"/nginx-runtimes/{rid}/managed-sites").json()["data"]
    assert [s["domain"] for s in sites] == ["a.example", "b.example"]
    assert "site_id" not in sites[0] and "last_deployed_at" not in sites[0]


@pytest.mark.parametrize("table, message", [
    ("metrics", "failed to fetch metrics: "),
    ("backups", "failed to fetch backups: "),
    ("reload-events", "failed to fetch reload events: "),
    ("managed-sites", "failed to fetch managed sites: "),
])
def test_side_tables_of_unknown_and_malformed_ids(api, clean_db, table, message):
    r = api.get(f"/nginx-runtimes/{uuid.uuid4()}/{table}")
    assert (r.status_code, r.text) == (200, '{"data":null}')
    r = api.get(f"/nginx-runtimes/nope/{table}")
    assert r.status_code == 500 and r.json()["error"].startswith(message), r.text
    if table in ("metrics", "reload-events"):
        r = api.get(f"/nginx-runtimes/{uuid.uuid4()}/{table}?limit=-1")
        assert r.status_code == 500 and r.json()["error"].startswith(message), r.text


def test_routes_need_an_administrator(api):
    for method, path in [("get", "/nginx-runtime"), ("get", "/nginx-runtimes"),
                         ("post", "/nginx-runtimes"), ("put", f"/nginx-runtimes/{uuid.uuid4()}"),
                         ("post", f"/nginx-runtimes/{uuid.uuid4()}/reload")]:
        r = requests.request(method, f"{api.srv.url}/api/admin{path}", timeout=30)
        assert (r.status_code, r.json()) == (401, {"error": "authorization header required"}), path
