"""Site databases, database users and grants seen from outside: the rows the
routes write, the agent jobs and audit rows they leave, and what they refuse.

Only administrators can sign in, so the user group is exercised by an
administrator on sites it owns (and refused on sites of others).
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

from conftest import ADMIN, free_port, new_site, query, start_server_then_stop_redis, job_list

QUEUE = "event_queue:database.action.requested"
DB_KEYS = ["id", "site_id", "name", "engine", "charset", "collation", "status", "created_at", "updated_at"]
USER_KEYS = ["id", "site_id", "username", "host", "status", "created_at", "updated_at"]
GRANT_KEYS = ["id", "site_id", "database_id", "user_id", "database_name", "username", "host", "privileges",
              "status", "created_at", "updated_at"]
NAME_RULE = "database name may only contain letters, numbers, and underscores, up to 64 characters"
USER_RULE = "database username may only contain letters, numbers, and underscores, up to 64 characters"


# --- fixtures and helpers -------------------------------------------------------------


class Client:
    """Calls one route group ("/api" or "/api/admin") for one site."""

    def __init__(self, admin, prefix, site):
        self.url = f"{admin.srv.url}{prefix}/sites/{site}"
        self.headers = admin.headers

    def call(self, method, path="", body=None, **kw):
        return requests.request(method, self.url + path, json=body, headers=self.headers, timeout=30, **kw)


def admin_id(db):
    return query(db, "SELECT id::text FROM user_account WHERE username = %s", ADMIN)[0][0]


@pytest.fixture
def site(admin, db):
    """A site of another user, reached through the admin group."""
    return Client(admin, "/api/admin", new_site(db)[0])


@pytest.fixture
def own(admin, db):
    """A site of the signed-in administrator, reached through the user group."""
    return Client(admin, "/api", new_site(db, admin_id(db))[0])


def jobs_of(redis_client, site_id):
    """The database jobs of one site, oldest first, as (keys in order, envelope)."""
    out = []
    for raw in reversed(job_list(redis_client, QUEUE)):
        pairs = json.loads(raw, object_pairs_hook=lambda p: p)
        env = json.loads(raw)
        if env.get("site_id") == site_id:
            out.append(([k for k, _ in pairs], env))
    return out


def audit_rows(db, site_id):
    return query(db, "SELECT action, status, database_id::text, user_id::text, grant_id::text, database_name, "
                     "username, host, error_message, metadata FROM site_database_audit_logs "
                     "WHERE site_id = %s ORDER BY created_at", site_id)


def site_id_of(client):
    return client.url.rsplit("/", 1)[1]


def unique_name(prefix="db"):
    return prefix + "_" + uuid.uuid4().hex[:12]


# --- listing ---------------------------------------------------------------------------


def test_a_site_without_databases_lists_empty_lists(site):
    r = site.call("GET", "/databases")
    assert r.status_code == 200, r.text
    assert r.json() == {"data": {"databases": [], "users": [], "grants": [], "connection_info": {
        "host": "localhost", "port": 3306, "engine": "mysql", "adminer_url": "/adminer",
        "phpmyadmin_url": "/_tools/phpmyadmin/", "database_names": [], "database_users": []}}}
    assert list(r.json()["data"]) == ["databases", "users", "grants", "connection_info"]


# --- databases ---------------------------------------------------------------------------


def test_create_database_trims_defaults_queues_and_audits(site, db, redis_client):
    name = unique_name()
    r = site.call("POST", "/databases", {"name": f"  {name}\t"})
    assert r.status_code == 201, r.text
    d = r.json()["data"]
    assert list(d) == DB_KEYS
    sid = site_id_of(site)
    assert (d["site_id"], d["name"], d["engine"], d["charset"], d["collation"], d["status"]) == (
        sid, name, "mysql", "utf8mb4", "utf8mb4_unicode_ci", "pending")

    (keys, job), = jobs_of(redis_client, sid)
    assert keys == ["type", "id", "priority", "timestamp", "source_id", "site_id", "payload", "metadata"]
    assert (job["type"], job["priority"], job["source_id"]) == ("database.action.requested", 2, "api-server")
    assert uuid.UUID(job["id"]).version == 4
    assert job["payload"] == {"database_id": d["id"], "name": name, "charset": "utf8mb4",
                              "collation": "utf8mb4_unicode_ci", "site_id": sid, "action": "create_database"}
    assert job["metadata"] == {"service": "database-service", "action": "create_database"}
    assert audit_rows(db, sid) == [("create_database", "queued", d["id"], None, None, name, "", "", None,
                                    {"source": "api-server"})]

    listed = site.call("GET", "/databases").json()["data"]
    assert [x["id"] for x in listed["databases"]] == [d["id"]]
    assert listed["connection_info"]["database_names"] == [name]


@pytest.mark.parametrize("body, text", [
    ({"name": "a" * 65}, NAME_RULE),
    ({"name": "with-dash"}, NAME_RULE),
    ({"name": "caf\u00e9"}, NAME_RULE),
    ({"name": "ok_name", "charset": "utf8mb4; DROP"}, "charset may only contain letters, numbers, and "
                                                        "underscores, up to 64 characters"),
    ({"name": "ok_name", "collation": "x' OR '1"}, "collation may only contain letters, numbers, and "
                                                     "underscores, up to 64 characters"),
])
def test_create_database_refuses_names_outside_the_rule(site, db, body, text):
    r = site.call("POST", "/databases", body)
    assert (r.status_code, r.json()) == (500, {"error": text})
    assert query(db, "SELECT count(*) FROM site_databases WHERE site_id = %s", site_id_of(site))[0][0] == 0


def test_a_name_of_64_characters_is_accepted(site):
    r = site.call("POST", "/databases", {"name": "n" + uuid.uuid4().hex + "x" * 31})
    assert r.status_code == 201, r.text


@pytest.mark.parametrize("name", ["mysql", "information_schema", "Performance_Schema", "SYS", "root"])
def test_names_of_the_mysql_server_itself_are_refused(site, name):
    r = site.call("POST", "/databases", {"name": name})
    assert r.status_code == 409, r.text
    assert "reserved" in r.json()["error"]


def test_a_database_name_held_by_another_site_is_refused_until_it_is_deleted(admin, site, db, redis_client):
    name = unique_name()
    first = site.call("POST", "/databases", {"name": name})
    assert first.status_code == 201, first.text
    other = Client(admin, "/api/admin", new_site(db)[0])
    r = other.call("POST", "/databases", {"name": name})
    assert (r.status_code, r.json()) == (409, {"error": f"database name {name} is already in use"})
    assert jobs_of(redis_client, site_id_of(other)) == []

    # once the agent has dropped it, the name is free again
    query(db, "UPDATE site_databases SET deleted_at = now() WHERE id = %s", first.json()["data"]["id"])
    assert other.call("POST", "/databases", {"name": name}).status_code == 201


def test_delete_database_marks_it_deleting_and_keeps_listing_it(site, db, redis_client):
    d = site.call("POST", "/databases", {"name": unique_name()}).json()["data"]
    query(db, "UPDATE site_databases SET error_message = 'agent failed' WHERE id = %s", d["id"])
    r = site.call("DELETE", f"/databases/{d['id']}")
    assert (r.status_code, r.json()) == (200, {"message": "database deletion queued successfully"})
    listed = site.call("GET", "/databases").json()["data"]["databases"]
    assert [(x["id"], x["status"], "error_message" in x) for x in listed] == [(d["id"], "deleting", False)]
    job = jobs_of(redis_client, site_id_of(site))[-1][1]
    assert job["payload"] == {"database_id": d["id"], "name": d["name"], "site_id": site_id_of(site),
                              "action": "delete_database"}


# --- users -------------------------------------------------------------------------------


def test_create_user_defaults_host_and_keeps_the_password_out_of_rows_answers_and_logs(admin, site, db,
                                                                                       redis_client):
    password = "  Secret-Pass-42  "
    username = unique_name("u")
    r = site.call("POST", "/database-users", {"username": username, "password": password})
    assert r.status_code == 201, r.text
    u = r.json()["data"]
    assert list(u) == USER_KEYS
    assert (u["username"], u["host"], u["status"]) == (username, "localhost", "pending")
    sid = site_id_of(site)
    job = jobs_of(redis_client, sid)[-1][1]
    assert job["payload"] == {"user_id": u["id"], "username": username, "host": "localhost",
                              "password": password, "site_id": sid, "action": "create_user"}
    assert "password" not in json.dumps(job["metadata"])

    assert site.call("GET", "/databases").json()["data"]["connection_info"]["database_users"] == [
        f"{username}@localhost"]
    r2 = site.call("PUT", f"/database-users/{u['id']}/password", {"password": "Other-Pass-7"})
    assert (r2.status_code, r2.json()) == (200, {"message": "password update queued successfully"})
    job = jobs_of(redis_client, sid)[-1][1]
    assert (job["payload"]["action"], job["payload"]["password"]) == ("set_password", "Other-Pass-7")
    assert query(db, "SELECT status FROM site_database_users WHERE id = %s", u["id"]) == [("updating",)]

    stored = json.dumps(query(db, "SELECT row_to_json(a) FROM site_database_audit_logs a WHERE site_id = %s",
                              sid)) + json.dumps(query(db, "SELECT row_to_json(u) FROM site_database_users u "
                                                           "WHERE site_id = %s", sid))
    time.sleep(0.2)  # log lines are written after the answer
    for secret in ("Secret-Pass-42", "Other-Pass-7"):
        assert secret not in stored and secret not in r.text and secret not in admin.logs()


@pytest.mark.parametrize("body, status, text", [
    ({"username": "u1", "password": "   "}, 500, "password is required"),
    ({"username": "u1", "password": "\u00a0\u3000"}, 500, "password is required"),
    ({"username": "u1"}, 400, None),
    ({"username": "u1", "password": ""}, 400, None),
    ({"username": "bad-name", "password": "p"}, 500, USER_RULE),
    ({"username": "u1", "password": "p", "host": "evil'host"}, 500,
     "host may only contain letters, numbers, '.', '-', '%', '_' and ':', up to 255 characters"),
    ({"username": "u1", "password": "p", "host": "h" * 256}, 500,
     "host may only contain letters, numbers, '.', '-', '%', '_' and ':', up to 255 characters"),
])
def test_create_user_refusals(site, db, body, status, text):
    r = site.call("POST", "/database-users", body)
    assert r.status_code == status, r.text
    if text is None:
        assert r.json()["error"].startswith("invalid request body: ")
    else:
        assert r.json() == {"error": text}
    assert query(db, "SELECT count(*) FROM site_database_users WHERE site_id = %s", site_id_of(site))[0][0] == 0


def test_an_account_held_by_another_site_is_refused_also_with_the_host_in_other_case(admin, site, db):
    username = unique_name("u")
    assert site.call("POST", "/database-users", {"username": username, "password": "p",
                                                 "host": "10.0.0.%"}).status_code == 201
    other = Client(admin, "/api/admin", new_site(db)[0])
    r = other.call("POST", "/database-users", {"username": username, "password": "p", "host": "10.0.0.%"})
    assert (r.status_code, r.json()) == (409, {"error": f"database user {username}@10.0.0.% already exists"})
    assert other.call("POST", "/database-users", {"username": username, "password": "p",
                                                  "host": "LocalHost"}).status_code == 201
    r = other.call("POST", "/database-users", {"username": username, "password": "p", "host": "localhost"})
    assert r.status_code == 409, r.text
    r = other.call("POST", "/database-users", {"username": "ROOT", "password": "p"})
    assert r.status_code == 409 and "reserved" in r.json()["error"]


def test_delete_user_and_unknown_ids(admin, site, db, redis_client):
    u = site.call("POST", "/database-users", {"username": unique_name("u"), "password": "p"}).json()["data"]
    r = site.call("DELETE", f"/database-users/{u['id']}")
    assert (r.status_code, r.json()) == (200, {"message": "database user deletion queued successfully"})
    job = jobs_of(redis_client, site_id_of(site))[-1][1]
    assert job["payload"] == {"user_id": u["id"], "username": u["username"], "host": "localhost",
                              "site_id": site_id_of(site), "action": "delete_user"}

    # rows of another site are not found, and neither are unknown or malformed ids
    other = Client(admin, "/api/admin", new_site(db)[0])
    foreign_db = other.call("POST", "/databases", {"name": unique_name()}).json()["data"]["id"]
    cases = [("DELETE", f"/databases/{foreign_db}", None, "database not found"),
             ("DELETE", f"/databases/{uuid.uuid4()}", None, "database not found"),
             ("DELETE", f"/database-users/{uuid.uuid4()}", None, "database user not found"),
             ("PUT", f"/database-users/{uuid.uuid4()}/password", {"password": "p"}, "database user not found")]
    for method, path, body, text in cases:
        r = site.call(method, path, body)
        assert (r.status_code, r.json()) == (500, {"error": text}), path
    r = site.call("DELETE", "/databases/not-a-uuid")
    assert r.status_code == 500 and r.json()["error"]


# --- grants -------------------------------------------------------------------------------


def test_assigning_twice_updates_the_one_grant(site, db, redis_client):
    d = site.call("POST", "/databases", {"name": unique_name()}).json()["data"]
    u = site.call("POST", "/database-users", {"username": unique_name("u"), "password": "p"}).json()["data"]
    first = site.call("POST", "/database-grants", {"database_id": d["id"], "user_id": u["id"]})
    assert first.status_code == 201, first.text
    g = first.json()["data"]
    assert list(g) == GRANT_KEYS
    assert (g["database_name"], g["username"], g["host"], g["privileges"], g["status"]) == (
        d["name"], u["username"], "localhost", ["ALL"], "pending")

    query(db, "UPDATE site_database_grants SET status = 'active', error_message = 'x' WHERE id = %s", g["id"])
    second = site.call("POST", "/database-grants", {"database_id": d["id"], "user_id": u["id"],
                                                    "privileges": ["select", "Insert", "SHOW VIEW"]})
    assert second.status_code == 201, second.text
    g2 = second.json()["data"]
    assert (g2["id"], g2["privileges"], g2["status"], "error_message" in g2) == (
        g["id"], ["select", "Insert", "SHOW VIEW"], "pending", False)
    assert query(db, "SELECT count(*) FROM site_database_grants WHERE database_id = %s", d["id"])[0][0] == 1

    job = jobs_of(redis_client, site_id_of(site))[-1][1]
    assert job["payload"] == {"grant_id": g["id"], "database_id": d["id"], "user_id": u["id"],
                              "database": d["name"], "username": u["username"], "host": "localhost",
                              "privileges": ["select", "Insert", "SHOW VIEW"], "site_id": site_id_of(site),
                              "action": "assign_user"}
    assert audit_rows(db, site_id_of(site))[-1][:8] == (
        "assign_user", "queued", d["id"], u["id"], g["id"], d["name"], u["username"], "localhost")

    # an empty list means every privilege; the grant is listed while both ends live
    empty = site.call("POST", "/database-grants", {"database_id": d["id"], "user_id": u["id"], "privileges": []})
    assert empty.json()["data"]["privileges"] == ["ALL"]
    assert len(site.call("GET", "/databases").json()["data"]["grants"]) == 1
    query(db, "UPDATE site_database_users SET deleted_at = now() WHERE id = %s", u["id"])
    assert site.call("GET", "/databases").json()["data"]["grants"] == []


@pytest.mark.parametrize("privileges", [["SELECT", "ALL; DROP DATABASE x"], ["SELEC"], [""], ["select "]])
def test_privileges_that_mysql_does_not_know_are_refused(site, db, privileges):
    d = site.call("POST", "/databases", {"name": unique_name()}).json()["data"]
    u = site.call("POST", "/database-users", {"username": unique_name("u"), "password": "p"}).json()["data"]
    r = site.call("POST", "/database-grants", {"database_id": d["id"], "user_id": u["id"],
                                               "privileges": privileges})
    assert r.status_code == 500 and r.json()["error"].startswith("unknown privilege"), r.text
    assert query(db, "SELECT count(*) FROM site_database_grants WHERE database_id = %s", d["id"])[0][0] == 0


def test_server_wide_privileges_are_refused_before_any_lookup(site, db, redis_client):
    d = site.call("POST", "/databases", {"name": unique_name()}).json()["data"]
    u = site.call("POST", "/database-users", {"username": unique_name("u"), "password": "p"}).json()["data"]
    jobs = len(jobs_of(redis_client, site_id_of(site)))
    for privilege in ["FILE", "super", "SHUTDOWN", "PROCESS", "RELOAD", "CREATE USER", "GRANT OPTION",
                      "REPLICATION SLAVE", "SHOW DATABASES"]:
        error = {"error": f"privilege {privilege} applies to the whole MySQL server and cannot be granted on a "
                          "site database"}
        r = site.call("POST", "/database-grants", {"database_id": d["id"], "user_id": u["id"],
                                                   "privileges": ["SELECT", privilege]})
        assert (r.status_code, r.json()) == (500, error), privilege
        # Before the lookups: ids that name nothing answer the same.
        r = site.call("POST", "/database-grants", {"database_id": str(uuid.uuid4()), "user_id": str(uuid.uuid4()),
                                                   "privileges": [privilege]})
        assert (r.status_code, r.json()) == (500, error), privilege
    assert query(db, "SELECT count(*) FROM site_database_grants WHERE database_id = %s", d["id"])[0][0] == 0
    assert len(jobs_of(redis_client, site_id_of(site))) == jobs


# --- access and bodies ------------------------------------------------------------------------


def test_user_group_reaches_only_the_callers_live_sites(admin, own, db):
    assert own.call("GET", "/databases").status_code == 200
    assert own.call("POST", "/databases", {"name": unique_name()}).status_code == 201

    foreign = Client(admin, "/api", new_site(db)[0])
    deleted_id, _ = new_site(db, admin_id(db))
    query(db, "UPDATE sites SET deleted_at = now() WHERE id = %s", deleted_id)
    for client in (foreign, Client(admin, "/api", deleted_id), Client(admin, "/api", "not-a-uuid"),
                   Client(admin, "/api/admin", deleted_id), Client(admin, "/api/admin", "not-a-uuid")):
        for method, path, body in [("GET", "/databases", None), ("POST", "/databases", {"name": "x"}),
                                   ("DELETE", f"/databases/{uuid.uuid4()}", None)]:
            r = client.call(method, path, body)
            assert (r.status_code, r.json()) == (404, {"error": "site not found"}), (client.url, path)

    r = requests.get(own.url + "/databases", timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": "authorization header required"})


@pytest.mark.parametrize("path, body", [
    ("/databases", {"name": 5}),
    ("/databases", {"name": "ok", "charset": ["utf8"]}),
    ("/database-users", {"username": "u", "password": True}),
    ("/database-grants", {"database_id": "a", "user_id": "b", "privileges": "ALL"}),
    ("/database-grants", {"database_id": "a"}),
    ("/databases", None),
])
def test_bodies_of_the_wrong_shape_are_refused_before_any_lookup(admin, db, path, body):
    # a site of another owner on the user group: a lookup would answer 404
    foreign = Client(admin, "/api", new_site(db)[0])
    r = foreign.call("POST", path, body)
    assert r.status_code == 400, r.text
    assert r.json()["error"].startswith("invalid request body: ")


# --- Redis down ---------------------------------------------------------------------------------


def test_changes_commit_and_are_audited_while_redis_is_down(server_factory, clean_db, password_hash, tmp_path):
    api, _ = start_server_then_stop_redis(server_factory, clean_db, password_hash, tmp_path)

    site = Client(api, "/api/admin", new_site(clean_db)[0])
    r = site.call("POST", "/databases", {"name": "while_down"})
    assert r.status_code == 201, r.text
    assert r.json()["data"]["status"] == "pending"
    assert [row[:2] for row in audit_rows(clean_db, site_id_of(site))] == [("create_database", "queued")]
    # The job waits in the outbox for Redis to return.
    assert "failed to queue database event" not in api.logs()
