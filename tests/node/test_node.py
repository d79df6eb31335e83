"""The whole node, end to end: through the API, then on the (namespaced)
machine itself.

The first group checks the harness: the namespace is what it claims (no
way out, the host's folders replaced), the services, the server and nginx
are up and the node is registered. They must pass on any machine that can
make the namespaces.

The second group is the panel's promise: a registered node reports, a
hosting user exists on the machine, a site is served by nginx, hostile
rows fail without changing the machine, deletions leave nothing. Each
needs the agent; where it does not run (yet) or cannot do a step, the test
is an expected failure with the reason, so that the run shows what is
missing.
"""

import ctypes
import json
import os
import signal
import pwd
import subprocess
import time
import uuid
from pathlib import Path

import pytest
import requests

import node
from node import query, wait_for

# How long the agent may take for one job before a test gives up.
JOB_TIMEOUT = 30


_libcrypt = ctypes.CDLL("libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def crypt(password, setting):
    """The system's crypt(3): the hash of password with the method and salt
    of setting (a shadow entry), as PAM checks a password."""
    out = _libcrypt.crypt(password.encode(), setting.encode())
    return out.decode() if out else None


def sh(*argv, check=False, timeout=30):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, check=check)


def curl_site(name, path="/"):
    """(status, headers+body) of nginx's answer for the host name, as a
    browser that resolves it to this node would get it."""
    r = sh("curl", "-sS", "-m", "10", "-i", "--resolve", f"{name}:80:127.0.0.1", f"http://{name}{path}")
    assert r.returncode == 0, r.stderr
    status = int(r.stdout.split(" ", 2)[1])
    return status, r.stdout


def etc_writes():
    """What was written below /etc since the node started: the overlay's
    upper layer (path, size, modification time) of every entry."""
    upper = node.NODE_DIR / "etc-upper"
    out = set()
    for dirpath, dirnames, filenames in os.walk(upper):
        for name in dirnames + filenames:
            p = Path(dirpath, name)
            st = p.lstat()
            out.add((str(p.relative_to(upper)), st.st_size, st.st_mtime_ns))
    return out


# --- the harness -------------------------------------------------------------------

def test_the_namespace_has_no_way_out_and_replaces_the_hosts_folders():
    links = sh("ip", "-o", "link", "show", check=True).stdout.splitlines()
    assert [line.split(":")[1].strip() for line in links] == ["lo"]
    routes = sh("ip", "route", "show", check=True).stdout.strip()
    assert routes == "", routes

    mounts = {}
    for line in Path("/proc/self/mounts").read_text().splitlines():
        source, target, fstype = line.split()[:3]
        mounts[target] = fstype
    assert mounts["/etc"] == "overlay" and mounts["/var/lib"] == "overlay"
    assert mounts["/run"] == "tmpfs"
    # Each replaced folder is the test folder's own.
    for path, folder in (("/home", "home"), ("/var/log", "log"), ("/var/lib/quelmarin", "qm-lib"),
                         ("/tmp", "tmp")):
        assert os.stat(path).st_ino == os.stat(node.NODE_DIR / folder).st_ino, path

    # A write to /etc lands in the test folder.
    probe = Path("/etc", f"qm-probe-{uuid.uuid4().hex[:8]}")
    probe.write_text("x")
    try:
        assert (node.NODE_DIR / "etc-upper" / probe.name).read_text() == "x"
    finally:
        probe.unlink()
    # The agent's configuration holds its key: root's only.
    st = os.stat("/etc/quelmarin/agent.conf")
    assert (st.st_mode & 0o777, st.st_uid) == (0o600, 0)


def test_postgresql_and_redis_answer_and_redis_wants_its_password(db, rds):
    assert query(db, "SELECT count(*) FROM schema_migrations")[0][0] > 0
    assert rds.ping()
    r = sh("redis-cli", "-h", "127.0.0.1", "-p", "6379", "ping")
    assert "NOAUTH" in r.stdout + r.stderr


def test_the_server_answers_and_the_node_is_registered(api):
    assert requests.get(f"{node.API}/api/ping", timeout=10).status_code == 200
    nodes = api.get("/admin/infrastructure/nodes")
    assert nodes.status_code == 200, nodes.text
    assert [n["id"] for n in nodes.json()] == [node.read("node_id")]
    # The readiness gate is open: registered.
    assert api.get("/admin/sites").status_code == 200
    runtime = api.get(f"/admin/nginx-runtimes/{node.read('runtime_id')}")
    assert runtime.status_code == 200, runtime.text


def test_nginx_answers_unknown_names_with_the_panels_catch_all():
    status, text = curl_site("nobody.node.test")
    assert status == 404
    assert "X-Quelmarin: catch-all" in text
    assert "Server: nginx" in text


# --- the panel, end to end ------------------------------------------------------------

PASSWORD = "Node-test password 1"


class State:
    """What the end-to-end steps make, for the steps after them."""
    user_id = None
    username = "webnode1"
    site_id = None
    docroot = None
    served = False
    domain = "site1.node.test"


def provisioning_status(db, user_id):
    rows = query(db, "SELECT status FROM user_provisioning_task WHERE user_id = %s "
                     "ORDER BY created_at DESC LIMIT 1", user_id)
    return rows[0][0] if rows else None


def final(value):
    """The status when it is one of the agent's final words, else None."""
    return value if value in ("completed", "failed", "applied", "deleted", "success") else None


def wait_served(name, check, what):
    """nginx's answer for name once check(status, text) holds: a reload
    takes effect when the new workers take over, a moment after it returns."""
    return wait_for(what, lambda: (lambda a: a if check(*a) else None)(curl_site(name)), timeout=10)


