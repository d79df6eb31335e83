"""Site life cycle seen from outside: create, read, list, update, delete,
suspend, configuration jobs, the owners' site counters and the jobs left in
Redis.

One server and one signed-in administrator serve the whole module; every
test makes its own owners and domains, so tests do not see each other's rows.
The administrator also owns sites: the user routes act on the caller's own
sites whatever the role.
"""

import json
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse
import uuid

import pytest
import requests

from conftest import ADMIN, DATABASE_URL, free_port, query, sign_in, start_server_then_stop_redis, job_list, Relay

SITE_KEYS = ["id", "domain", "owner_id", "stack", "php_version", "docroot", "log_dir", "ssl_enabled",
             "aliases", "is_active", "config_status", "created_at", "updated_at"]
CONFIG_QUEUE = "event_queue:site.config.requested"
DELETION_QUEUE = "event_queue:site.deletion.requested"


def call(api, method, path, body=None, user_route=False, raw=None):
    prefix = "/api" if user_route else "/api/admin"
    kw = {"json": body} if raw is None else {"data": raw, "headers": {**api.headers,
                                                                       "Content-Type": "application/json"}}
    kw.setdefault("headers", api.headers)
    return requests.request(method, f"{api.srv.url}{prefix}{path}", timeout=30, **kw)


def make_user(db, status="active", deleted=False, total_sites=0):
    name = "owner-" + uuid.uuid4().hex[:10]
    return query(db, "INSERT INTO user_account (username, password_hash, status, total_sites, deleted_at) "
                     "VALUES (%s, 'x', %s, %s, CASE WHEN %s THEN now() END) RETURNING id::text, username",
                 name, status, total_sites, deleted)[0]


def domain():
    return f"site-{uuid.uuid4().hex[:10]}.example.com"


def total_sites(db, user_id):
    return query(db, "SELECT total_sites FROM user_account WHERE id = %s", user_id)[0][0]


def create(api, owner_id, **fields):
    body = {"domain": domain(), "owner_id": owner_id, "stack": "php", **fields}
    r = call(api, "POST", "/sites", body)
    assert r.status_code == 201, r.text
    return r.json()["data"]


def site_row(db, site_id, columns="is_active, config_status, config_error, deleted_at IS NOT NULL"):
    return query(db, f"SELECT {columns} FROM sites WHERE id = %s", site_id)[0]


def jobs(redis_client, key, site_id):
    out = [json.loads(raw, object_pairs_hook=lambda p: p) for raw in reversed(job_list(redis_client, key))]
    return [j for j in out if dict(j).get("site_id") == site_id]


# --- creation -------------------------------------------------------------------------


def test_create_fills_defaults_from_the_owner_and_counts_the_site(admin, db, redis_client):
    owner_id, username = make_user(db)
    d = domain()
    r = call(admin, "POST", "/sites", {"domain": d, "owner_id": owner_id, "stack": "node", "unknown": 1})
    assert r.status_code == 201, r.text
    assert list(r.json()) == ["data"]
    site = r.json()["data"]
    assert list(site) == SITE_KEYS
    assert site["docroot"] == f"/home/{username}/sites/{d}/public_html"
    assert site["log_dir"] == f"/home/{username}/sites/{d}/logs"
    assert site["aliases"] == [f"www.{d}"]
    assert (site["php_version"], site["ssl_enabled"], site["is_active"], site["config_status"]) == (
        "0.0", False, True, "pending")
    assert (site["owner_id"], site["stack"]) == (owner_id, "node")
    assert total_sites(db, owner_id) == 1
    assert jobs(redis_client, CONFIG_QUEUE, site["id"]) == []  # creation queues nothing

    # An empty alias list stays empty; null gives the www alias; given values are kept.
    assert create(admin, owner_id, aliases=[])["aliases"] == []
    assert create(admin, owner_id, aliases=None)["aliases"][0].startswith("www.")
    full = create(admin, owner_id, aliases=["*.shop.example.com"], node_port=3000, php_version="8.2",
                  docroot="/srv/x", log_dir="/srv/x/logs", ssl_enabled=True, ssl_cert_path="/c", ssl_key_path="/k")
    assert (full["aliases"], full["node_port"], full["php_version"], full["docroot"], full["log_dir"]) == (
        ["*.shop.example.com"], 3000, "8.2", "/srv/x", "/srv/x/logs")
    assert (full["ssl_enabled"], full["ssl_cert_path"], full["ssl_key_path"]) == (True, "/c", "/k")
    assert total_sites(db, owner_id) == 4


