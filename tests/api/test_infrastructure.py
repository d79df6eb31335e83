"""The server node seen from outside: readiness, registration, the listing and
the agent key's life cycle (regenerate, revoke, delete).

Every test starts on an empty database with an administrator signed in; the
node is registered through the API where a test needs one. The tests share
the module's server, except those that depend on a server's own state (the
readiness answer it caches, a restart), which start their own.
"""

import hashlib
import re
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import NODE, ordered, query, sign_in

NODE_KEYS = ["id", "hostname", "display_name", "node_type", "status", "ip_address", "port",
             "region", "datacenter", "rack_unit", "cpu_cores", "memory_gb", "disk_gb",
             "supports_web", "supports_db", "supports_mail", "supports_dns", "is_localhost",
             "bind_address", "tags", "notes", "metadata", "first_seen", "last_heartbeat",
             "created_at", "updated_at"]
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


@pytest.fixture(scope="module")
def admin_per_test():
    """Each test starts on an empty database with no node yet."""
    return True


@pytest.fixture
def fresh_admin(server_factory, clean_db, password_hash):
    """A server of its own with an administrator signed in and no node yet."""
    return sign_in(server_factory.start(), clean_db, password_hash, register=False)


def status(api):
    r = requests.get(f"{api.srv.url}/api/infrastructure/status", timeout=30)
    assert r.status_code == 200
    return r.json()["is_ready"]


def test_registration_answers_the_key_once_and_stores_only_its_digest(fresh_admin, clean_db):
    admin = fresh_admin
    assert status(admin) is False
    r = admin.post("/infrastructure/register", NODE)
    assert r.status_code == 200, r.text
    body = ordered(r)
    assert [k for k, _ in body] == ["api_key", "message", "node"]
    answer = r.json()
    assert answer["message"] == "Node registered successfully"

    key = answer["api_key"]
    assert len(key) == 71 and key[6] == "_" and re.fullmatch(r"[0-9a-f]{64}", key[7:])

    node = dict(body)["node"]
    assert [k for k, _ in node] == NODE_KEYS
    node = answer["node"]
    assert uuid.UUID(node["id"]).version == 4
    assert (node["hostname"], node["display_name"], node["node_type"], node["status"],
            node["ip_address"], node["port"]) == ("node-1", "Node 1", "single", "active", "127.0.0.1", 8443)
    assert all(node[k] is True for k in ("supports_web", "supports_db", "supports_mail",
                                         "supports_dns", "is_localhost"))
    assert node["bind_address"] == "0.0.0.0"
    assert (node["tags"], node["metadata"], node["notes"], node["last_heartbeat"]) == (None, None, "", None)
    assert node["created_at"] == node["updated_at"] == "0001-01-01T00:00:00Z"
    assert RFC3339.match(node["first_seen"])

    (stored, ip), = query(clean_db, "SELECT api_key, ip_address::text FROM server_nodes WHERE id = %s",
                          node["id"])
    assert stored == hashlib.sha256(key.encode()).hexdigest() != key[7:]
    assert ip == "127.0.0.1/32"
    assert key not in admin.logs()
    assert status(admin) is True


@pytest.mark.parametrize("change, message", [
    ({"hostname": ""}, None),
    ({"hostname": None}, None),
    ({"node_type": None}, None),
    ({"ip_address": ""}, None),
    ({"port": None}, None),
    ({"port": 0}, None),
    ({"port": 70000}, None),
    ({"port": "80"}, None),
    ({"port": 80.5}, None),
    ({"hostname": 7}, None),
    ({"node_type": "cluster"}, "Only single node (standalone) type is supported"),
])
def test_registration_body_rules(admin, clean_db, change, message):
    body = {k: v for k, v in {**NODE, **change}.items() if v is not None}
    r = admin.post("/infrastructure/register", body)
    assert r.status_code == 400, r.text
    assert list(r.json()) == ["error"]
    if message:
        assert r.json()["error"] == message
    assert query(clean_db, "SELECT count(*) FROM server_nodes")[0][0] == 0