def test_the_node_reports_its_heartbeat_and_system_metrics(api, db, rds, agent):
    node_id = node.read("node_id")
    wait_for("a heartbeat", lambda: query(
        db, "SELECT last_heartbeat IS NOT NULL FROM server_nodes WHERE id = %s", node_id)[0][0],
        timeout=30)
    assert rds.exists(f"system:metrics:{node_id}")
    status = {n["id"]: n["status"] for n in api.get("/admin/infrastructure/nodes").json()}
    assert status[node_id] == "active"
    body = requests.get(f"{node.API}/api/health", timeout=15).json()
    assert body["status"] == "healthy", body


def test_the_agent_reports_the_nginx_runtime(rds, agent):
    key = f"nginx:runtime:metrics:{node.read('node_id')}"
    wait_for("a runtime report", lambda: rds.exists(key), timeout=30)
    report = json.loads(rds.get(key))
    assert report["master_pid"] == int(Path("/run/nginx.pid").read_text())
    assert report["worker_count"] >= 1


def test_a_hosting_user_exists_on_the_machine_and_its_password_works(api, db, agent):
    r = api.post("/admin/users", {"username": State.username, "email": "webnode1@example.com",
                                  "password": PASSWORD})
    assert r.status_code == 201, r.text
    State.user_id = r.json()["data"]["id"]
    status = wait_for("provisioning done", lambda: final(provisioning_status(db, State.user_id)),
                      timeout=JOB_TIMEOUT)
    assert status == "completed", query(
        db, "SELECT step_key, status, error_message FROM user_provisioning_step s "
            "JOIN user_provisioning_task t ON t.id = s.task_id WHERE t.user_id = %s ORDER BY step_order",
        State.user_id)

    entry = pwd.getpwnam(State.username)
    assert entry.pw_dir == f"/home/{State.username}"
    assert entry.pw_shell in ("/usr/sbin/nologin", "/bin/false", "/usr/bin/false", "/sbin/nologin")
    assert entry.pw_uid >= 1000
    shadow = [line.split(":") for line in Path("/etc/shadow").read_text().splitlines()]
    hashed = {f[0]: f[1] for f in shadow}[State.username]
    assert crypt(PASSWORD, hashed) == hashed
    assert crypt(PASSWORD + "x", hashed) != hashed
    home = Path(entry.pw_dir)
    for sub in ("", "public_html", "logs", ".ssh"):
        assert (home / sub).is_dir(), home / sub
    assert (home / ".ssh").stat().st_mode & 0o077 == 0
    assert (home / ".ssh").stat().st_uid == entry.pw_uid
    # Nothing of the plain password is left in the step payloads.
    leftovers = query(db, "SELECT count(*) FROM user_provisioning_step s JOIN user_provisioning_task t "
                          "ON t.id = s.task_id WHERE t.user_id = %s AND s.payload ? 'password'", State.user_id)
    assert leftovers[0][0] == 0


def site_status(db, site_id):
    return query(db, "SELECT config_status, config_error FROM sites WHERE id = %s", site_id)[0]


def vhost(domain):
    return Path("/etc/nginx/quelmarin-sites", f"{domain}.conf")


def test_a_site_is_configured_and_served_by_nginx(api, db, agent):
    if State.user_id is None:
        pytest.xfail("no hosting user (the step before failed)")
    r = api.post("/admin/sites", {"domain": State.domain, "owner_id": State.user_id, "stack": "static"})
    assert r.status_code == 201, r.text
    site = r.json()["data"]
    State.site_id, State.docroot = site["id"], site["docroot"]
    assert api.post(f"/admin/sites/{State.site_id}/config").status_code in (200, 202)
    wait_for("configured", lambda: final(site_status(db, State.site_id)[0]), timeout=JOB_TIMEOUT)
    assert site_status(db, State.site_id) == ("applied", None)
    assert vhost(State.domain).is_file()
    docroot = Path(site["docroot"])
    assert docroot.is_dir() and docroot.stat().st_uid == pwd.getpwnam(State.username).pw_uid

    # A page the owner put there (as the file manager would) is what nginx
    # serves on the site's name.
    page = f"<h1>{State.domain} {uuid.uuid4()}</h1>\n"
    index = docroot / "index.html"
    index.write_text(page)
    owner = pwd.getpwnam(State.username)
    os.chown(index, owner.pw_uid, owner.pw_gid)
    wait_served(State.domain, lambda status, text: status == 200 and text.endswith(page), "the page served")
    State.served = True


def test_an_uploaded_page_is_served_by_nginx(api, agent):
    if not State.served:
        pytest.xfail("no served site (the step before failed)")
    page = f"<p>uploaded {uuid.uuid4()}</p>\n"
    r = api.post(f"/sites/{State.site_id}/files/upload", params={"path": "/"},
                 files={"file": ("uploaded.html", page.encode(), "text/html")})
    assert r.status_code in (200, 201, 202), r.text
    uploaded = Path(State.docroot, "uploaded.html")
    wait_for("the upload in place", lambda: uploaded.exists() and uploaded.read_text() == page,
             timeout=JOB_TIMEOUT)
    assert uploaded.stat().st_uid == pwd.getpwnam(State.username).pw_uid
    status, text = curl_site(State.domain, "/uploaded.html")
    assert status == 200 and text.endswith(page), text


SPOOL = Path("/var/lib/quelmarin/tmp/uploads")


def jobs_done(rds, job_type):
    """Whether the agent has taken and finished every job of the type."""
    return rds.llen(f"event_queue:{job_type}") == 0 and rds.llen(f"qm-agent:processing:{job_type}") == 0


