"""Agent jobs through the outbox: a job is stored with its rows, reaches its
Redis list after Redis or the server went away and came back, exactly once,
with the bytes that were stored; old entries are dropped; a job that cannot
be stored fails the requests whose jobs must not be lost silently.

Each test has a database of its own: every server relays the outbox of the
database it uses, and the module servers of other tests would otherwise
hand these jobs to the shared Redis.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.parse
import uuid

import psycopg2
import pytest
import redis

from conftest import DATABASE_URL, free_port, new_site, query, sign_in

CONFIG = "site.config.requested"
DELETION = "site.deletion.requested"
NGINX = "nginx.runtime.action"
BACKUP = "site.backup.requested"


@pytest.fixture
def own_db(db):
    """(URL, autocommit connection) of a fresh copy of the migrated template."""
    template = os.environ.get("QM_TEST_TEMPLATE_DATABASE")
    if not template:
        pytest.skip("QM_TEST_TEMPLATE_DATABASE is not set")
    name = "outbox_" + uuid.uuid4().hex[:12]
    query(db, f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    url = urllib.parse.urlunsplit(urllib.parse.urlsplit(DATABASE_URL)._replace(path="/" + name))
    conn = psycopg2.connect(url)
    conn.autocommit = True
    try:
        yield url, conn
    finally:
        conn.close()
        query(db, f'DROP DATABASE "{name}" WITH (FORCE)')


class OwnRedis:
    """A Redis of the test's own on a fixed port, to stop and start again."""

    def __init__(self, workdir):
        self.binary = shutil.which("redis-server")
        if self.binary is None:
            pytest.skip("redis-server not found")
        self.port = free_port()
        self.workdir = workdir
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", str(self.workdir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "redis-server did not start"
                time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait(timeout=10)
            self.proc = None

    def client(self):
        return redis.Redis(host="127.0.0.1", port=self.port)


@pytest.fixture
def own_redis(tmp_path):
    r = OwnRedis(tmp_path)
    r.start()
    yield r
    r.stop()


def start_server(server_factory, url, own_redis):
    return server_factory.start(config={"DATABASE_URL": url, "REDIS_HOST": "127.0.0.1",
                                        "REDIS_PORT": str(own_redis.port)})


def outbox(conn):
    """The stored jobs, oldest first: (type, envelope bytes, announced)."""
    return query(conn, "SELECT event_type, envelope, announce FROM job_outbox ORDER BY id")


def wait_until_relayed(conn, timeout=15.0):
    deadline = time.monotonic() + timeout
    while outbox(conn) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert outbox(conn) == [], "the relay did not hand over every job"


def lists(r, *types):
    """Each list's elements, oldest first."""
    return {t: [raw.decode() for raw in reversed(r.lrange("event_queue:" + t, 0, -1))] for t in types}