def test_registration_refuses_malformed_json(admin):
    r = requests.post(f"{admin.srv.url}/api/admin/infrastructure/register", data=b'{"hostname": "n1", ',
                      headers={**admin.headers, "Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 400


def test_one_node_only_until_it_is_deleted(admin, clean_db):
    first = admin.post("/infrastructure/register", NODE).json()["node"]["id"]
    r = admin.post("/infrastructure/register", {**NODE, "hostname": "node-2"})
    assert (r.status_code, r.json()) == (409, {"error": "A server node has already been registered. "
                                                        "Multiple server node registrations are not allowed."})

    r = admin.delete(f"/infrastructure/nodes/{first}")
    assert (r.status_code, r.json()) == (200, {"message": "Node deleted successfully"})
    assert query(clean_db, "SELECT status, deleted_at IS NOT NULL FROM server_nodes WHERE id = %s",
                 first) == [("inactive", True)]
    # The gate closes again at once (the listing itself is behind it).
    assert status(admin) is False
    assert admin.get("/infrastructure/nodes").status_code == 403

    r = admin.post("/infrastructure/register", {**NODE, "hostname": "node-2"})
    assert r.status_code == 200
    assert [n["hostname"] for n in admin.get("/infrastructure/nodes").json()] == ["node-2"]


def test_concurrent_registrations_leave_one_live_node(admin, clean_db):
    # Eight registrations at once: all may pass the "already registered"
    # check before any of them inserts; the schema lets only one through and
    # the others get the same answer as after the check.
    barrier = threading.Barrier(8)

    def register(i):
        barrier.wait()
        return admin.post("/infrastructure/register", {**NODE, "hostname": f"node-{i}"})

    with ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(register, range(8)))
    codes = sorted(r.status_code for r in answers)
    assert codes == [200] + [409] * 7, [r.text for r in answers]
    for r in answers:
        if r.status_code == 409:
            assert r.json() == {"error": "A server node has already been registered. "
                                         "Multiple server node registrations are not allowed."}
    winner = next(r.json() for r in answers if r.status_code == 200)
    assert query(clean_db, "SELECT id::text FROM server_nodes WHERE deleted_at IS NULL") == \
        [(winner["node"]["id"],)]
    # The listing shows the winner alone.
    assert [n["id"] for n in admin.get("/infrastructure/nodes").json()] == [winner["node"]["id"]]


@pytest.mark.parametrize("age, listed", [(None, "offline"), ("5 seconds", "active"),
                                         ("29 seconds", "active"), ("31 seconds", "offline")])
def test_listing_status_comes_from_the_heartbeat_age(admin, clean_db, age, listed):
    node = admin.post("/infrastructure/register", NODE).json()["node"]["id"]
    if age:
        query(clean_db, "UPDATE server_nodes SET last_heartbeat = now() - %s::interval, status = 'inactive' "
                        "WHERE id = %s", age, node)
    nodes = admin.get("/infrastructure/nodes").json()
    assert [(n["id"], n["status"]) for n in nodes] == [(node, listed)]
    assert nodes[0]["ip_address"] == "127.0.0.1/32"
    assert (nodes[0]["last_heartbeat"] is None) == (age is None)
    assert RFC3339.match(nodes[0]["created_at"]) and not nodes[0]["created_at"].startswith("0001")


def test_regenerate_and_revoke_change_the_stored_key(admin, clean_db):
    reg = admin.post("/infrastructure/register", NODE).json()
    node, first_key = reg["node"]["id"], reg["api_key"]

    r = admin.post(f"/infrastructure/nodes/{node}/regenerate-token")
    assert r.status_code == 200 and list(r.json()) == ["api_key"]
    second_key = r.json()["api_key"]
    assert second_key != first_key and len(second_key) == 71
    digest, = query(clean_db, "SELECT api_key FROM server_nodes WHERE id = %s", node)[0]
    assert digest == hashlib.sha256(second_key.encode()).hexdigest()

    r = admin.post(f"/infrastructure/nodes/{node.upper()}/revoke")
    assert (r.status_code, r.json()) == (200, {"message": "Token revoked successfully"})
    assert query(clean_db, "SELECT api_key, status, deleted_at FROM server_nodes WHERE id = %s",
                 node) == [(None, "inactive", None)]
    # Still live: still listed, the gate stays open, no second registration.
    assert [n["id"] for n in admin.get("/infrastructure/nodes").json()] == [node]
    assert admin.post("/infrastructure/register", NODE).status_code == 409
    assert admin.get("/users").status_code == 200


def test_a_revoked_node_is_reported_at_the_next_start(fresh_admin, clean_db):
    admin = fresh_admin
    node = admin.post("/infrastructure/register", NODE).json()["node"]["id"]
    admin.post(f"/infrastructure/nodes/{node}/revoke")
    admin.srv.restart()
    assert admin.srv.wait_for_stdout(r"^Warning: failed to load nodes from database: .+$")


def test_node_id_forms_and_unknown_nodes(admin, clean_db):
    admin.post("/infrastructure/register", NODE)
    unknown = uuid.uuid4()
    for form in (str(unknown), str(unknown).upper(), unknown.hex, "{" + str(unknown) + "}",
                 "urn:uuid:" + str(unknown)):
        # Revoke and delete of an id without a live row change nothing.
        assert admin.post(f"/infrastructure/nodes/{form}/revoke").json() == \
            {"message": "Token revoked successfully"}
        assert admin.delete(f"/infrastructure/nodes/{form}").json() == \
            {"message": "Node deleted successfully"}
    # Regeneration never hands out a key that is recorded nowhere.
    r = admin.post(f"/infrastructure/nodes/{unknown}/regenerate-token")
    assert (r.status_code, r.json()) == (404, {"error": "node not found"})
    assert query(clean_db, "SELECT count(*) FROM server_nodes WHERE api_key IS NOT NULL")[0][0] == 1

    for method, path in (("POST", "/infrastructure/nodes/{}/regenerate-token"),
                         ("POST", "/infrastructure/nodes/{}/revoke"),
                         ("DELETE", "/infrastructure/nodes/{}")):
        for bad in ("not-a-uuid", str(unknown)[:-1], str(unknown) + "0"):
            call = admin.post if method == "POST" else admin.delete
            r = call(path.format(bad))
            assert (r.status_code, r.json()) == (400, {"error": "invalid node id"}), (method, path, bad)


def test_registration_needs_an_administrator(admin, clean_db):
    r = requests.post(f"{admin.srv.url}/api/admin/infrastructure/register", json=NODE, timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": "authorization header required"})
    assert query(clean_db, "SELECT count(*) FROM server_nodes")[0][0] == 0