def as_owner(path):
    owner = pwd.getpwnam(State.username)
    os.chown(path, owner.pw_uid, owner.pw_gid, follow_symlinks=False)


def test_an_upload_whose_target_is_swapped_for_a_link_lands_nowhere_outside_the_site(api, rds, agent):
    if not State.served:
        pytest.xfail("no served site (the step before failed)")
    docroot = Path(State.docroot)
    # Outside the site, a folder anyone may write to and a file: neither
    # permissions nor luck, only the agent's refusal keeps them unchanged.
    outside = Path("/tmp") / f"outside-{uuid.uuid4().hex[:8]}"  # a test folder of the node
    outside.mkdir(parents=True)
    outside.chmod(0o777)
    victim = outside / "victim.html"
    victim.write_text("untouched\n")
    victim.chmod(0o666)
    sub = docroot / "sub"
    sub.mkdir()
    as_owner(sub)
    os.kill(agent, signal.SIGSTOP)
    try:
        # Both are fine when the server looks at them; the owner swaps them
        # before the agent does its work.
        r1 = api.post(f"/sites/{State.site_id}/files/upload", params={"path": "/sub"},
                      files={"file": ("page.html", b"<p>one</p>\n", "text/html")})
        r2 = api.post(f"/sites/{State.site_id}/files/upload", params={"path": "/"},
                      files={"file": ("victim.html", b"<p>two</p>\n", "text/html")})
        assert r1.status_code in (200, 201, 202), r1.text
        assert r2.status_code in (200, 201, 202), r2.text
        sub.rmdir()
        sub.symlink_to(outside)
        as_owner(sub)
        (docroot / "victim.html").symlink_to(victim)
        as_owner(docroot / "victim.html")
    finally:
        os.kill(agent, signal.SIGCONT)
    wait_for("the uploads handled", lambda: jobs_done(rds, "file.upload.requested"), timeout=JOB_TIMEOUT)
    assert sorted(p.name for p in outside.iterdir()) == ["victim.html"]
    assert victim.read_text() == "untouched\n"
    # The link at the name was replaced by the file; the folder link led nowhere.
    placed = docroot / "victim.html"
    assert not placed.is_symlink() and placed.read_text() == "<p>two</p>\n"
    assert placed.stat().st_uid == pwd.getpwnam(State.username).pw_uid
    assert sub.is_symlink()
    # The placed upload's spool file is gone; the refused one is left to the janitor.
    assert not (SPOOL / r2.json()["data"]["upload_id"]).exists()
    assert (SPOOL / r1.json()["data"]["upload_id"]).is_file()
    sub.unlink()
    placed.unlink()


def test_an_archive_job_writes_an_archive_owned_by_the_owner_without_following_links(api, rds, agent):
    if not State.served:
        pytest.xfail("no served site (the step before failed)")
    import tarfile
    import zipfile
    docroot = Path(State.docroot)
    folder = docroot / "arch"
    folder.mkdir()
    (folder / "f.txt").write_text("in the folder\n")
    (docroot / "note.txt").write_text("a note\n")
    # The server takes only links that lead inside the site; stored as a
    # link, it is not the content of its target.
    (docroot / "note-link").symlink_to("note.txt")
    (docroot / "site.zip").write_text("mine\n")  # the name is taken
    for p in (folder, folder / "f.txt", docroot / "note.txt", docroot / "note-link", docroot / "site.zip"):
        as_owner(p)
    owner = pwd.getpwnam(State.username).pw_uid
    items = ["arch", "note.txt", "note-link", "missing"]
    for fmt, output, expected in (("zip", "site.zip", "site (1).zip"), ("tar", "site.tar", "site.tar")):
        r = api.post(f"/sites/{State.site_id}/files/archive",
                     {"path": "/", "items": items, "format": fmt, "output_name": output})
        assert r.status_code in (200, 201, 202), r.text
        made = docroot / expected
        wait_for(f"the {fmt} archive", lambda: made.exists() and jobs_done(rds, "file.archive.requested"),
                 timeout=JOB_TIMEOUT)
        st = made.lstat()
        assert st.st_uid == owner and not made.is_symlink()
        if fmt == "zip":
            with zipfile.ZipFile(made) as z:
                names = {i.filename: i for i in z.infolist()}
                assert {"arch/f.txt", "note.txt", "note-link"} <= set(names), names
                link = names["note-link"]
                assert (link.external_attr >> 16) & 0o170000 == 0o120000  # stored as a link
                assert z.read(link) == b"note.txt"
        else:
            with tarfile.open(made) as t:
                members = {m.name: m for m in t.getmembers()}
                assert {"arch/f.txt", "note.txt", "note-link"} <= set(members), members
                assert members["note-link"].issym() and members["note-link"].linkname == "note.txt"
    assert (docroot / "site.zip").read_text() == "mine\n"
    assert not [p.name for p in docroot.iterdir() if p.name.startswith(".qm-")]


def test_a_runtime_reload_is_recorded(api, db, agent):
    runtime_id = node.read("runtime_id")
    master = int(Path("/run/nginx.pid").read_text())
    r = api.post(f"/admin/nginx-runtimes/{runtime_id}/reload")
    assert r.status_code in (200, 202), r.text
    row = wait_for("the reload event", lambda: final((query(
        db, "SELECT status FROM nginx_reload_events WHERE runtime_id = %s AND action_type = 'reload' "
            "ORDER BY created_at DESC LIMIT 1", runtime_id) or [[None]])[0][0]), timeout=JOB_TIMEOUT)
    assert row == "success"
    # The agent writes the event, then the runtime's reload and detected
    # fields: the last of them a moment later.
    runtime = wait_for("the runtime's fields", lambda: (lambda row: row if row[1] else None)(query(
        db, "SELECT last_reload_status, is_installed, detected_version FROM nginx_runtimes WHERE id = %s",
        runtime_id)[0]), timeout=10)
    # A reload keeps the master process; the row has what the agent found.
    assert int(Path("/run/nginx.pid").read_text()) == master
    assert runtime[:2] == ("success", True)
    assert runtime[2] and runtime[2] in sh("/usr/sbin/nginx", "-v").stderr


