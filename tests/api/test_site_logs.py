"""The two file views of a site: the tail of its logs and its nginx virtual
host, read from the local file system by the server.

Sites here get log directories and vhost files below the test's temporary
folder; the server runs on the same machine and reads them directly.
"""

import os
import uuid

import requests

from conftest import new_site, query


def get(api, path, user_route=False, **params):
    prefix = "/api" if user_route else "/api/admin"
    return requests.get(f"{api.srv.url}{prefix}{path}", headers=api.headers, params=params, timeout=30)


def other_owner(db):
    return query(db, "INSERT INTO user_account (username, password_hash) VALUES (%s, 'x') RETURNING id::text",
                 "other-" + uuid.uuid4().hex[:8])[0][0]


def logs(api, site_id, user_route=False, **params):
    r = get(api, f"/sites/{site_id}/logs", user_route=user_route, **params)
    return r.status_code, r.json()


# --- logs -------------------------------------------------------------------------------


def test_log_tail_reads_the_chosen_file_with_levels(admin, db, tmp_path):
    (tmp_path / "error.log").write_text("PHP Warning: x\nCritical failure\n\n  debugger attached \r\nplain\n")
    (tmp_path / "access.log").write_text("GET /error 500\n")
    site_id, _ = new_site(db, admin.id, log_dir=tmp_path)
    mtime = os.stat(tmp_path / "error.log").st_mtime

    status, body = logs(admin, site_id, type=" ERROR ")
    assert status == 200, body
    data = body["data"]
    assert list(data) == ["site_id", "log_type", "log_path", "exists", "entries"]
    assert (data["site_id"], data["log_type"], data["log_path"], data["exists"]) == (
        site_id, "error", str(tmp_path / "error.log"), True)
    assert [(e["id"], e["level"], e["message"]) for e in data["entries"]] == [
        ("error-0", "warn", "PHP Warning: x"), ("error-1", "error", "Critical failure"),
        ("error-3", "debug", "debugger attached"), ("error-4", "info", "plain")]
    entry = data["entries"][0]
    assert list(entry) == ["id", "timestamp", "level", "message", "source"]
    assert entry["source"] == "error" and "." not in entry["timestamp"]
    assert len({e["timestamp"] for e in data["entries"]}) == 1
    assert int(mtime) > 0

    # Every access.log line is "info"; the default type is "access".
    status, body = logs(admin, site_id, user_route=True)
    assert status == 200 and [e["level"] for e in body["data"]["entries"]] == ["info"]

    status, body = logs(admin, site_id, type="access.log")
    assert (status, body) == (500, {"error": "failed to read site logs: unsupported log type: access.log"})


def test_log_tail_limits_and_the_partial_first_line(admin, db, tmp_path):
    (tmp_path / "app.log").write_text("".join(f"line {i}\n" for i in range(1, 11)))
    (tmp_path / "build.log").write_text("".join(f"b{i}\n" for i in range(3000)))
    site_id, _ = new_site(db, admin.id, log_dir=tmp_path)

    # The piece after the final newline is kept as a blank line and counts.
    data = logs(admin, site_id, type="app", limit=3)[1]["data"]
    assert [(e["id"], e["message"]) for e in data["entries"]] == [("app-0", "line 9"), ("app-1", "line 10")]
    for limit, want in [("0", 200), ("-7", 200), ("abc", 200), ("5000", 1000)]:
        entries = logs(admin, site_id, type="build", limit=limit)[1]["data"]["entries"]
        assert len(entries) == want - 1, limit  # the final blank piece is one of them

    big = tmp_path / "big"
    big.mkdir()
    first = "FIRST-" + "x" * 100
    with open(big / "access.log", "w") as f:
        f.write(first + "\n")
        line = "y" * 99 + "\n"
        while f.tell() < 300 * 1024:
            f.write(line)
    big_id, _ = new_site(db, admin.id, log_dir=big)
    entries = logs(admin, big_id, limit=1000)[1]["data"]["entries"]
    assert entries and all(e["message"] == "y" * 99 for e in entries)