def wait_for_line(api, pattern, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not re.search(pattern, api.logs(), re.M):
        assert time.monotonic() < deadline, f"no line matching {pattern!r}"
        time.sleep(0.05)


def post(api, path, body=None):
    return api.post(path, body, timeout=30)


def test_jobs_queued_while_redis_is_down_reach_it_once_redis_and_the_server_return(
        server_factory, own_db, own_redis, password_hash):
    url, conn = own_db
    srv = start_server(server_factory, url, own_redis)
    api = sign_in(srv, conn, password_hash)
    r = post(api, "/nginx-runtimes", {"node_id": api.node["node"]["id"], "runtime_name": "main"})
    assert r.status_code == 201, r.text
    runtime = r.json()["data"]["id"]
    site, _ = new_site(conn)
    own_redis.stop()

    # Redis goes away and comes back while the server runs.
    assert post(api, f"/sites/{site}/config").status_code == 200
    assert post(api, f"/nginx-runtimes/{runtime}/validate").status_code == 202
    assert post(api, f"/sites/{site}/backups", {"backup_type": "full"}).status_code == 202
    stored = outbox(conn)
    assert [(t, a) for t, _, a in stored] == [(CONFIG, True), (NGINX, False), (BACKUP, True)]
    # Redis returns only once the relay has met the outage (the client's own
    # retries would otherwise bridge a short one).
    wait_for_line(api, r"^.* Agent job relay: publish event: .+ \(next try in \S+\)$")
    own_redis.start()
    wait_until_relayed(conn)
    r = own_redis.client()
    assert lists(r, CONFIG, NGINX, BACKUP) == {t: [env] for t, env, _ in stored}
    for t in (CONFIG, NGINX, BACKUP):
        assert 86000 < r.ttl("event_queue:" + t) <= 86400
    wait_for_line(api, r"^.* Agent job relay: running again$")

    # Redis goes away, then the server is killed: the next server hands the
    # jobs over, oldest first.
    own_redis.stop()
    assert post(api, f"/sites/{site}/config").status_code == 200
    assert api.delete(f"/sites/{site}").status_code == 200
    stored = outbox(conn)
    assert [t for t, _, _ in stored] == [CONFIG, DELETION]
    srv.stop()
    own_redis.start()
    srv.start()
    wait_until_relayed(conn)
    r = own_redis.client()
    assert lists(r, CONFIG, DELETION) == {CONFIG: [stored[0][1]], DELETION: [stored[1][1]]}
    # The deletion was announced on its channel too; nothing is pushed twice
    # later on.
    time.sleep(1.5)
    assert lists(r, CONFIG, DELETION, NGINX, BACKUP) == {CONFIG: [stored[0][1]], DELETION: [stored[1][1]],
                                                           NGINX: [], BACKUP: []}


def test_a_job_is_announced_and_pushed_byte_for_byte(server_factory, own_db, own_redis, password_hash):
    url, conn = own_db
    srv = start_server(server_factory, url, own_redis)
    api = sign_in(srv, conn, password_hash)
    site, _ = new_site(conn)
    sub = own_redis.client().pubsub()
    sub.subscribe("event_channel:" + CONFIG)
    sub.get_message(timeout=1)
    # The relay's own copy of the job: taken before it can be relayed.
    query(conn, "CREATE TABLE seen (envelope text)")
    query(conn, "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN INSERT INTO seen VALUES (NEW.envelope); RETURN NEW; END$$")
    query(conn, "CREATE TRIGGER keep AFTER INSERT ON job_outbox FOR EACH ROW EXECUTE FUNCTION keep()")

    assert post(api, f"/sites/{site}/config").status_code == 200
    wait_until_relayed(conn)
    (envelope,), = query(conn, "SELECT envelope FROM seen")
    assert json.loads(envelope)["type"] == CONFIG and json.loads(envelope)["site_id"] == site
    message = sub.get_message(timeout=5)
    assert message["data"].decode() == envelope
    assert lists(own_redis.client(), CONFIG) == {CONFIG: [envelope]}
    sub.close()


def test_entries_older_than_the_list_expiry_are_dropped_with_a_line(server_factory, own_db, own_redis):
    url, conn = own_db
    old = json.dumps({"type": CONFIG, "id": "old-job"}, separators=(",", ":"))
    fresh = json.dumps({"type": CONFIG, "id": "fresh-job"}, separators=(",", ":"))
    query(conn, "INSERT INTO job_outbox (event_type, envelope, announce, created_at) VALUES "
                "(%s, %s, true, now() - interval '25 hours'), (%s, %s, true, now() - interval '23 hours')",
          CONFIG, old, CONFIG, fresh)
    srv = start_server(server_factory, url, own_redis)
    wait_until_relayed(conn)
    assert lists(own_redis.client(), CONFIG) == {CONFIG: [fresh]}
    assert re.search(r"Dropped agent job older than \S+: type=site\.config\.requested id=old-job queued=",
                     srv.stdout_text() + srv.stderr_text())


# What a request answers when its job cannot be stored: the kinds whose
# queue failure fails the request, and those whose failure was only logged
# before (their row changes now fail with the job, so no site is left
# "generating" and no certificate "pending" without one). Certificate
# requests answer every failure 400.
REFUSED = [
    ("backup", "/sites/{site}/backups", {"backup_type": "full"}, 500, "queue backup event: store agent job: ",
     "SELECT count(*) FROM site_backups", [(0,)]),
    ("nginx", "/nginx-runtimes/{runtime}/reload", None, 500, "queue nginx action: store agent job: ", None, None),
    ("config", "/sites/{site}/config", None, 500, "failed to queue config: store agent job: ",
     "SELECT config_status FROM sites", [("pending",)]),
    ("certificate", "/sites/{site}/ssl/issue", {"email": "ops@example.com"}, 400,
     "queue ssl.issue event: store agent job: ",
     "SELECT (SELECT count(*) FROM ssl_certificates), (SELECT count(*) FROM ssl_provisioning_task), "
     "(SELECT count(*) FROM sites WHERE ssl_enabled)", [(0, 0, 0)]),
]


@pytest.mark.parametrize("name, path, body, status, error, check, expected", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_job_that_cannot_be_stored_fails_its_request(server_factory, own_db, own_redis, password_hash,
                                                       name, path, body, status, error, check, expected):
    url, conn = own_db
    srv = start_server(server_factory, url, own_redis)
    api = sign_in(srv, conn, password_hash)
    r = post(api, "/nginx-runtimes", {"node_id": api.node["node"]["id"], "runtime_name": "main"})
    runtime = r.json()["data"]["id"]
    site, _ = new_site(conn)
    query(conn, "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'outbox refused'; END$$")
    query(conn, "CREATE TRIGGER refuse BEFORE INSERT ON job_outbox FOR EACH ROW EXECUTE FUNCTION refuse()")

    r = post(api, path.format(site=site, runtime=runtime), body)
    assert r.status_code == status, r.text
    assert r.json()["error"].startswith(error) and "outbox refused" in r.json()["error"], r.text
    if check:
        assert query(conn, check) == expected
    assert own_redis.client().keys("event_queue:*") == []