HOSTILE = [
    # (what, how the row is made hostile)
    ("docroot /etc", "UPDATE sites SET docroot = '/etc' WHERE id = %(site)s"),
    ("log_dir /etc/nginx", "UPDATE sites SET log_dir = '/etc/nginx' WHERE id = %(site)s"),
    ("alias of another site's domain", "UPDATE sites SET aliases = ARRAY[%(other)s] WHERE id = %(site)s"),
    ("domain with nginx syntax", "UPDATE sites SET domain = 'evil.node.test; root /' WHERE id = %(site)s"),
]


@pytest.mark.parametrize("what,sql", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_hostile_site_row_fails_and_leaves_the_machine_unchanged(api, db, agent, what, sql):
    if not State.served:
        pytest.xfail("no served site to compare with (the step before failed)")
    served_before = curl_site(State.domain)[0]
    domain = f"h{uuid.uuid4().hex[:8]}.node.test"
    r = api.post("/admin/sites", {"domain": domain, "owner_id": State.user_id, "stack": "static"})
    assert r.status_code == 201, r.text
    site_id = r.json()["data"]["id"]
    with db.cursor() as cur:
        cur.execute(sql, {"site": site_id, "other": State.domain})
    before = etc_writes()
    assert api.post(f"/admin/sites/{site_id}/config").status_code in (200, 202)
    wait_for("the row's end", lambda: final(site_status(db, site_id)[0]), timeout=JOB_TIMEOUT)
    status, error = site_status(db, site_id)
    assert status == "failed" and error, (status, error)
    assert etc_writes() == before
    assert not vhost(domain).exists()
    # The other site is served as before.
    assert curl_site(State.domain)[0] == served_before


def test_the_user_name_root_fails_and_leaves_the_accounts_unchanged(api, db, agent):
    # The server takes only names it accepts; the hostile one is written
    # into the rows while the agent is held, as a changed database would
    # have it when the job runs.
    accounts = [Path(p).read_bytes() for p in ("/etc/passwd", "/etc/shadow", "/etc/group")]
    os.kill(agent, signal.SIGSTOP)
    try:
        r = api.post("/admin/users", {"username": f"hostile{uuid.uuid4().hex[:6]}", "password": PASSWORD})
        assert r.status_code == 201, r.text
        user_id = r.json()["data"]["id"]
        query(db, "UPDATE user_account SET username = 'root' WHERE id = %s", user_id)
        query(db, "UPDATE account_runtime SET system_username = 'root', home_dir = '/root' WHERE account_id = %s",
              user_id)
        query(db, "UPDATE user_provisioning_step s SET payload = jsonb_set(s.payload, '{username}', "
                  "'\"root\"') FROM user_provisioning_task t WHERE t.id = s.task_id AND t.user_id = %s",
              user_id)
    finally:
        os.kill(agent, signal.SIGCONT)
    status = wait_for("provisioning done", lambda: final(provisioning_status(db, user_id)), timeout=JOB_TIMEOUT)
    assert status == "failed"
    assert [Path(p).read_bytes() for p in ("/etc/passwd", "/etc/shadow", "/etc/group")] == accounts
    assert pwd.getpwnam("root").pw_dir == "/root"
    assert not Path("/root/public_html").exists()


def test_the_site_and_the_user_are_deleted_and_gone_from_the_machine(api, db, agent):
    if State.site_id is None:
        pytest.xfail("no site (the step before failed)")
    assert api.delete(f"/admin/sites/{State.site_id}").status_code == 200
    wait_for("the site's end", lambda: final(site_status(db, State.site_id)[0]), timeout=JOB_TIMEOUT)
    assert site_status(db, State.site_id)[0] == "deleted"
    assert not vhost(State.domain).exists()
    wait_served(State.domain, lambda status, text: status == 404 and "X-Quelmarin: catch-all" in text,
                "the catch-all answering the deleted site's name")

    home = Path("/home", State.username)
    assert api.delete(f"/admin/users/{State.user_id}").status_code == 200
    wait_for("the account removed", lambda: sh("getent", "passwd", State.username).returncode == 2,
             timeout=JOB_TIMEOUT)
    wait_for("the home moved aside", lambda: not home.exists(), timeout=JOB_TIMEOUT)
    # Kept below the agent's aside folder, or beside the other homes where
    # /home is another file system (as here, a folder bound of its own).
    aside = (list(Path("/var/lib/quelmarin/aside").glob(f"home-{State.username}-*"))
             + list(Path("/home").glob(f".home-{State.username}-*")))
    assert len(aside) == 1, "the home was not kept"
    assert (aside[0] / "public_html").is_dir()


# --- certificates: pebble (scripts/node_env.sh) issues on loopback, nginx serves

class Tls:
    """The certificate tests' own hosting user and sites."""
    user_id = None
    username = "webssl1"


PEBBLE = node.NODE_DIR / "pebble"


def tls_site(api, db, domain, aliases=()):
    """A configured static site of the certificate tests' user, serving a
    page of its own on port 80; (site id, page)."""
    if Tls.user_id is None:
        r = api.post("/admin/users", {"username": Tls.username, "email": "webssl1@example.com",
                                      "password": PASSWORD})
        assert r.status_code == 201, r.text
        Tls.user_id = r.json()["data"]["id"]
        assert wait_for("provisioning done", lambda: final(provisioning_status(db, Tls.user_id)),
                        timeout=JOB_TIMEOUT) == "completed"
    r = api.post("/admin/sites", {"domain": domain, "aliases": list(aliases), "owner_id": Tls.user_id,
                                  "stack": "static"})
    assert r.status_code == 201, r.text
    site = r.json()["data"]
    assert api.post(f"/admin/sites/{site['id']}/config").status_code in (200, 202)
    wait_for("configured", lambda: final(site_status(db, site["id"])[0]), timeout=JOB_TIMEOUT)
    assert site_status(db, site["id"]) == ("applied", None)
    page = f"<h1>{domain} {uuid.uuid4()}</h1>\n"
    index = Path(site["docroot"], "index.html")
    index.write_text(page)
    owner = pwd.getpwnam(Tls.username)
    os.chown(index, owner.pw_uid, owner.pw_gid)
    wait_served(domain, lambda status, text: status == 200 and text.endswith(page), "the page served")
    return site["id"], page


def certificate_outcome(db, site_id):
    """(status, renewal_error, issued, expires) of the site's newest
    certificate row once the agent has moved it, with its task's steps."""
    def probe():
        rows = query(db, "SELECT status, renewal_error, issued_at IS NOT NULL, expires_at IS NOT NULL "
                         "FROM ssl_certificates WHERE site_id = %s ORDER BY created_at DESC LIMIT 1", site_id)
        return rows[0] if rows and rows[0][0] in ("active", "failed") else None
    row = wait_for("the certificate row moved", probe, timeout=120)
    steps = query(db, "SELECT s.step_key, s.status, s.error_message FROM ssl_provisioning_step s "
                      "JOIN ssl_provisioning_task t ON t.id = s.task_id WHERE t.site_id = %s "
                      "ORDER BY t.created_at, s.step_order", site_id)
    return row, steps


def curl_https(name, ca):
    """(status, body) of nginx's answer on 443 for the name, the certificate
    checked against ca (and the name)."""
    r = sh("curl", "-sS", "-m", "10", "-o", "-", "-w", "\n%{http_code}", "--cacert", str(ca),
           "--resolve", f"{name}:443:127.0.0.1", f"https://{name}/")
    assert r.returncode == 0, r.stderr
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def test_a_certificate_issued_by_the_local_acme_server_is_served_over_https(api, db, agent, tmp_path):
    if not (PEBBLE / "pid").exists():
        pytest.skip("pebble is not installed (scripts/deps.sh)")
    site_id, page = tls_site(api, db, "acme.node.test", ["www.acme.node.test"])
    r = api.post(f"/admin/sites/{site_id}/ssl/issue",
                 {"email": "ops@node.test", "domains": ["acme.node.test", "www.acme.node.test"]})
    assert r.status_code == 202, r.text
    row, steps = certificate_outcome(db, site_id)
    assert row == ("active", None, True, True), (row, steps)
    assert [s[1] for s in steps] == ["completed"] * 4, steps

    # pebble's root of this run, from its management port.
    root = tmp_path / "pebble-root.pem"
    got = sh("curl", "-fsS", "-m", "10", "--cacert", str(PEBBLE / "ca.pem"), "-o", str(root),
             "https://127.0.0.1:15000/roots/0")
    assert got.returncode == 0, got.stderr
    for name in ("acme.node.test", "www.acme.node.test"):
        status, body = curl_https(name, root)
        assert status == 200 and body.endswith(page), (name, status, body)
    key = Path("/etc/quelmarin/ssl/acme.node.test/privkey.pem").stat()
    assert key.st_mode & 0o777 == 0o600 and key.st_uid == 0


def self_signed(tmp_path, name):
    cert, key = tmp_path / f"{name}.pem", tmp_path / f"{name}.key"
    made = sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-days", "30", "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
              "-keyout", str(key), "-out", str(cert))
    assert made.returncode == 0, made.stderr
    return cert, key


