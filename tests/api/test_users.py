"""User administration seen from outside: create, list, provisioning tasks,
delete, and the agent jobs each of them leaves in Redis.

Every test signs in as an administrator on a fresh server and registers the
server node through the API first, which opens the readiness gate.
"""

import json
import re
import shutil
import socket
import subprocess
import time
import uuid

import pytest
import requests

from conftest import ADMIN, free_port, query, sign_in, start_server_then_stop_redis, job_list


STEP_KEYS = [
    ("create_linux_user", "Create Linux User"),
    ("set_linux_password", "Set Linux Password"),
    ("create_home_directory", "Create Home Directory"),
    ("create_public_html_directory", "Create Public HTML Directory"),
    ("create_logs_directory", "Create Logs Directory"),
    ("create_ssh_directory", "Create SSH Directory"),
    ("setup_permissions", "Setup Permissions"),
]
PAYLOAD_KEYS = ["user_id", "username", "email", "password", "home_directory", "public_html",
                "logs_directory", "ssh_directory"]
PROVISIONING_QUEUE = "event_queue:user.provisioning.requested"
DEPROVISIONING_QUEUE = "event_queue:user.deprovisioning.requested"
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


# --- helpers ----------------------------------------------------------------------


def counts(db):
    """Rows of every table that a creation writes."""
    return {t: query(db, f"SELECT count(*) FROM {t}")[0][0]
            for t in ("user_account", "user_provisioning_task", "user_provisioning_step", "account_runtime")}


def queued(redis_client, key):
    """The envelopes of a job list, oldest first, with their keys in order."""
    return [json.loads(raw, object_pairs_hook=lambda pairs: pairs) for raw in reversed(job_list(redis_client, key))]


def as_dict(pairs):
    return {k: as_dict(v) if isinstance(v, list) and v and isinstance(v[0], tuple) else v for k, v in pairs}


def step_payloads(db, user_id):
    return query(db, "SELECT s.step_key, s.step_name, s.step_order, s.status, s.progress, s.payload "
                     "FROM user_provisioning_step s JOIN user_provisioning_task t ON t.id = s.task_id "
                     "WHERE t.user_id = %s ORDER BY s.step_order", user_id)


# --- creation -----------------------------------------------------------------------