def test_create_refuses_bad_owners_and_taken_domains_without_writing(admin, db):
    active_id, _ = make_user(db)
    locked_id, _ = make_user(db, status="locked")
    gone_id, _ = make_user(db, deleted=True)
    missing_id = str(uuid.uuid4())
    taken = create(admin, active_id)["domain"]
    reused = create(admin, active_id)
    assert call(admin, "DELETE", f"/sites/{reused['id']}").status_code == 200
    counters = "SELECT (SELECT count(*) FROM sites), (SELECT sum(total_sites) FROM user_account)"
    before = query(db, counters)

    cases = [
        ({"owner_id": missing_id}, f"owner user with ID {missing_id} not found"),
        ({"owner_id": gone_id}, f"owner user with ID {gone_id} not found"),
        ({"owner_id": locked_id}, f"owner user with ID {locked_id} is not active (status: locked)"),
        ({"owner_id": active_id, "domain": taken}, f"domain {taken} is already registered"),
        # Host names compare without regard to case.
        ({"owner_id": active_id, "domain": taken.upper()}, f"domain {taken.upper()} is already registered"),
    ]
    for fields, error in cases:
        r = call(admin, "POST", "/sites", {"domain": domain(), "stack": "php", **fields})
        assert (r.status_code, r.json()) == (500, {"error": error}), fields
    assert query(db, counters) == before

    # A domain that only a deleted site used is free again.
    again = call(admin, "POST", "/sites", {"domain": reused["domain"], "owner_id": active_id, "stack": "php"})
    assert again.status_code == 201, again.text