def test_an_uploaded_self_signed_certificate_is_served_and_an_acme_failure_keeps_it(api, db, agent, tmp_path):
    site_id, page = tls_site(api, db, "upload.node.test")
    cert, key = self_signed(tmp_path, "upload.node.test")
    r = api.post(f"/admin/sites/{site_id}/ssl/upload",
                 files={"certificate": ("cert.pem", cert.read_bytes()), "private_key": ("key.pem", key.read_bytes())})
    assert r.status_code == 202, r.text
    row, steps = certificate_outcome(db, site_id)
    assert row == ("active", None, True, True), (row, steps)
    assert [s[1] for s in steps] == ["completed"] * 3, steps
    status, body = curl_https("upload.node.test", cert)
    assert status == 200 and body.endswith(page), (status, body)

    # An ACME request pebble cannot validate (a name of this site that
    # resolves nowhere): the row fails with certbot's text, and the site goes
    # on serving the uploaded certificate.
    if not (PEBBLE / "pid").exists():
        return
    r = api.call("PUT", f"/admin/sites/{site_id}", {"aliases": ["nowhere.node.test"]})
    assert r.status_code == 200, r.text
    r = api.post(f"/admin/sites/{site_id}/ssl/issue",
                 {"email": "ops@node.test", "domains": ["upload.node.test", "nowhere.node.test"]})
    assert r.status_code == 202, r.text
    row, steps = certificate_outcome(db, site_id)
    assert row[0] == "failed" and row[1] and row[1].startswith("certbot: "), (row, steps)
    status, body = curl_https("upload.node.test", cert)
    assert status == 200 and body.endswith(page), (status, body)