def test_create_with_password_writes_account_task_steps_runtime_and_job(api, clean_db, redis_client):
    password = "Given-Pass-123!"
    r = api.post("/users", {"username": "alice", "email": "alice@example.com", "password": password,
                            "display_name": "Alice", "locale": "en", "timezone": "Europe/Berlin",
                            "unknown_key": 1})
    assert r.status_code == 201, r.text
    assert list(r.json()) == ["data"]
    user = r.json()["data"]
    assert password not in r.text
    assert "password" not in user and "password_hash" not in user
    assert list(user) == [
        "id", "username", "email", "totp_enabled", "two_factor_enabled", "display_name", "locale",
        "timezone", "role", "role_id", "permissions", "status", "plan", "email_verified",
        "phone_verified", "last_password_change", "login_risk_score", "owned_nodes", "owned_projects",
        "total_sites", "total_bandwidth_gb", "used_bandwidth_gb", "account_storage_gb",
        "used_storage_gb", "metadata", "preferences", "created_at", "updated_at"]
    assert user["username"] == "alice" and user["email"] == "alice@example.com"
    assert (user["role"], user["status"], user["plan"]) == ("user", "active", "free")
    assert user["permissions"] is None and user["metadata"] is None and user["owned_nodes"] is None
    assert user["last_password_change"] == "0001-01-01T00:00:00Z"
    assert RFC3339.match(user["created_at"])

    (pw_hash, role), = query(clean_db, "SELECT u.password_hash, r.name FROM user_account u "
                                       "JOIN role r ON r.id = u.role_id WHERE u.id = %s", user["id"])
    assert role == "user" and pw_hash.startswith("$argon2id$") and password not in pw_hash

    steps = step_payloads(clean_db, user["id"])
    assert [(s[0], s[1], s[2]) for s in steps] == [(k, n, i + 1) for i, (k, n) in enumerate(STEP_KEYS)]
    for _, _, _, status, progress, payload in steps:
        assert (status, progress) == ("pending", 0)
        assert payload == {
            "user_id": user["id"], "username": "alice", "email": "alice@example.com", "password": password,
            "home_directory": "/home/alice", "public_html": "/home/alice/public_html",
            "logs_directory": "/home/alice/logs", "ssh_directory": "/home/alice/.ssh"}
    (task_id, task_status, progress), = query(
        clean_db, "SELECT id::text, status, progress FROM user_provisioning_task WHERE user_id = %s", user["id"])
    assert (task_status, progress) == ("pending", 0)
    assert query(clean_db, "SELECT system_username, home_dir, sites_dir, logs_dir, backup_dir, deleted_at "
                           "FROM account_runtime WHERE account_id = %s", user["id"]) == [
        ("alice", "/home/alice", "/home/alice/public_html", "/home/alice/logs", "/home/alice/backup", None)]

    jobs = queued(redis_client, PROVISIONING_QUEUE)
    assert len(jobs) == 1
    assert [k for k, _ in jobs[0]] == ["type", "id", "priority", "timestamp", "source_id", "user_id",
                                       "payload", "metadata"]
    job = as_dict(jobs[0])
    assert job["type"] == "user.provisioning.requested"
    assert uuid.UUID(job["id"]).version == 4
    assert (job["priority"], job["source_id"], job["user_id"]) == (1, "api-server", user["id"])
    assert RFC3339.match(job["timestamp"])
    assert [k for k, _ in jobs[0][6][1]] == ["task_id", "user_id"]
    assert job["payload"] == {"task_id": task_id, "user_id": user["id"]}
    assert job["metadata"] == {"service": "user-service", "action": "create_user_provisioning"}
    assert 86000 < redis_client.ttl(PROVISIONING_QUEUE) <= 86400

    assert "Event persisted to Redis: type=user.provisioning.requested key=" + PROVISIONING_QUEUE in api.logs()
    assert password not in api.logs()