def test_the_unique_index_decides_a_creation_race(admin, db):
    owner_id, _ = make_user(db)
    d = domain()
    results = []

    def post(name):
        results.append(call(admin, "POST", "/sites", {"domain": name, "owner_id": owner_id, "stack": "php"}))

    threads = [threading.Thread(target=post, args=(d if i % 2 else d.upper(),)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status_code for r in results) == [201, 500, 500, 500, 500, 500]
    for r in results:
        if r.status_code == 500:
            error = r.json()["error"]
            assert error.endswith("is already registered") or error.startswith("insert site: "), error
    assert query(db, "SELECT count(*) FROM sites WHERE lower(domain) = %s AND deleted_at IS NULL", d) == [(1,)]
    assert total_sites(db, owner_id) == 1


@pytest.mark.parametrize("raw, error", [
    ("", "invalid request body: request body is empty"),
    ("{bad", None),
    ("[1]", "invalid request body: request body must be a JSON object"),
    ('{"domain": 5}', 'invalid request body: field "domain" must be a string'),
    ('{"aliases": "www.x.com"}', 'invalid request body: field "aliases" must be a list of strings'),
    ('{"node_port": "80"}', 'invalid request body: field "node_port" must be an integer'),
    ('{"ssl_enabled": "yes"}', 'invalid request body: field "ssl_enabled" must be a boolean'),
])
def test_create_refuses_bodies_that_do_not_decode(admin, db, raw, error):
    before = query(db, "SELECT count(*) FROM sites")
    r = call(admin, "POST", "/sites", raw=raw)
    assert r.status_code == 400
    if error is None:
        assert r.json()["error"].startswith("invalid request body: ")
    else:
        assert r.json() == {"error": error}
    assert query(db, "SELECT count(*) FROM sites") == before


@pytest.mark.parametrize("fields, what", [
    ({"domain": ""}, "domain"),
    ({"domain": "../../etc"}, "domain"),
    ({"domain": "a/b.example.com"}, "domain"),
    ({"domain": "a..example.com"}, "domain"),
    ({"domain": "x.com; include /etc/passwd"}, "domain"),
    ({"domain": "tab\tx.com"}, "domain"),
    ({"domain": "*.example.com"}, "domain"),
    ({"domain": "a" * 250 + ".com"}, "domain"),
    ({"aliases": ["ok.example.com", "bad alias.com"]}, "alias"),
    ({"aliases": ["*"]}, "alias"),
])
def test_create_refuses_names_that_are_not_host_names(admin, db, fields, what):
    owner_id, _ = make_user(db)
    body = {"domain": domain(), "owner_id": owner_id, "stack": "php", **fields}
    r = call(admin, "POST", "/sites", body)
    assert r.status_code == 400, r.text
    assert r.json()["error"].startswith(f"invalid request body: {what} "), r.text
    assert r.json()["error"].endswith("is not a valid host name")
    assert total_sites(db, owner_id) == 0


@pytest.mark.parametrize("fields, error", [
    ({"domain": "-x.example.com"}, 'domain "-x.example.com" is not a valid host name'),
    ({"aliases": ["www-.example.com"]}, 'alias "www-.example.com" is not a valid host name'),
    ({"aliases": ["a" * 64 + ".example.com"]}, f'alias "{"a" * 64}.example.com" is not a valid host name'),
    ({"docroot": "/etc"}, 'docroot "/etc" lies in the system folder /etc'),
    ({"docroot": "/root/site"}, 'docroot "/root/site" lies in the system folder /root'),
    ({"docroot": "/"}, 'docroot must not be "/"'),
    ({"docroot": "srv/www"}, 'docroot "srv/www" must be an absolute path'),
    ({"docroot": "/home/u/../../etc"}, 'docroot "/home/u/../../etc" must be a clean path (no "//", "." or ".." '
                                       'parts, no trailing "/")'),
    ({"log_dir": "/srv/logs; include /etc/passwd"},
     "log_dir must not hold control characters, white space or any of ; { } \" ' ` $ \\ #"),
    ({"log_dir": "/srv/$(id)"}, "log_dir must not hold control characters, white space or any of ; { } \" ' ` $ \\ #"),
    ({"ssl_cert_path": "/c\n"}, "ssl_cert_path must not hold control characters, white space or any of ; { } \" ' "
                                 "` $ \\ #"),
    ({"stack": "ruby"}, 'stack must be one of "php", "node", "static", "proxy", "python"'),
    ({"stack": ""}, 'stack must be one of "php", "node", "static", "proxy", "python"'),
    ({"node_port": 0}, "node_port must be between 1 and 65535"),
    ({"node_port": 65536}, "node_port must be between 1 and 65535"),
    ({"php_version": "8.2; rm -rf /"}, "php_version may only hold digits and dots (at most 16 characters)"),
])
def test_values_that_reach_nginx_and_the_agent_are_checked_before_any_write(admin, db, fields, error):
    owner_id, _ = make_user(db)
    site = create(admin, owner_id)
    before = query(db, "SELECT count(*) FROM sites")

    r = call(admin, "POST", "/sites", {"domain": domain(), "owner_id": owner_id, "stack": "php", **fields})
    assert (r.status_code, r.json()) == (400, {"error": "invalid request body: " + error})
    assert query(db, "SELECT count(*) FROM sites") == before
    assert total_sites(db, owner_id) == 1

    if "domain" not in fields:  # the domain cannot be changed
        stored = query(db, "SELECT updated_at FROM sites WHERE id = %s", site["id"])
        r = put(admin, site["id"], fields)
        assert (r.status_code, r.json()) == (400, {"error": "invalid request body: " + error})
        assert query(db, "SELECT updated_at FROM sites WHERE id = %s", site["id"]) == stored


def test_clean_site_paths_and_declared_values_are_taken(admin, db):
    owner_id, _ = make_user(db)
    site = create(admin, owner_id, stack="python", node_port=65535, php_version="8.3.1",
                  docroot="/var/www/shop/public", log_dir="/srv/logs/shop", aliases=["a-b.example.com"],
                  ssl_cert_path="/etc/quelmarin/ssl/shop/fullchain.pem")
    assert (site["stack"], site["node_port"], site["docroot"], site["log_dir"]) == (
        "python", 65535, "/var/www/shop/public", "/srv/logs/shop")
    r = put(admin, site["id"], {"stack": "proxy", "node_port": 1, "docroot": "/home/x/etcetera"})
    assert r.status_code == 200, r.text
    assert (r.json()["data"]["stack"], r.json()["data"]["node_port"], r.json()["data"]["docroot"]) == (
        "proxy", 1, "/home/x/etcetera")


# --- reads and lists --------------------------------------------------------------------


def test_reads_show_the_owner_name_and_hide_foreign_and_deleted_sites(admin, db):
    other_id, other_name = make_user(db)
    mine = create(admin, admin.id)
    foreign = create(admin, other_id)
    gone = create(admin, admin.id)
    assert call(admin, "DELETE", f"/sites/{gone['id']}").status_code == 200

    r = call(admin, "GET", f"/sites/{foreign['id']}")
    assert r.status_code == 200
    assert list(r.json()["data"]) == SITE_KEYS + ["owner_username"]
    assert r.json()["data"]["owner_username"] == other_name
    assert call(admin, "GET", f"/sites/{mine['id']}", user_route=True).json()["data"]["owner_username"] == ADMIN

    for path, user_route in [(foreign["id"], True), (gone["id"], True), (gone["id"], False),
                             (str(uuid.uuid4()), False), ("not-a-uuid", True), ("not-a-uuid", False)]:
        r = call(admin, "GET", f"/sites/{path}", user_route=user_route)
        assert (r.status_code, r.json()) == (404, {"error": "site not found"}), (path, user_route)


def test_lists_page_filter_and_keep_to_the_callers_sites(admin, db):
    owner_id, _ = make_user(db)
    # Stored before stacks were checked: the filter matches the column as it is.
    stack = "stack-" + uuid.uuid4().hex[:6]
    made = [{"id": query(db, "INSERT INTO sites (domain, owner_id, stack, created_at) "
                             "VALUES (%s, %s, %s, now() + %s * interval '1 millisecond') RETURNING id::text",
                         domain(), owner_id, stack, i)[0][0]} for i in range(3)]
    mine = create(admin, admin.id)

    r = call(admin, "GET", f"/sites?stack={stack}")
    assert r.status_code == 200
    assert [s["id"] for s in r.json()["data"]] == [s["id"] for s in reversed(made)]  # newest first
    assert [s["id"] for s in call(admin, "GET", f"/sites?stack={stack}&limit=1&offset=1").json()["data"]] == [
        made[1]["id"]]
    assert call(admin, "GET", "/sites?stack=no-such-stack").json() == {"data": None}
    assert len(call(admin, "GET", "/sites?limit=500").json()["data"]) <= 100
    assert call(admin, "GET", "/sites?limit=abc").json() == {"data": None}
    r = call(admin, "GET", "/sites?offset=-1")
    assert r.status_code == 500 and r.json()["error"].startswith("failed to fetch sites: ")

    own = call(admin, "GET", "/sites?limit=100", user_route=True).json()["data"]
    assert mine["id"] in [s["id"] for s in own]
    assert all(s["owner_id"] == admin.id for s in own)
    r = call(admin, "GET", "/sites?limit=-1", user_route=True)
    assert r.status_code == 500 and r.json()["error"].startswith("failed to list sites: ")


# --- update -----------------------------------------------------------------------------


def put(api, site_id, body):
    return call(api, "PUT", f"/sites/{site_id}", body)


def test_update_changes_only_what_is_given(admin, db):
    owner_id, _ = make_user(db)
    site = create(admin, owner_id, node_port=3000, ssl_cert_path="/c")
    r = put(admin, site["id"], {"is_active": False, "node_port": None, "ssl_cert_path": None})
    assert r.status_code == 200, r.text
    updated = r.json()["data"]
    assert "owner_username" not in updated
    assert updated["is_active"] is False and updated["updated_at"] != site["updated_at"]
    assert {k: v for k, v in updated.items() if k not in ("is_active", "updated_at")} == {
        k: v for k, v in site.items() if k not in ("is_active", "updated_at")}

    r = put(admin, site["id"], {"aliases": [], "php_version": "", "stack": "static"})
    assert (r.json()["data"]["aliases"], r.json()["data"]["php_version"], r.json()["data"]["stack"]) == (
        [], "", "static")

    for body, error in [({"owner_id": 5}, 'field "owner_id" must be a string'),
                        ({"aliases": ["a b"]}, 'alias "a b" is not a valid host name')]:
        r = put(admin, site["id"], body)
        assert (r.status_code, r.json()) == (400, {"error": "invalid request body: " + error})


def test_owner_changes_move_one_unit_of_the_counter(admin, db):
    old_id, _ = make_user(db)
    new_id, _ = make_user(db)
    zero_id, _ = make_user(db)
    site = create(admin, old_id)
    assert put(admin, site["id"], {"owner_id": old_id}).status_code == 200
    assert (total_sites(db, old_id), total_sites(db, new_id)) == (1, 0)

    r = put(admin, site["id"], {"owner_id": new_id})
    assert r.status_code == 200 and r.json()["data"]["owner_id"] == new_id
    assert (total_sites(db, old_id), total_sites(db, new_id)) == (0, 1)

    # An owner whose counter already reads 0 stays at 0.
    query(db, "UPDATE user_account SET total_sites = 0 WHERE id = %s", new_id)
    assert put(admin, site["id"], {"owner_id": zero_id}).status_code == 200
    assert (total_sites(db, new_id), total_sites(db, zero_id)) == (0, 1)

    locked_id, _ = make_user(db, status="locked")
    for owner, error in [(str(uuid.uuid4()), "new owner user not found"),
                         (locked_id, "new owner user is not active (status: locked)")]:
        r = put(admin, site["id"], {"owner_id": owner})
        assert (r.status_code, r.json()) == (500, {"error": error})
    assert total_sites(db, zero_id) == 1


def test_concurrent_owner_changes_and_deletion_keep_the_counters_exact(admin, db):
    owners = [make_user(db)[0] for _ in range(3)]
    sites = [create(admin, owners[0]) for _ in range(2)]
    results = []

    def change(site_id, owner_id):
        results.append(put(admin, site_id, {"owner_id": owner_id}).status_code)

    def remove(site_id):
        results.append(call(admin, "DELETE", f"/sites/{site_id}").status_code)

    threads = []
    for site in sites:
        for i in range(12):
            threads.append(threading.Thread(target=change, args=(site["id"], owners[i % 3])))
        threads.append(threading.Thread(target=remove, args=(sites[0]["id"],)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) <= {200, 500}
    for owner in owners:
        live = query(db, "SELECT count(*) FROM sites WHERE owner_id = %s AND deleted_at IS NULL", owner)[0][0]
        assert total_sites(db, owner) == live, owner
    assert site_row(db, sites[0]["id"], "deleted_at IS NOT NULL")[0] is True


def test_writes_leave_a_deleted_site_alone(admin, db):
    site = create(admin, admin.id)
    assert call(admin, "DELETE", f"/sites/{site['id']}").status_code == 200
    before = site_row(db, site["id"], "is_active, config_status, owner_id::text, updated_at, deleted_at")

    r = put(admin, site["id"], {"is_active": True})
    assert (r.status_code, r.json()) == (500, {"error": "site not found"})
    assert call(admin, "POST", f"/sites/{site['id']}/unsuspend").json() == {
        "message": "site unsuspended successfully"}
    r = call(admin, "POST", f"/sites/{site['id']}/config")
    assert (r.status_code, r.json()) == (500, {"error": "failed to queue config: no rows in result set"})
    assert site_row(db, site["id"], "is_active, config_status, owner_id::text, updated_at, deleted_at") == before


# --- deletion, suspension, configuration ------------------------------------------------


def test_delete_soft_deletes_counts_down_and_queues_the_job(admin, db, redis_client):
    owner_id, _ = make_user(db)
    site = create(admin, owner_id)
    r = call(admin, "DELETE", f"/sites/{site['id']}")
    assert (r.status_code, r.json()) == (200, {"message": "site deletion queued successfully"})
    assert site_row(db, site["id"]) == (False, "deleting", None, True)
    assert total_sites(db, owner_id) == 0

    (job,) = jobs(redis_client, DELETION_QUEUE, site["id"])
    assert [k for k, _ in job] == ["type", "id", "priority", "timestamp", "source_id", "site_id", "payload",
                                   "metadata"]
    job = dict(job)
    assert (job["type"], job["priority"], job["source_id"]) == ("site.deletion.requested", 2, "api-server")
    assert dict(job["payload"]) == {"site_id": site["id"], "domain": site["domain"]}
    assert dict(job["metadata"]) == {"service": "site-service", "action": "delete_site"}

    for user_route in (False, True):
        r = call(admin, "DELETE", f"/sites/{site['id']}", user_route=user_route)
        assert (r.status_code, r.json()) == (500, {"error": "failed to delete site: site not found"})
    assert total_sites(db, owner_id) == 0


def test_user_routes_act_only_on_the_callers_sites(admin, db, redis_client):
    other_id, _ = make_user(db)
    foreign = create(admin, other_id)
    mine = create(admin, admin.id)

    r = call(admin, "DELETE", f"/sites/{foreign['id']}", user_route=True)
    assert (r.status_code, r.json()) == (500, {"error": "failed to delete site: site not found"})
    for action in ("config", "repair"):
        r = call(admin, "POST", f"/sites/{foreign['id']}/{action}", user_route=True)
        assert (r.status_code, r.json()) == (404, {"error": "site not found"})
    assert site_row(db, foreign["id"]) == (True, "pending", None, False)
    assert jobs(redis_client, CONFIG_QUEUE, foreign["id"]) == []

    r = call(admin, "POST", f"/sites/{mine['id']}/repair", user_route=True)
    assert (r.status_code, r.json()) == (200, {"message": "site check and repair queued successfully"})
    r = call(admin, "DELETE", f"/sites/{mine['id']}", user_route=True)
    assert (r.status_code, r.json()) == (200, {"message": "site deletion queued successfully"})

    # Ids that are not UUIDs get the database's answer with a body, never an empty 500.
    r = call(admin, "DELETE", "/sites/not-a-uuid", user_route=True)
    assert r.status_code == 500 and r.json()["error"].startswith("failed to delete site: ")


def test_suspend_and_unsuspend_toggle_only_is_active(admin, db):
    site = create(admin, admin.id)
    r = call(admin, "POST", f"/sites/{site['id']}/suspend")
    assert (r.status_code, r.json()) == (200, {"message": "site suspended successfully"})
    assert site_row(db, site["id"]) == (False, "pending", None, False)
    r = call(admin, "POST", f"/sites/{site['id']}/unsuspend")
    assert (r.status_code, r.json()) == (200, {"message": "site unsuspended successfully"})
    assert site_row(db, site["id"]) == (True, "pending", None, False)

    assert call(admin, "POST", f"/sites/{uuid.uuid4()}/suspend").status_code == 200
    r = call(admin, "POST", "/sites/not-a-uuid/suspend")
    assert r.status_code == 500 and r.json()["error"].startswith("failed to suspend site: ")


@pytest.mark.parametrize("action, repair, message", [
    ("config", False, "site configuration queued successfully"),
    ("repair", True, "site check and repair queued successfully"),
])
def test_configure_and_repair_mark_generating_and_queue_the_job(admin, db, redis_client, action, repair, message):
    site = create(admin, admin.id)
    query(db, "UPDATE sites SET config_status = 'failed', config_error = 'boom' WHERE id = %s", site["id"])
    r = call(admin, "POST", f"/sites/{site['id']}/{action}")
    assert (r.status_code, r.json()) == (200, {"message": message})
    data = call(admin, "GET", f"/sites/{site['id']}").json()["data"]
    assert data["config_status"] == "generating" and "config_error" not in data

    (job,) = jobs(redis_client, CONFIG_QUEUE, site["id"])
    job = dict(job)
    assert (job["type"], job["priority"], job["source_id"]) == ("site.config.requested", 1, "api-server")
    assert dict(job["payload"]) == {"site_id": site["id"], "repair": repair}
    assert dict(job["metadata"]) == {"service": "site-service",
                                     "action": "repair_site" if repair else "configure_site"}

    prefix = "failed to queue site repair: " if repair else "failed to queue config: "
    r = call(admin, "POST", f"/sites/{uuid.uuid4()}/{action}")
    assert (r.status_code, r.json()) == (500, {"error": prefix + "no rows in result set"})


# Last in the module: clean_db empties the tables the module's server uses.
def test_row_changes_commit_while_redis_is_down(server_factory, clean_db, password_hash, tmp_path):
    api, _ = start_server_then_stop_redis(server_factory, clean_db, password_hash, tmp_path)

    owner_id, _ = make_user(clean_db)
    site = create(api, owner_id)
    r = call(api, "POST", f"/sites/{site['id']}/config")
    assert (r.status_code, r.json()) == (200, {"message": "site configuration queued successfully"})
    r = call(api, "DELETE", f"/sites/{site['id']}")
    assert (r.status_code, r.json()) == (200, {"message": "site deletion queued successfully"})
    assert site_row(clean_db, site["id"]) == (False, "deleting", None, True)
    assert total_sites(clean_db, owner_id) == 0
    # The jobs wait in the outbox (tests/api/test_job_outbox.py follows them
    # to Redis); no failure is logged for a request that stored its job.
    assert "failed to queue" not in api.logs()


def test_a_database_outage_fails_requests_and_the_first_request_after_it_succeeds(server_factory, clean_db,
                                                                                   password_hash):
    parts = urllib.parse.urlsplit(DATABASE_URL)
    relay = Relay(parts.hostname, parts.port)
    try:
        netloc = f"{parts.username or 'postgres'}@127.0.0.1:{relay.port}"
        srv = server_factory.start(config={"DATABASE_URL": urllib.parse.urlunsplit(parts._replace(netloc=netloc))})
        api = sign_in(srv, clean_db, password_hash)
        owner_id, _ = make_user(clean_db)
        site = create(api, owner_id)

        relay.cut()
        # The guard reads the caller's role first; it cannot, and says so.
        r = call(api, "GET", "/sites")
        assert (r.status_code, r.json()) == (403, {"error": "role lookup failed"})
        r = call(api, "GET", f"/sites/{site['id']}", user_route=True)
        assert r.status_code == 403

        relay.restore()
        r = call(api, "GET", "/sites")
        assert r.status_code == 200, r.text
        assert [s["id"] for s in r.json()["data"]] == [site["id"]]
    finally:
        relay.close()