# --- site databases and backups (MariaDB in the node) -------------------------------------

MARIADB_SOCKET = "/run/mysqld/mysqld.sock"
# Quotes, a backslash and blanks, the leading and trailing ones kept.
DB_PASSWORD = " it's a \"db\" pass\\word; DROP USER root@localhost -- "


class Data:
    """The second user's site that the database and backup steps use."""
    username = "webnode2"
    domain = "site2.node.test"
    user_id = None
    site_id = None
    docroot = None


def mariadb(sql, *, user="root", password=None, database=None):
    """The mariadb client on the node's socket (root by its uid), the SQL on
    standard input; (exit status, output)."""
    argv = ["mariadb", "--no-defaults", f"--socket={MARIADB_SOCKET}", f"--user={user}", "--batch",
            "--skip-column-names"]
    env = dict(os.environ)
    if password is not None:
        env["MYSQL_PWD"] = password
    if database:
        argv.append(database)
    r = subprocess.run(argv, input=sql, capture_output=True, text=True, timeout=30, env=env)
    return r.returncode, r.stdout + r.stderr


def db_row(db, table, row_id):
    return query(db, f"SELECT status, error_message FROM {table} WHERE id = %s", row_id)[0]


def db_final(db, table, row_id):
    row = db_row(db, table, row_id)
    return row if row[0] in ("active", "failed", "deleted") else None


def data_site(api, db):
    """A user and a served site of their own, made once."""
    if Data.site_id:
        return
    r = api.post("/admin/users", {"username": Data.username, "email": "webnode2@example.com", "password": PASSWORD})
    assert r.status_code == 201, r.text
    Data.user_id = r.json()["data"]["id"]
    assert wait_for("provisioning", lambda: final(provisioning_status(db, Data.user_id)),
                    timeout=JOB_TIMEOUT) == "completed"
    r = api.post("/admin/sites", {"domain": Data.domain, "owner_id": Data.user_id, "stack": "static"})
    assert r.status_code == 201, r.text
    site = r.json()["data"]
    assert api.post(f"/admin/sites/{site['id']}/config").status_code in (200, 202)
    wait_for("configured", lambda: final(site_status(db, site["id"])[0]), timeout=JOB_TIMEOUT)
    assert site_status(db, site["id"]) == ("applied", None)
    Data.site_id, Data.docroot = site["id"], Path(site["docroot"])
    owner = pwd.getpwnam(Data.username)
    for name, content in (("index.html", "<h1>two</h1>\n"), ("sub/page.html", "<p>page</p>\n")):
        p = Data.docroot / name
        p.parent.mkdir(exist_ok=True)
        p.write_text(content)
        os.chown(p, owner.pw_uid, owner.pw_gid)
        os.chown(p.parent, owner.pw_uid, owner.pw_gid)


def test_a_site_database_and_account_are_made_and_a_client_writes_with_them(api, db, agent):
    data_site(api, db)
    base = f"/admin/sites/{Data.site_id}"
    r = api.post(f"{base}/databases", {"name": "shop_two"})
    assert r.status_code == 201, r.text
    database = r.json()["data"]
    r = api.post(f"{base}/database-users", {"username": "shop_two_u", "password": DB_PASSWORD})
    assert r.status_code == 201, r.text
    account = r.json()["data"]
    assert wait_for("database", lambda: db_final(db, "site_databases", database["id"]),
                    timeout=JOB_TIMEOUT) == ("active", None)
    assert wait_for("account", lambda: db_final(db, "site_database_users", account["id"]),
                    timeout=JOB_TIMEOUT) == ("active", None)
    r = api.post(f"{base}/database-grants", {"database_id": database["id"], "user_id": account["id"],
                                             "privileges": ["SELECT", "INSERT", "CREATE"]})
    assert r.status_code == 201, r.text
    grant = r.json()["data"]
    assert wait_for("grant", lambda: db_final(db, "site_database_grants", grant["id"]),
                    timeout=JOB_TIMEOUT) == ("active", None)

    # The account signs in with the password exactly as given and writes.
    rc, out = mariadb("CREATE TABLE t (v VARCHAR(20)); INSERT INTO t VALUES ('written'); SELECT v FROM t;",
                      user="shop_two_u", password=DB_PASSWORD, database="shop_two")
    assert (rc, out.strip()) == (0, "written"), out
    rc, out = mariadb("SELECT 1", user="shop_two_u", password=DB_PASSWORD.strip(), database="shop_two")
    assert rc != 0, "the trimmed password must not sign in"
    # Database-level privileges only, the ones asked; DROP was not.
    rc, out = mariadb("SHOW GRANTS FOR 'shop_two_u'@'localhost'")
    assert "GRANT SELECT, INSERT, CREATE ON `shop_two`.* TO `shop_two_u`@`localhost`" in out, out
    assert "GRANT USAGE ON *.* TO" in out
    # Re-assigned with fewer privileges: what it held before is revoked.
    r = api.post(f"{base}/database-grants", {"database_id": database["id"], "user_id": account["id"],
                                             "privileges": ["SELECT"]})
    assert r.status_code == 201, r.text
    assert wait_for("re-assignment", lambda: (lambda row: row if row[0] == "active" and not query(
        db, "SELECT 1 FROM site_database_grants WHERE id = %s AND status = 'pending'", grant["id"]) else None)(
        db_row(db, "site_database_grants", grant["id"])), timeout=JOB_TIMEOUT)
    rc, out = mariadb("INSERT INTO t VALUES ('again')", user="shop_two_u", password=DB_PASSWORD,
                      database="shop_two")
    assert rc != 0 and "INSERT command denied" in out, out
    # No password of the job in the agent's log.
    assert DB_PASSWORD.strip() not in (node.NODE_DIR / "logs" / "agent.log").read_text()
    Data.database = "shop_two"