def test_create_without_password_generates_one_for_the_agent_only(api, clean_db):
    r = api.post("/users", {"username": "bob"})
    assert r.status_code == 201, r.text
    user = r.json()["data"]
    assert "email" not in user and "display_name" not in user
    assert (user["locale"], user["timezone"]) == ("", "")

    payloads = [s[5] for s in step_payloads(clean_db, user["id"])]
    assert len(payloads) == 7
    generated = payloads[0]["password"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{12}", generated)
    assert all(p["password"] == generated for p in payloads)
    # jsonb keeps no key order: compare the key sets.
    assert all(sorted(p) == sorted(PAYLOAD_KEYS) for p in payloads)
    assert payloads[0]["email"] is None
    assert generated not in r.text
    time.sleep(0.2)  # the access log lines are written after the answer
    assert generated not in api.logs()


def test_failed_creation_leaves_no_row(api, clean_db, redis_client):
    before = counts(clean_db)

    r = api.post("/users", {"username": "carol", "role": "nosuch"})
    assert r.status_code == 500
    assert r.json() == {"error": "resolve role nosuch: no rows in result set"}
    assert counts(clean_db) == before

    assert api.post("/users", {"username": "dave", "password": "x-Pass-1"}).status_code == 201
    before = counts(clean_db)
    # The same live name again: the account insert fails inside the transaction.
    r = api.post("/users", {"username": "dave", "password": "other-Pass-2"})
    assert r.status_code == 500
    assert r.json()["error"].startswith("create user: ")
    assert counts(clean_db) == before
    assert len(job_list(redis_client, PROVISIONING_QUEUE)) == 1


@pytest.mark.parametrize("body", ["not json", "[1, 2]", '{"username": 5}', '{"email": true}'])
def test_create_refuses_bodies_that_do_not_decode(api, clean_db, body):
    r = requests.post(f"{api.srv.url}/api/admin/users", data=body,
                      headers={**api.headers, "Content-Type": "application/json"}, timeout=30)
    assert (r.status_code, r.json()) == (400, {"error": "invalid request body"})
    assert counts(clean_db)["user_account"] == 1  # the administrator only


@pytest.mark.parametrize("name", ["", "../../etc", "a/b", "-rf", ".ssh", "x y"])
def test_create_refuses_names_that_are_not_account_names(api, clean_db, name):
    # The name becomes "/home/<name>", created by the agent as root.
    r = api.post("/users", {"username": name})
    assert r.status_code == 400
    assert r.json()["error"].startswith("invalid username")
    assert counts(clean_db)["user_account"] == 1


@pytest.mark.parametrize("name", ["root", "www-data", "postgres", "quelmarin", "0", "1000"])
def test_create_refuses_the_systems_own_names(api, clean_db, redis_client, name):
    # The agent would set a password for, and hand the home of, an account
    # the system runs as.
    r = api.post("/users", {"username": name, "password": "x-Pass-1"})
    assert r.status_code == 400
    assert r.json()["error"].startswith("invalid username: ")
    assert counts(clean_db)["user_account"] == 1
    assert len(job_list(redis_client, PROVISIONING_QUEUE)) == 0


def test_create_refuses_names_of_the_nodes_system_accounts(server_factory, clean_db, password_hash, tmp_path):
    passwd = tmp_path / "passwd"
    passwd.write_text("root:x:0:0:root:/root:/bin/bash\n"
                      "backup:x:34:34:backup:/var/backups:/usr/sbin/nologin\n"
                      "svc-agent:x:999:999::/var/lib/agent:/usr/sbin/nologin\n"
                      "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n")
    srv = server_factory.start(env={"QM_TESTHOST_PASSWD": str(passwd)})
    api = sign_in(srv, clean_db, password_hash)
    for name in ("backup", "svc-agent"):
        r = api.post("/users", {"username": name, "password": "x-Pass-1"})
        assert (r.status_code, r.json()) == (
            400, {"error": f"invalid username: {name} is the name of a system account"}), name
    assert counts(clean_db)["user_account"] == 1
    # A regular account of the node (uid 1000 and above) is not the system's.
    assert api.post("/users", {"username": "alice", "password": "x-Pass-1"}).status_code == 201
    # The file is read at each creation: an account added later counts.
    passwd.write_text(passwd.read_text() + "newsvc:x:120:120::/:/usr/sbin/nologin\n")
    assert api.post("/users", {"username": "newsvc", "password": "x-Pass-1"}).status_code == 400
    # A list that cannot be read fails closed.
    passwd.unlink()
    r = api.post("/users", {"username": "bob", "password": "x-Pass-1"})
    assert r.status_code == 500 and r.json()["error"].startswith("check system accounts: read "), r.text
    assert counts(clean_db)["user_account"] == 2


def test_the_name_of_a_deleted_account_with_live_sites_stays_taken(api, clean_db, redis_client):
    first = api.post("/users", {"username": "frank", "password": "x-Pass-1"}).json()["data"]["id"]
    query(clean_db, "INSERT INTO sites (domain, owner_id, stack) VALUES ('frank.example.com', %s, 'php')", first)
    assert api.delete(f"/users/{first}").status_code == 200
    before = counts(clean_db)
    jobs = len(job_list(redis_client, PROVISIONING_QUEUE))

    # The new account would get the old one's home and its sites.
    r = api.post("/users", {"username": "frank", "password": "x-Pass-2"})
    assert (r.status_code, r.json()) == (
        409, {"error": "username frank belongs to a deleted account that still owns live sites"})
    assert counts(clean_db) == before
    assert len(job_list(redis_client, PROVISIONING_QUEUE)) == jobs

    # Once those sites are gone the name is free again.
    query(clean_db, "UPDATE sites SET deleted_at = now() WHERE owner_id = %s", first)
    assert api.post("/users", {"username": "frank", "password": "x-Pass-2"}).status_code == 201


def test_creation_succeeds_while_redis_is_down(server_factory, clean_db, password_hash, tmp_path):
    api, _ = start_server_then_stop_redis(server_factory, clean_db, password_hash, tmp_path)

    r = api.post("/users", {"username": "erin", "password": "Erin-Pass-1"})
    assert r.status_code == 201, r.text
    user_id = r.json()["data"]["id"]
    assert counts(clean_db)["account_runtime"] == 1
    assert len(step_payloads(clean_db, user_id)) == 7
    logs = api.logs()
    assert "failed to queue provisioning event" not in logs
    assert "Erin-Pass-1" not in logs


# --- listing ------------------------------------------------------------------------


def insert_user(db, name, role="user", created="now()", **columns):
    cols = ["username", "password_hash", "created_at", "role_id"] + list(columns)
    values = ["%s", "'x'", created,
              "(SELECT id FROM role WHERE name = %s)" if role else "NULL"] + ["%s"] * len(columns)
    args = [name] + ([role] if role else []) + list(columns.values())
    return query(db, f"INSERT INTO user_account ({', '.join(cols)}) VALUES ({', '.join(values)}) "
                     "RETURNING id::text", *args)[0][0]


def names(response):
    assert response.status_code == 200, response.text
    return [u["username"] for u in response.json()["data"]]


def test_list_filters_by_role_and_pages_newest_first(api, clean_db):
    insert_user(clean_db, "old", created="now() - interval '3 hours'")
    insert_user(clean_db, "roleless", role=None, created="now() - interval '2 hours'")
    insert_user(clean_db, "newer", created="now() - interval '1 hour'")
    gone = insert_user(clean_db, "gone")
    query(clean_db, "UPDATE user_account SET deleted_at = now(), status = 'deleted' WHERE id = %s", gone)

    assert names(api.get("/users")) == ["newer", "roleless", "old"]
    assert names(api.get("/users", params={"role": "all"})) == ["newer", "roleless", "old"]
    assert names(api.get("/users", params={"role": ""})) == ["newer", "roleless", "old"]
    assert names(api.get("/users", params={"role": "user"})) == ["newer", "roleless", "old"]
    assert names(api.get("/users", params={"role": "system_admin"})) == [ADMIN]
    assert names(api.get("/users", params={"role": "nosuch"})) == []
    assert names(api.get("/users", params={"limit": "2"})) == ["newer", "roleless"]
    assert names(api.get("/users", params={"limit": "2", "offset": "2"})) == ["old"]
    assert names(api.get("/users", params={"limit": ""})) == []
    assert names(api.get("/users", params={"limit": "abc"})) == []
    roleless = next(u for u in api.get("/users").json()["data"] if u["username"] == "roleless")
    assert roleless["role"] == "user" and "role_id" not in roleless

    for bad in ({"limit": "-1"}, {"offset": "-5"}):
        r = api.get("/users", params=bad)
        assert (r.status_code, r.json()) == (500, {"error": "failed to fetch users"})


def test_list_caps_the_page_at_one_hundred(api, clean_db):
    with clean_db.cursor() as cur:
        cur.execute("INSERT INTO user_account (username, password_hash, role_id) "
                    "SELECT 'bulk' || g, 'x', (SELECT id FROM role WHERE name = 'user') "
                    "FROM generate_series(1, 105) g")
    assert len(names(api.get("/users", params={"limit": "500"}))) == 100
    assert len(names(api.get("/users"))) == 20


def test_list_reports_storage_from_runtime_and_disk(api, clean_db, tmp_path):
    insert_user(clean_db, "plain", account_storage_gb=5.5, used_storage_gb=1.25,
                        permissions='["sites:read"]', metadata='{"k": 1}')
    quota = insert_user(clean_db, "quota")
    query(clean_db, "INSERT INTO account_runtime (account_id, system_username, home_dir, disk_quota_mb) "
                    "VALUES (%s, 'quota', '', 2048)", quota)
    home = tmp_path / "home-disk"
    (home / "public_html").mkdir(parents=True)
    (home / "public_html" / "index.html").write_bytes(b"x" * 200_000)
    disk = insert_user(clean_db, "disk")
    query(clean_db, "INSERT INTO account_runtime (account_id, system_username, home_dir) "
                    "VALUES (%s, 'disk', %s)", disk, str(home))

    users = {u["username"]: u for u in api.get("/users").json()["data"]}
    # No runtime row: the figures of the account row.
    assert (users["plain"]["account_storage_gb"], users["plain"]["used_storage_gb"]) == (5.5, 1.25)
    assert users["plain"]["permissions"] == ["sites:read"] and users["plain"]["metadata"] == {"k": 1}
    # A quota and no home directory: the quota, nothing measured.
    assert (users["quota"]["account_storage_gb"], users["quota"]["used_storage_gb"]) == (2.0, 0)
    # A home directory: the size of its file system, and what the tree takes.
    assert users["disk"]["account_storage_gb"] > 0
    used_bytes = users["disk"]["used_storage_gb"] * 2 ** 30
    assert 200_000 <= used_bytes < 1_000_000


# --- provisioning tasks -------------------------------------------------------------


def test_provisioning_task_is_read_back_with_its_steps(api, clean_db):
    user = api.post("/users", {"username": "frank", "password": "Frank-Pass-1"}).json()["data"]
    r = api.get(f"/users/{user['id']}/provisioning-task")
    assert r.status_code == 200, r.text
    tasks = r.json()["data"]
    assert len(tasks) == 1
    task = tasks[0]
    assert list(task) == ["id", "user_id", "status", "progress", "created_at", "updated_at", "steps"]
    assert (task["user_id"], task["status"], task["progress"]) == (user["id"], "pending", 0)
    assert [(s["step_key"], s["step_name"]) for s in task["steps"]] == STEP_KEYS
    assert [s["step_order"] for s in task["steps"]] == list(range(1, 8))
    first = task["steps"][0]
    assert list(first) == ["id", "task_id", "step_key", "step_name", "status", "step_order", "progress",
                           "payload", "created_at", "updated_at"]
    assert first["task_id"] == task["id"] and first["payload"]["username"] == "frank"
    # The initial password stays in the rows for the agent and out of every answer.
    assert all(sorted(s["payload"]) == sorted(k for k in PAYLOAD_KEYS if k != "password")
               for s in task["steps"])
    assert "Frank-Pass-1" not in r.text
    assert all(p["password"] == "Frank-Pass-1" for p in (s[5] for s in step_payloads(clean_db, user["id"])))

    # The agent's progress shows up as written.
    query(clean_db, "UPDATE user_provisioning_step SET status = 'failed', error_message = 'useradd: exit 9', "
                    "started_at = now(), payload = '{}' WHERE task_id = %s AND step_order = 1", task["id"])
    step = api.get(f"/users/{user['id']}/provisioning-task").json()["data"][0]["steps"][0]
    assert step["status"] == "failed" and step["error_message"] == "useradd: exit 9"
    assert "payload" not in step and RFC3339.match(step["started_at"])

    assert api.get(f"/users/{uuid.uuid4()}/provisioning-task").json() == {"data": []}
    r = api.get("/users/not-a-uuid/provisioning-task")
    assert r.status_code == 500
    assert r.json()["error"].startswith("failed to fetch provisioning task: ")

    # A stored payload that is not an object fails the whole list, with the
    # read's own text.
    query(clean_db, "UPDATE user_provisioning_step SET payload = '[1, 2]' WHERE task_id = %s AND step_order = 3",
          task["id"])
    r = api.get(f"/users/{user['id']}/provisioning-task")
    assert r.status_code == 500, r.text
    assert r.json()["error"].startswith("failed to fetch provisioning task: read payload: "), r.text


# --- deletion -----------------------------------------------------------------------


def test_delete_twice_renames_the_tombstone_and_queues_two_jobs(api, clean_db, redis_client):
    user = api.post("/users", {"username": "alexander", "email": "alex@example.com",
                               "password": "Alex-Pass-1"}).json()["data"]
    uid = user["id"]

    r = api.delete(f"/users/{uid}")
    assert (r.status_code, r.json()) == (200, {"message": "user deleted and deprovisioning queued"})
    tomb = f"alexa.deleted.{uid}"
    (name, email, status, deleted), = query(
        clean_db, "SELECT username, email, status::text, deleted_at FROM user_account WHERE id = %s", uid)
    assert (name, email, status) == (tomb, f"deleted+{uid}@deleted.invalid", "deleted")
    assert deleted is not None
    assert query(clean_db, "SELECT deleted_at IS NOT NULL FROM account_runtime WHERE account_id = %s", uid) == [(True,)]
    assert "alexander" not in names(api.get("/users"))

    r = api.delete(f"/users/{uid}")
    assert r.status_code == 200, r.text
    assert query(clean_db, "SELECT username FROM user_account WHERE id = %s", uid) == [(tomb,)]

    jobs = queued(redis_client, DEPROVISIONING_QUEUE)
    assert len(jobs) == 2
    assert [k for k, _ in jobs[0]] == ["type", "id", "priority", "timestamp", "source_id", "user_id",
                                       "payload", "metadata"]
    first, second = as_dict(jobs[0]), as_dict(jobs[1])
    assert first["type"] == "user.deprovisioning.requested"
    assert (first["priority"], first["source_id"], first["user_id"]) == (1, "api-server", uid)
    assert first["payload"] == {"user_id": uid, "username": "alexander"}
    assert first["metadata"] == {"service": "user-service", "action": "delete_user_deprovisioning"}
    assert second["payload"] == {"user_id": uid, "username": tomb}
    assert first["id"] != second["id"]

    # The name is free again for a new account.
    assert api.post("/users", {"username": "alexander", "password": "x-Pass-1"}).status_code == 201


def test_delete_keeps_null_email_and_cuts_names_by_character(api, clean_db):
    uid = insert_user(clean_db, "日本語ユーザー")
    empty = insert_user(clean_db, "empty", email="")
    assert api.delete(f"/users/{uid}").status_code == 200
    assert api.delete(f"/users/{empty}").status_code == 200
    assert query(clean_db, "SELECT username, email FROM user_account WHERE id = %s", uid) == [
        (f"日本語ユー.deleted.{uid}", None)]
    assert query(clean_db, "SELECT email FROM user_account WHERE id = %s", empty) == [(None,)]


def test_delete_of_an_unknown_user_fails(api, clean_db, redis_client):
    r = api.delete(f"/users/{uuid.uuid4()}")
    assert (r.status_code, r.json()) == (500, {"error": "failed to delete user: find user: no rows in result set"})
    r = api.delete("/users/not-a-uuid")
    assert r.status_code == 500 and r.json()["error"].startswith("failed to delete user: find user: ")
    assert len(job_list(redis_client, DEPROVISIONING_QUEUE)) == 0


def test_user_routes_need_an_administrator(api):
    for method, path in (("GET", "/users"), ("POST", "/users"), ("DELETE", f"/users/{uuid.uuid4()}"),
                         ("GET", f"/users/{uuid.uuid4()}/provisioning-task")):
        r = requests.request(method, f"{api.srv.url}/api/admin{path}", json={}, timeout=30)
        assert r.status_code == 401, (method, path, r.text)
