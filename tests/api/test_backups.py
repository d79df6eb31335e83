"""Site backups seen from outside: the pending row and its job, listing and
reading, and the download of a finished archive, which must never serve a
file from outside the backup root.

The server takes its backup root from quelmarin_BACKUP_ROOT, so archives
live in a temporary folder here.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import time
import uuid

import pytest
import requests

from conftest import PASSWORD, free_port, new_site, query, start_server_then_stop_redis, job_list

QUEUE = "event_queue:site.backup.requested"
BACKUP_KEYS = ["id", "site_id", "backup_type", "status", "created_at"]
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")


# --- fixtures and helpers -------------------------------------------------------------


@pytest.fixture(scope="module")
def backup_root(tmp_path_factory):
    return tmp_path_factory.mktemp("backups")


@pytest.fixture(scope="module")
def admin_server_env(backup_root):
    return {"quelmarin_BACKUP_ROOT": str(backup_root)}


def completed(db, site_id, path):
    """A backup row as the agent leaves it after writing the archive."""
    return query(db, "INSERT INTO site_backups (site_id, backup_type, status, file_path, file_size, checksum, "
                     "completed_at) VALUES (%s, 'full', 'completed', %s, 3, 'abc', now()) RETURNING id::text",
                 site_id, str(path))[0][0]


def call(admin, method, path, prefix="/api/admin", headers=None, **kw):
    h = dict(admin.headers)
    h.update(headers or {})
    return requests.request(method, f"{admin.srv.url}{prefix}{path}", headers=h, timeout=30, **kw)


@pytest.fixture
def demoted(admin, db, password_hash):
    """A caller whose role is "user": signed in as an administrator, then
    moved to the role "user" (the guards read the role on every request)."""
    name = "demoted-" + uuid.uuid4().hex[:8]
    user_id = query(db, "INSERT INTO user_account (username, password_hash, status, role_id) VALUES "
                        "(%s, %s, 'active', (SELECT id FROM role WHERE name = 'system_admin')) RETURNING id::text",
                    name, password_hash)[0][0]
    login = requests.post(f"{admin.srv.url}/api/auth/login", json={"username": name, "password": PASSWORD},
                          timeout=30)
    assert login.status_code == 200, login.text
    query(db, "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'user') WHERE id = %s", user_id)

    class Caller:
        headers = {"Authorization": f"Bearer {login.json()['access_token']}"}
        srv = admin.srv
        id = user_id
    return Caller


# --- create ----------------------------------------------------------------------------


def test_create_records_a_pending_full_backup_and_queues_its_job(admin, db, redis_client):
    site, _ = new_site(db)
    redis_client.delete(QUEUE)
    r = call(admin, "POST", f"/sites/{site}/backups", json={})
    assert r.status_code == 202, r.text
    assert list(r.json()) == ["data", "message"] and r.json()["message"] == "backup queued"
    b = r.json()["data"]
    assert list(b) == BACKUP_KEYS
    assert (b["site_id"], b["backup_type"], b["status"]) == (site, "full", "pending")
    assert RFC3339.match(b["created_at"])

    raw, = job_list(redis_client, QUEUE)
    assert list(json.loads(raw, object_pairs_hook=lambda p: dict.fromkeys(k for k, _ in p))) == [
        "type", "id", "priority", "timestamp", "source_id", "site_id", "payload", "metadata", "max_retries"]
    job = json.loads(raw)
    assert (job["type"], job["priority"], job["source_id"], job["site_id"], job["max_retries"]) == (
        "site.backup.requested", 1, "quelmarin-server", site, 3)
    assert uuid.UUID(job["id"]).version == 4 and job["id"] != b["id"]
    assert job["payload"] == {"backup_id": b["id"], "site_id": site, "backup_type": "full"}
    assert job["metadata"] == {"source": "site-backup"}


@pytest.mark.parametrize("body, status, text", [
    ({"backup_type": "FULL"}, 500, "unsupported backup type"),
    ({"backup_type": "incremental"}, 500, "unsupported backup type"),
    ({"backup_type": 5}, 400, "invalid request body"),
    (None, 400, "invalid request body"),
])
def test_create_refusals(admin, db, body, status, text):
    site, _ = new_site(db)
    r = call(admin, "POST", f"/sites/{site}/backups", json=body) if body is not None else \
        call(admin, "POST", f"/sites/{site}/backups")
    assert (r.status_code, r.json()) == (status, {"error": text})
    assert query(db, "SELECT count(*) FROM site_backups WHERE site_id = %s", site)[0][0] == 0


# --- access ----------------------------------------------------------------------------


def test_the_role_decides_which_sites_a_caller_reaches(admin, db, demoted):
    others, _ = new_site(db)
    deleted, _ = new_site(db)
    query(db, "UPDATE sites SET deleted_at = now() WHERE id = %s", deleted)
    mine, _ = new_site(db, demoted.id)

    # an administrator reaches every live site, on both groups
    for prefix in ("/api", "/api/admin"):
        assert call(admin, "GET", f"/sites/{others}/backups", prefix).status_code == 200
    # a user only its own; every other site is "site not found" on every route
    assert call(demoted, "POST", f"/sites/{mine}/backups", "/api", json={}).status_code == 202
    bid = completed(db, others, "/nowhere")
    for site in (others, deleted, "not-a-uuid"):
        for method, path in [("GET", ""), ("POST", ""), ("GET", f"/{bid}"), ("GET", f"/{bid}/download")]:
            r = call(demoted, method, f"/sites/{site}/backups{path}", "/api", json={})
            assert (r.status_code, r.json()) == (500, {"error": "site not found"}), (site, method, path)
    assert call(demoted, "GET", f"/sites/{mine}/backups", "/api/admin").status_code == 403


# --- list and get ------------------------------------------------------------------------


def test_list_pages_newest_first_within_bounds(admin, db):
    site, _ = new_site(db)
    query(db, "INSERT INTO site_backups (site_id, created_at) "
              "SELECT %s, now() - make_interval(secs => n) FROM generate_series(1, 105) n", site)
    newest = call(admin, "GET", f"/sites/{site}/backups?limit=3").json()["data"]
    all_rows = query(db, "SELECT id::text FROM site_backups WHERE site_id = %s ORDER BY created_at DESC", site)
    assert [b["id"] for b in newest] == [r[0] for r in all_rows[:3]]
    for limit, expected in [("0", 20), ("-1", 20), ("101", 20), ("abc", 20), ("100", 100), (None, 20)]:
        url = f"/sites/{site}/backups" + (f"?limit={limit}" if limit is not None else "")
        assert len(call(admin, "GET", url).json()["data"]) == expected, limit
    tail = call(admin, "GET", f"/sites/{site}/backups?limit=100&offset=-5").json()["data"]
    assert tail[0]["id"] == all_rows[0][0]
    assert call(admin, "GET", f"/sites/{new_site(db)[0]}/backups").json() == {"data": []}


def test_get_finds_only_backups_of_the_site_in_the_path(admin, db):
    site, other = new_site(db)[0], new_site(db)[0]
    bid = completed(db, site, "/var/x.tar.gz")
    r = call(admin, "GET", f"/sites/{site}/backups/{bid}")
    assert r.status_code == 200, r.text
    assert list(r.json()["data"]) == ["id", "site_id", "backup_type", "status", "file_path", "file_size",
                                      "checksum", "created_at", "completed_at"]
    for path in (f"/sites/{other}/backups/{bid}", f"/sites/{site}/backups/{uuid.uuid4()}"):
        assert (call(admin, "GET", path).status_code, call(admin, "GET", path).json()) == (
            404, {"error": "backup not found"})
    r = call(admin, "GET", f"/sites/{site}/backups/not-a-uuid")
    assert r.status_code == 500 and r.json()["error"].startswith("get backup: ")


# --- download ------------------------------------------------------------------------------


def test_download_serves_the_archive_with_ranges_conditions_and_head(admin, db, backup_root):
    site, _ = new_site(db)
    archive = backup_root / site / 'site "1" \\ full.tar.gz'
    archive.parent.mkdir()
    archive.write_bytes(b"0123456789")
    bid = completed(db, site, archive)
    url = f"/sites/{site}/backups/{bid}/download"

    r = call(admin, "GET", url)
    assert r.status_code == 200, r.text
    assert r.content == b"0123456789"
    assert r.headers["Content-Disposition"] == 'attachment; filename="site \\"1\\" \\\\ full.tar.gz"'
    assert r.headers["Content-Length"] == "10"
    last_modified = r.headers["Last-Modified"]

    r = call(admin, "GET", url, headers={"Range": "bytes=2-4"})
    assert (r.status_code, r.content, r.headers["Content-Range"]) == (206, b"234", "bytes 2-4/10")
    assert call(admin, "GET", url, headers={"Range": "bytes=50-"}).status_code == 416
    assert call(admin, "GET", url, headers={"If-Modified-Since": last_modified}).status_code == 304
    head = call(admin, "HEAD", url)
    assert (head.status_code, head.content, head.headers["Content-Length"]) == (200, b"", "10")


def test_download_refuses_unfinished_backups_and_paths_outside_the_root(admin, db, backup_root, tmp_path):
    site, _ = new_site(db)
    secret = tmp_path / "secret.txt"
    secret.write_text("not for download")
    (backup_root / "escape.tar.gz").symlink_to(secret)
    (backup_root / "linked-dir").symlink_to(tmp_path, target_is_directory=True)
    inside = backup_root / "inside.tar.gz"
    inside.write_text("fine")

    pending = query(db, "INSERT INTO site_backups (site_id, file_path) VALUES (%s, %s) RETURNING id::text",
                    site, str(inside))[0][0]
    cases = [(pending, "backup file is not ready"),
             (completed(db, site, ""), "backup file is not ready"),
             (completed(db, site, "relative/inside.tar.gz"), "backup path is outside backup root"),
             (completed(db, site, backup_root), "backup path is outside backup root"),
             (completed(db, site, f"{backup_root}/../{backup_root.name}"), "backup path is outside backup root"),
             (completed(db, site, secret), "backup path is outside backup root"),
             (completed(db, site, backup_root / "escape.tar.gz"), "backup path is outside backup root"),
             (completed(db, site, backup_root / "linked-dir" / "secret.txt"), "backup path is outside backup root")]
    for bid, text in cases:
        r = call(admin, "GET", f"/sites/{site}/backups/{bid}/download")
        assert (r.status_code, r.json()) == (500, {"error": text}), bid
        assert "not for download" not in r.text
    r = call(admin, "GET", f"/sites/{site}/backups/{completed(db, site, inside)}/download")
    assert (r.status_code, r.content) == (200, b"fine")


# --- Redis down ---------------------------------------------------------------------------------


def test_a_backup_is_accepted_while_redis_is_down(server_factory, clean_db, password_hash, tmp_path):
    # The job waits in the outbox; a job that cannot be stored fails the
    # request (tests/api/test_job_outbox.py).
    api, _ = start_server_then_stop_redis(server_factory, clean_db, password_hash, tmp_path)

    site, _ = new_site(clean_db)
    r = call(api, "POST", f"/sites/{site}/backups", json={"backup_type": "full"})
    assert r.status_code == 202, r.text
    assert query(clean_db, "SELECT status FROM site_backups WHERE site_id = %s", site) == [("pending",)]