def test_objects_the_panel_did_not_make_are_left_alone(api, db, agent):
    data_site(api, db)
    base = f"/admin/sites/{Data.site_id}"
    assert mariadb("CREATE DATABASE outsider; CREATE TABLE outsider.keep (v INT); CREATE DATABASE outsider_b;"
                   "CREATE USER 'outsider_u'@'localhost' IDENTIFIED BY 'x';")[0] == 0
    r = api.post(f"{base}/databases", {"name": "outsider"})
    assert r.status_code == 201, r.text
    row = wait_for("refused", lambda: db_final(db, "site_databases", r.json()["data"]["id"]), timeout=JOB_TIMEOUT)
    assert row[0] == "failed" and "was not made by the panel" in row[1], row
    r = api.post(f"{base}/database-users", {"username": "outsider_u", "password": "new one"})
    row = wait_for("refused", lambda: db_final(db, "site_database_users", r.json()["data"]["id"]), timeout=JOB_TIMEOUT)
    assert row[0] == "failed" and "was not made by the panel" in row[1], row
    # A deletion of a row named like it, written in while the agent is held, drops nothing.
    victim = api.post(f"{base}/databases", {"name": "victim_db"}).json()["data"]
    wait_for("made", lambda: db_final(db, "site_databases", victim["id"]), timeout=JOB_TIMEOUT)
    os.kill(agent, signal.SIGSTOP)
    try:
        assert api.delete(f"{base}/databases/{victim['id']}").status_code == 200
        query(db, "UPDATE site_databases SET name = 'outsider_b' WHERE id = %s", victim["id"])
    finally:
        os.kill(agent, signal.SIGCONT)
    row = wait_for("refused", lambda: (lambda r: r if r[0] != "deleting" else None)(
        db_row(db, "site_databases", victim["id"])), timeout=JOB_TIMEOUT)
    assert row[0] == "failed" and "was not made by the panel" in row[1], row
    rc, out = mariadb("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'outsider'")
    assert out.strip() == "1"
    assert mariadb("SHOW DATABASES LIKE 'outsider_b'")[1].strip() == "outsider_b"
    rc, out = mariadb("SELECT authentication_string = PASSWORD('x') FROM mysql.user WHERE User = 'outsider_u'")
    assert out.strip() == "1"


def test_a_global_privilege_is_refused_by_the_server_and_by_the_agent(api, db, agent):
    data_site(api, db)
    base = f"/admin/sites/{Data.site_id}"
    database = api.post(f"{base}/databases", {"name": "priv_two"}).json()["data"]
    account = api.post(f"{base}/database-users", {"username": "priv_two_u", "password": "pw pw"}).json()["data"]
    wait_for("made", lambda: db_final(db, "site_database_users", account["id"]), timeout=JOB_TIMEOUT)
    r = api.post(f"{base}/database-grants", {"database_id": database["id"], "user_id": account["id"],
                                             "privileges": ["SELECT", "FILE"]})
    assert (r.status_code, r.json()) == (500, {"error": "privilege FILE applies to the whole MySQL server and "
                                                        "cannot be granted on a site database"})
    # The same written into the row behind the server's back: the agent refuses it.
    os.kill(agent, signal.SIGSTOP)
    try:
        r = api.post(f"{base}/database-grants", {"database_id": database["id"], "user_id": account["id"]})
        assert r.status_code == 201, r.text
        query(db, "UPDATE site_database_grants SET privileges = '{SELECT,SUPER}' WHERE id = %s", r.json()["data"]["id"])
    finally:
        os.kill(agent, signal.SIGCONT)
    row = wait_for("refused", lambda: db_final(db, "site_database_grants", r.json()["data"]["id"]),
                   timeout=JOB_TIMEOUT)
    assert row[0] == "failed" and "SUPER" in row[1], row
    rc, out = mariadb("SHOW GRANTS FOR 'priv_two_u'@'localhost'")
    grants = [line for line in out.splitlines() if line.startswith("GRANT")]
    assert len(grants) == 1 and grants[0].startswith("GRANT USAGE ON *.* TO"), out


def test_database_jobs_wait_for_mariadb_and_are_done_when_it_returns(api, db, agent):
    data_site(api, db)
    assert sh("mariadb-admin", "--no-defaults", f"--socket={MARIADB_SOCKET}", "--user=root", "shutdown").returncode == 0
    wait_for("MariaDB down", lambda: not Path(MARIADB_SOCKET).exists(), timeout=30)
    try:
        r = api.post(f"/admin/sites/{Data.site_id}/databases", {"name": "later_two"})
        assert r.status_code == 201, r.text
        time.sleep(3)
        assert db_row(db, "site_databases", r.json()["data"]["id"]) == ("pending", None)
    finally:
        assert sh(str(node.NODE_DIR / "mariadb-start"), timeout=60).returncode == 0
    # The agent's pause between tries grows to 30 s at most.
    assert wait_for("made once MariaDB is back", lambda: db_final(db, "site_databases", r.json()["data"]["id"]),
                    timeout=60) == ("active", None)
    assert mariadb("SHOW DATABASES LIKE 'later_two'")[1].strip() == "later_two"


def backup_row(db, backup_id):
    return query(db, "SELECT status, file_path, file_size, checksum, error_message, completed_at "
                     "FROM site_backups WHERE id = %s", backup_id)[0]


def start_backup(api):
    r = api.post(f"/admin/sites/{Data.site_id}/backups", {})
    assert r.status_code == 202, r.text
    return r.json()["data"]["id"]