def test_log_tail_reports_file_problems_in_a_200_answer(admin, db, tmp_path):
    missing_id, _ = new_site(db, admin.id, log_dir=tmp_path / "nope")
    status, body = logs(admin, missing_id)
    assert (status, body["data"]["exists"], body["data"]["entries"]) == (200, False, [])
    assert "read_error" not in body["data"]

    (tmp_path / "error.log").mkdir()
    os.mkfifo(tmp_path / "access.log")  # a reader opening it would wait for a writer
    site_id, _ = new_site(db, admin.id, log_dir=tmp_path)
    data = logs(admin, site_id, type="error")[1]["data"]
    assert (data["exists"], data["read_error"], data["entries"]) == (False, "log path is a directory", [])
    data = logs(admin, site_id)[1]["data"]
    assert (data["exists"], data["read_error"], data["entries"]) == (True, "log path is not a regular file", [])


def test_log_paths_that_leave_the_log_directory_are_refused(admin, db, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "access.log").write_text("secret\n")
    (outside / "error.log").write_text("secret\n")
    logs_dir = tmp_path / "logs"
    logs_dir.mkdir()
    (logs_dir / "access.log").symlink_to(outside / "access.log")
    (tmp_path / "linked").symlink_to(outside)
    refused = {"error": "failed to read site logs: log path escapes site log directory"}

    site_id, _ = new_site(db, admin.id, log_dir=logs_dir)
    assert logs(admin, site_id) == (500, refused)
    linked_id, _ = new_site(db, admin.id, log_dir=tmp_path / "linked")
    assert logs(admin, linked_id, type="error") == (500, refused)
    # Relative or empty: the server's working directory is not the site's.
    for relative in ("", "logs"):
        relative_id, _ = new_site(db, admin.id, log_dir=relative)
        assert logs(admin, relative_id) == (500, refused)

    # A link that stays inside the directory is followed.
    (logs_dir / "real-error.log").write_text("inside error\n")
    (logs_dir / "error.log").symlink_to(logs_dir / "real-error.log")
    assert logs(admin, site_id, type="error")[1]["data"]["entries"][0]["message"] == "inside error"


def test_only_links_root_owns_count_on_the_log_path(admin, db, tmp_path):
    """A hosting user can make links in its own home: such a link on the way
    to the logs, or as the log file, would let it read other files."""
    logs_dir = tmp_path / "logs"
    logs_dir.mkdir()
    (logs_dir / "real.log").write_text("inside\n")
    (tmp_path / "rootlink").symlink_to(tmp_path)
    (tmp_path / "userlink").symlink_to(tmp_path)
    os.lchown(tmp_path / "userlink", 12345, 12345)
    refused = (500, {"error": "failed to read site logs: log path escapes site log directory"})
    for log_dir, file_link_owner, readable in [
        (tmp_path / "rootlink" / "logs", 0, True),
        (logs_dir, 0, True),
        (tmp_path / "userlink" / "logs", 0, False),
        (logs_dir, 12345, False),
    ]:
        (logs_dir / "access.log").unlink(missing_ok=True)
        (logs_dir / "access.log").symlink_to("real.log")
        os.lchown(logs_dir / "access.log", file_link_owner, file_link_owner)
        site_id, _ = new_site(db, admin.id, log_dir=log_dir)
        status, body = logs(admin, site_id)
        if readable:
            assert status == 200 and [e["message"] for e in body["data"]["entries"]] == ["inside"], (log_dir, body)
        else:
            assert (status, body) == refused, (log_dir, file_link_owner)


def test_log_reads_of_foreign_or_unknown_sites_fail(admin, db, tmp_path):
    foreign_id, _ = new_site(db, other_owner(db), log_dir=tmp_path)
    status, body = logs(admin, foreign_id, user_route=True)
    assert (status, body) == (500, {"error": "failed to read site logs: no rows in result set"})
    assert logs(admin, str(uuid.uuid4())) == (500, {"error": "failed to read site logs: no rows in result set"})
    status, body = logs(admin, "not-a-uuid")
    assert status == 500 and body["error"].startswith("failed to read site logs: ")