def test_a_backup_is_downloaded_through_the_api_and_holds_the_files_and_the_dump(api, db, agent):
    data_site(api, db)
    if getattr(Data, "database", None) is None:
        pytest.xfail("no site database (the step before failed)")
    backup_id = start_backup(api)
    row = wait_for("backup done", lambda: (lambda r: r if r[0] in ("completed", "failed") else None)(
        backup_row(db, backup_id)), timeout=60)
    status, path, size, checksum, error, completed_at = row
    assert (status, error) == ("completed", None), row
    assert path.startswith(f"/var/lib/quelmarin/backups/{Data.site_id}/") and path.endswith(".tar.zst")
    assert completed_at is not None
    st = os.stat(path)
    assert (st.st_size, st.st_uid, st.st_mode & 0o077) == (size, 0, 0)
    assert os.stat("/var/lib/quelmarin/backups").st_mode & 0o777 == 0o700

    r = api.get(f"/admin/sites/{Data.site_id}/backups/{backup_id}/download", timeout=60)
    assert r.status_code == 200, r.text
    import hashlib
    assert checksum == "sha256:" + hashlib.sha256(r.content).hexdigest()
    assert len(r.content) == size

    archive = node.NODE_DIR / "tmp" / "downloaded.tar.zst"
    archive.write_bytes(r.content)
    listing = sh("tar", "--zstd", "-tvf", str(archive), check=True).stdout
    names = [line.split()[-1] for line in listing.splitlines()]
    docroot = str(Data.docroot).lstrip("/")
    for want in (f"{docroot}/index.html", f"{docroot}/sub/page.html", "databases/shop_two.sql",
                 "manifest.json", f"vhost/{Data.domain}.conf"):
        assert want in names, (want, names)
    # The site's files keep their owner; the dump holds the table and its row.
    owner_line = next(line for line in listing.splitlines() if line.endswith(f"{docroot}/index.html"))
    assert owner_line.split()[1].startswith(f"{Data.username}/"), owner_line
    dump = sh("tar", "--zstd", "-xOf", str(archive), "databases/shop_two.sql", check=True).stdout
    assert "CREATE TABLE `t`" in dump and "'written'" in dump
    manifest = json.loads(sh("tar", "--zstd", "-xOf", str(archive), "manifest.json", check=True).stdout)
    assert manifest["site_id"] == Data.site_id and "databases/shop_two.sql" in manifest["databases"]
    assert all(f"{d}" in names for d in manifest["databases"])
    # No staging folder is left behind.
    assert [p.name for p in Path(path).parent.iterdir() if p.name.startswith(".")] == []


def restart_agent():
    build = os.environ.get("QM_BUILD_DIR")
    log = open(node.NODE_DIR / "logs" / "agent.log", "ab")
    p = subprocess.Popen([f"{build}/quelmarin-agent"], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"},
                         start_new_session=True)
    (node.NODE_DIR / "agent.pid").write_text(f"{p.pid}\n")
    return p.pid


def test_a_backup_cut_by_a_sigkill_of_the_agent_completes_after_a_restart(api, db, agent):
    data_site(api, db)
    big = Data.docroot / "big.bin"
    with open(big, "wb") as f:
        for _ in range(96):
            f.write(os.urandom(1 << 20))
    owner = pwd.getpwnam(Data.username)
    os.chown(big, owner.pw_uid, owner.pw_gid)
    try:
        backup_id = start_backup(api)
        wait_for("backup running", lambda: backup_row(db, backup_id)[0] == "running", timeout=30, interval=0.01)
        os.kill(agent, signal.SIGKILL)
        wait_for("agent gone", lambda: not Path(f"/proc/{agent}").exists() or
                 Path(f"/proc/{agent}/stat").read_text().split()[2] == "Z", timeout=10)
        assert backup_row(db, backup_id)[0] == "running"
        restart_agent()
        row = wait_for("backup done", lambda: (lambda r: r if r[0] in ("completed", "failed") else None)(
            backup_row(db, backup_id)), timeout=120)
        assert row[0] == "completed", row
        assert os.stat(row[1]).st_size == row[2]
        listing = sh("tar", "--zstd", "-tf", row[1], check=True, timeout=120).stdout.split()
        assert f"{str(Data.docroot).lstrip('/')}/big.bin" in listing
        assert [p.name for p in Path(row[1]).parent.iterdir() if p.name.startswith(".")] == []
    finally:
        big.unlink()


def test_a_backup_without_room_fails_with_its_text_and_leaves_no_archive(api, db, agent):
    data_site(api, db)
    big = Data.docroot / "big2.bin"
    big.write_bytes(os.urandom(8 << 20))
    site_dir = Path("/var/lib/quelmarin/backups", Data.site_id)
    site_dir.mkdir(mode=0o700, exist_ok=True)
    before = sorted(p.name for p in site_dir.iterdir())
    # A small file system over the site's backup folder: the space check sees it.
    assert sh("mount", "-t", "tmpfs", "-o", "size=4m,mode=700", "tmpfs", str(site_dir)).returncode == 0
    try:
        backup_id = start_backup(api)
        row = wait_for("backup done", lambda: (lambda r: r if r[0] in ("completed", "failed") else None)(
            backup_row(db, backup_id)), timeout=60)
        assert row[0] == "failed" and "not enough free space" in row[4], row
        assert row[1] is None and list(site_dir.iterdir()) == []
        r = api.get(f"/admin/sites/{Data.site_id}/backups/{backup_id}/download")
        assert r.status_code != 200
    finally:
        sh("umount", str(site_dir))
        big.unlink()
    assert sorted(p.name for p in site_dir.iterdir()) == before