# --- vhost view -------------------------------------------------------------------------


def runtime(db, sites_path):
    node = query(db, "SELECT id::text FROM server_nodes WHERE deleted_at IS NULL LIMIT 1")[0][0]
    return query(db, "INSERT INTO nginx_runtimes (node_id, managed_sites_path, created_at) "
                     "VALUES (%s, %s, now() - interval '10 years') RETURNING id::text", node, str(sites_path))[0][0]


def managed(db, runtime_id, site_id, domain, path, updated="now()"):
    query(db, "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, config_path, enabled, ssl_enabled, "
              f"last_deployed_at, updated_at) VALUES (%s, %s, %s, %s, false, true, now(), {updated})",
          runtime_id, site_id, domain, str(path))


def vhost(api, site_id, user_route=False):
    r = get(api, f"/sites/{site_id}/nginx-vhost", user_route=user_route)
    return r.status_code, r.json()


def test_vhost_prefers_the_row_of_the_site_over_a_domain_match(admin, db, tmp_path):
    rt = runtime(db, tmp_path / "unused")
    site_id, domain = new_site(db, admin.id)
    (tmp_path / "by-id.conf").write_text("server { listen 80; }\n")
    managed(db, rt, site_id, domain, tmp_path / "by-id.conf", updated="now() - interval '1 day'")
    managed(db, rt, None, domain, tmp_path / "by-domain.conf")

    status, body = vhost(admin, site_id, user_route=True)
    assert status == 200, body
    data = body["data"]
    assert list(data) == ["site_id", "runtime_id", "domain", "config_path", "content", "enabled", "ssl_enabled",
                          "last_deployed_at"]
    assert (data["config_path"], data["content"], data["enabled"], data["ssl_enabled"]) == (
        str(tmp_path / "by-id.conf"), "server { listen 80; }\n", False, True)

    foreign_id, _ = new_site(db, other_owner(db))
    assert vhost(admin, foreign_id, user_route=True) == (404, {"error": "site not found"})
    assert vhost(admin, str(uuid.uuid4())) == (404, {"error": "site not found"})


def test_vhost_falls_back_to_the_oldest_runtime(admin, db, tmp_path):
    site_id, domain = new_site(db, admin.id)
    query(db, "DELETE FROM nginx_managed_sites")
    query(db, "DELETE FROM nginx_runtimes")
    assert vhost(admin, site_id) == (404, {"error": "nginx vhost config not found"})

    rt = runtime(db, tmp_path)
    (tmp_path / f"{domain}.conf").write_text("x" * 1048577)
    status, body = vhost(admin, site_id)
    assert status == 200, body
    data = body["data"]
    assert (data["runtime_id"], data["config_path"], data["enabled"], data["content"]) == (
        rt, str(tmp_path / f"{domain}.conf"), True, "")
    assert data["read_error"] == "config file is too large (1048577 bytes)"
    assert "last_deployed_at" not in data

    (tmp_path / f"{domain}.conf").unlink()
    data = vhost(admin, site_id)[1]["data"]
    assert data["read_error"].startswith("stat ") and data["read_error"].endswith("no such file or directory")

    # A domain stored before host names were checked cannot lead out of the folder.
    sneaky_id, _ = new_site(db, admin.id, domain="../" + uuid.uuid4().hex)
    assert vhost(admin, sneaky_id) == (404, {"error": "nginx vhost config not found"})

    # A named pipe in place of the file is reported without waiting for a writer.
    pipe_site, pipe_domain = new_site(db, admin.id)
    os.mkfifo(tmp_path / f"{pipe_domain}.conf")
    data = vhost(admin, pipe_site)[1]["data"]
    assert (data["content"], data["read_error"]) == ("", "config path is not a regular file")
