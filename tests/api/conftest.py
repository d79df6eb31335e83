"""Fixtures for black-box tests of the built server.

Each server is a `quelmarin-testhost <config-path> <port>` process: the real
server with its configuration file and port given on the command line. Its
standard output and standard error go to files, so tests can look for log
lines. Every server started here is killed at teardown.

Environment (set by scripts/test.sh):
  QM_BUILD_DIR           build directory holding quelmarin-testhost
  QM_TEST_DATABASE_URL   the migrated test database
  QM_TEST_REDIS_ADDR     host:port of the test Redis
Without the last two the tests are skipped.
"""

import ctypes
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid
from pathlib import Path

import pytest
import requests

import openapi_check

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QM_BUILD_DIR", REPO / "build"))
DATABASE_URL = os.environ.get("QM_TEST_DATABASE_URL", "")
REDIS_ADDR = os.environ.get("QM_TEST_REDIS_ADDR", "")

START_TIMEOUT = 30.0

# The longest any HTTP call of a test may take, unless the call says otherwise.
HTTP_TIMEOUT = 30.0


class _SourceAddressAdapter(requests.adapters.HTTPAdapter):
    def __init__(self, address):
        self.address = address
        super().__init__()

    def init_poolmanager(self, *args, **kwargs):
        kwargs["source_address"] = (self.address, 0)
        super().init_poolmanager(*args, **kwargs)


class _Client:
    """The loopback address that requests calls leave from; None: the system's
    choice. Set for one test by the client_address fixture."""
    address = None


class Session(requests.Session):
    """A requests session whose calls give up after HTTP_TIMEOUT seconds
    unless a call names its own timeout: a server that stops answering fails
    the test instead of hanging the run. Every JSON answer is checked against
    docs/openapi.yaml (openapi_check)."""

    def __init__(self):
        super().__init__()
        if _Client.address:
            self.mount("http://", _SourceAddressAdapter(_Client.address))

    def request(self, method, url, **kwargs):
        if kwargs.get("timeout") is None:
            kwargs["timeout"] = HTTP_TIMEOUT
        response = super().request(method, url, **kwargs)
        openapi_check.check(method, url, response)
        return response


# requests.get(), requests.post() and the rest open a requests.sessions.Session
# for each call: with this in place they take the default timeout too.
requests.sessions.Session = Session
requests.Session = Session

# Variables the server reads from its environment. They are removed from the
# inherited environment so that a developer's shell cannot change a test.
SERVER_ENV_VARS = (
    "JWT_SECRET", "TOKEN_ISSUER", "JWT_ACCESS_EXPIRY_MIN", "JWT_REFRESH_EXPIRY_HOURS",
    "MAX_LOGIN_ATTEMPTS", "LOCKOUT_MINUTES", "BCRYPT_COST", "ALLOWED_ORIGINS",
    "quelmarin_MAX_UPLOAD_BYTES", "quelmarin_MAX_UPLOAD_MB", "WS_REQUIRE_AUTH", "WS_MAX_CLIENTS",
    "quelmarin_BACKUP_ROOT", "quelmarin_UPLOAD_SPOOL_DIR", "SHUTDOWN_TIMEOUT",
    "MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_CLIENT",
    "LOGIN_AUDIT_RETENTION", "FILE_EXTRACT_MAX_BYTES",
)

DEFAULT_ENV = {"JWT_SECRET": "api-test-secret-0123456789abcdef0123456789abcdef"}


def _redis_host_port():
    host, _, port = REDIS_ADDR.rpartition(":")
    return host, port


def default_config():
    """The configuration file of a server that reaches the test services."""
    host, port = _redis_host_port()
    return {
        "DATABASE_TYPE": "postgres",
        "DATABASE_URL": DATABASE_URL,
        "REDIS_HOST": host,
        "REDIS_PORT": port,
    }


def dead_database_url():
    """The test database URL with the port of a listener that is gone."""
    parts = urllib.parse.urlsplit(DATABASE_URL)
    netloc = f"{parts.username or 'postgres'}@127.0.0.1:{free_port()}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def free_port():
    """A free loopback port below the ephemeral range.

    The readiness probe connects to the port before the server listens; on
    an ephemeral port such a connect can meet itself (TCP simultaneous open)
    and look like a live server.
    """
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port found")


def _die_with_parent():
    """Runs in the child before exec: a test host must not outlive a pytest
    that was killed without running its teardown."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Server:
    """One running test host. Use .url for requests; read its output with
    .stdout_text() / .stderr_text() or wait for a line with .wait_for_stdout()."""

    def __init__(self, workdir, config, env, config_text=None, config_file=True):
        self.workdir = Path(workdir)
        self.config = config
        self.env = env
        self.config_text = config_text
        self.config_file = config_file
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.config_path = self.workdir / "config.conf"
        self.stdout_path = self.workdir / "stdout.log"
        self.stderr_path = self.workdir / "stderr.log"
        self.proc = None

    # -- lifecycle ---------------------------------------------------------

    def start(self, wait=True):
        binary = BUILD_DIR / "quelmarin-testhost"
        if not binary.exists():
            pytest.fail(f"{binary} is missing: build the project first")
        if self.config_text is not None:
            text = self.config_text
        else:
            text = "".join(f"{k}={v}\n" for k, v in self.config.items() if v is not None)
        if self.config_file:
            self.config_path.write_text(text)
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(
                [str(binary), str(self.config_path), str(self.port)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                env=self.env, cwd=self.workdir, start_new_session=True,
                preexec_fn=_die_with_parent)
        if wait:
            self.wait_until_listening()
        return self

    def wait_until_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(
                    f"test host exited with status {self.proc.returncode}\n"
                    f"--- stdout\n{self.stdout_text()}\n--- stderr\n{self.stderr_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"test host did not listen on port {self.port} within {START_TIMEOUT}s\n"
                           f"--- stderr\n{self.stderr_text()}")

    def wait_for_exit(self, timeout=START_TIMEOUT):
        """Exit status of a server expected to end by itself (start with wait=False)."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.proc = None

    def restart(self):
        """Kills the process and starts it again with the same port and settings."""
        self.stop()
        return self.start()

    # -- output ------------------------------------------------------------

    def stdout_text(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def stderr_text(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def wait_for_stdout(self, pattern, timeout=10.0):
        """First match of a regular expression in stdout, waiting for it to appear:
        log lines such as "[SECURITY]" are written after the answer is sent."""
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.stdout_text())
            if match or time.monotonic() >= deadline:
                return match
            time.sleep(0.05)


def _server_env(env_overrides):
    env = {k: v for k, v in os.environ.items() if k not in SERVER_ENV_VARS}
    env.update(DEFAULT_ENV)
    for key, value in (env_overrides or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


class ServerFactory:
    def __init__(self, tmp_root):
        self.tmp_root = Path(tmp_root)
        self.servers = []

    def start(self, config=None, env=None, config_text=None, wait=True, port=None, config_file=True):
        """Starts a test host.

        config: keys merged over default_config(); a value of None drops the key.
        env: variables merged over the cleaned environment; None unsets one.
        config_text: the whole configuration file, instead of config.
        wait: False to return at once (for a server expected to exit).
        port: a given port instead of a free one.
        config_file: False to leave the configuration file out.
        """
        merged = default_config()
        merged.update(config or {})
        workdir = tempfile.mkdtemp(prefix="server-", dir=self.tmp_root)
        server = Server(workdir, merged, _server_env(env), config_text, config_file)
        if port is not None:
            server.port, server.url = port, f"http://127.0.0.1:{port}"
        self.servers.append(server)
        return server.start(wait=wait)

    def stop_all(self):
        for server in self.servers:
            server.stop()


def _require_services():
    if not DATABASE_URL or not REDIS_ADDR:
        pytest.skip("QM_TEST_DATABASE_URL and QM_TEST_REDIS_ADDR are not set (run scripts/test.sh)")


@pytest.fixture
def server_factory(tmp_path):
    """Function-scoped: servers with extra configuration or environment."""
    _require_services()
    factory = ServerFactory(tmp_path)
    yield factory
    factory.stop_all()


@pytest.fixture(scope="module")
def server(tmp_path_factory, db, redis_client):
    """A module-wide server with the default configuration, started on an
    empty database (a node left by an earlier module would otherwise be
    cached as "ready" at start-up)."""
    _empty_stores(db, redis_client)
    factory = ServerFactory(tmp_path_factory.mktemp("server"))
    yield factory.start()
    factory.stop_all()


@pytest.fixture(scope="session")
def db():
    """psycopg2 connection to the test database, in autocommit mode."""
    _require_services()
    import psycopg2

    conn = psycopg2.connect(DATABASE_URL)
    conn.autocommit = True
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def redis_client():
    _require_services()
    import redis

    host, port = _redis_host_port()
    client = redis.Redis(host=host, port=int(port), decode_responses=True)
    yield client
    client.close()


def _empty_stores(db, redis_client):
    with db.cursor() as cur:
        cur.execute(
            "SELECT quote_ident(tablename) FROM pg_tables "
            "WHERE schemaname = 'public' AND tablename NOT IN ('role', 'schema_migrations')")
        tables = [row[0] for row in cur.fetchall()]
        if tables:
            cur.execute(f"TRUNCATE {', '.join(tables)} RESTART IDENTITY CASCADE")
    redis_client.flushdb()


@pytest.fixture
def clean_db(db, redis_client):
    """Empties every table except role and schema_migrations, and Redis.

    A running server keeps a positive readiness answer for 5 seconds and its
    agent credentials in memory: tests that depend on those start their own
    server after cleaning.
    """
    _empty_stores(db, redis_client)
    yield db


_client_numbers = itertools.count()


@pytest.fixture
def client_address():
    """A loopback address of this test's own (127.1.x.y) that its requests
    calls leave from, so that what a shared server keeps per client address
    (the login rate limit) starts afresh for each test. Yields the address."""
    n = next(_client_numbers)
    _Client.address = f"127.1.{n // 250}.{n % 250 + 1}"
    yield _Client.address
    _Client.address = None


@pytest.fixture
def agent_path(tmp_path):
    """PATH values with (True) and without (False) a `quelmarin-agent` program."""
    bindir = tmp_path / "agent-bin"
    bindir.mkdir()
    agent = bindir / "quelmarin-agent"
    agent.write_text("#!/bin/sh\nexit 0\n")
    agent.chmod(agent.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return {True: f"{bindir}:/usr/bin:/bin", False: "/usr/bin:/bin"}


@pytest.fixture
def register_node(db):
    """Inserts a live server node, which opens the readiness gate."""
    def insert(hostname="node-1"):
        return insert_node(db, hostname=hostname, display_name=hostname)
    return insert


# --- accounts and signed-in clients ------------------------------------------------

PASSWORD = "correct horse battery"
ADMIN = "root-admin"


def query(db, sql, *args):
    """Rows of one statement (None for statements without a result)."""
    with db.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchall() if cur.description else None


class Relay:
    """A TCP relay to PostgreSQL that can be cut (every connection through
    it closed, new ones closed at once) and restored: a database outage
    without stopping the database the other tests use."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.up = True
        self.conns = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if not self.up:
                client.close()
                continue
            server = socket.create_connection(self.target, timeout=5)
            server.settimeout(None)
            with self.lock:
                self.conns += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        self.up = False
        with self.lock:
            for s in self.conns:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.conns = []

    def restore(self):
        self.up = True

    def close(self):
        self.cut()
        self.listener.close()


_outbox_conn = None


def job_list(redis_client, key, timeout=5.0):
    """The elements of an agent job list once the server's relay has handed
    over every job it had stored: the answer to a request comes before its
    job reaches Redis."""
    global _outbox_conn
    if _outbox_conn is None:
        import psycopg2
        _outbox_conn = psycopg2.connect(DATABASE_URL)
        _outbox_conn.autocommit = True
    deadline = time.monotonic() + timeout
    while query(_outbox_conn, "SELECT count(*) FROM job_outbox")[0][0] and time.monotonic() < deadline:
        time.sleep(0.005)
    return redis_client.lrange(key, 0, -1)


def ordered(body):
    """A JSON body (a response or a text) with every object read as a list of
    (key, value) pairs in the order the server wrote them."""
    text = body if isinstance(body, (str, bytes)) else body.text
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


# --- rows the tests start from -----------------------------------------------------


def insert_node(db, agent_key=None, hostname="node-1", display_name="Node 1"):
    """Inserts a live server node, which opens the readiness gate; its agent
    signs in with agent_key (none if not given). Returns the node's id."""
    digest = hashlib.sha256(agent_key.encode()).hexdigest() if agent_key is not None else None
    return query(db, "INSERT INTO server_nodes (hostname, display_name, node_type, status, ip_address, port, "
                     "api_key) VALUES (%s, %s, 'single', 'active', '127.0.0.1', 8443, %s) RETURNING id::text",
                 hostname, display_name, digest)[0][0]


def new_site(db, owner=None, domain=None, **columns):
    """Inserts a live php site and returns (id, domain).

    owner defaults to a fresh hosting user and domain to a fresh name. A
    given domain first retires a live site of that name (tests that share a
    module's database reuse fixed names). Further columns of `sites`
    (aliases, log_dir, docroot) keep their defaults unless given."""
    if owner is None:
        owner = query(db, "INSERT INTO user_account (username, password_hash, role_id) VALUES "
                          "(%s, 'x', (SELECT id FROM role WHERE name = 'user')) RETURNING id::text",
                      "u" + uuid.uuid4().hex[:10])[0][0]
    if domain is None:
        domain = uuid.uuid4().hex[:12] + ".example.com"
    else:
        query(db, "UPDATE sites SET deleted_at = now() WHERE lower(domain) = lower(%s) AND deleted_at IS NULL",
              domain)
    values = {"domain": domain, "owner_id": owner, "stack": "php",
              **{k: str(v) if isinstance(v, Path) else v for k, v in columns.items()}}
    site_id = query(db, f"INSERT INTO sites ({', '.join(values)}) VALUES ({', '.join(['%s'] * len(values))}) "
                        "RETURNING id::text", *values.values())[0][0]
    return site_id, domain


def run_ctl(tmp_path, username, stdin="", database_url=None):
    """quelmarin-ctl create-admin against the test database (or another URL)."""
    config = tmp_path / f"ctl-{uuid.uuid4().hex[:8]}.conf"
    config.write_text(f"DATABASE_URL={database_url or DATABASE_URL}\n")
    binary = BUILD_DIR / "quelmarin-ctl"
    if not binary.exists():
        pytest.fail(f"{binary} is missing: build the project first")
    return subprocess.run(
        [str(binary), "create-admin", "--username", username, "--config", str(config)],
        input=stdin, capture_output=True, text=True, timeout=60)


@pytest.fixture(scope="session")
def password_hash(tmp_path_factory, db):
    """An Argon2id hash of PASSWORD, made by quelmarin-ctl as an operator would;
    accounts inserted by tests reuse it."""
    name = f"hash-source-{uuid.uuid4().hex[:8]}"
    done = run_ctl(tmp_path_factory.mktemp("ctl"), name, PASSWORD + "\n")
    assert done.returncode == 0, done.stderr
    return query(db, "SELECT password_hash FROM user_account WHERE username = %s", name)[0][0]


class Api:
    """An administrator's client of /api/admin."""

    def __init__(self, srv, token):
        self.srv = srv
        self.headers = {"Authorization": f"Bearer {token}"}
        # A shared server's logs hold earlier tests' lines: logs() starts here.
        self._log_start = (len(srv.stdout_text()), len(srv.stderr_text()))

    def get(self, path, **kw):
        return requests.get(f"{self.srv.url}/api/admin{path}", headers=self.headers, **kw)

    def post(self, path, body=None, **kw):
        return requests.post(f"{self.srv.url}/api/admin{path}", json=body, headers=self.headers, **kw)

    def delete(self, path):
        return requests.delete(f"{self.srv.url}/api/admin{path}", headers=self.headers)

    def logs(self):
        """What the server wrote since this client was made."""
        out, err = self._log_start
        return self.srv.stdout_text()[out:] + self.srv.stderr_text()[err:]


NODE = {"hostname": "node-1", "display_name": "Node 1", "node_type": "single",
        "ip_address": "127.0.0.1", "port": 8443}


def insert_admin(db, password_hash, user_id=None):
    """Inserts the administrator ADMIN (with the given id, if any); returns its id."""
    return query(db, "INSERT INTO user_account (id, username, password_hash, status, role_id) "
                     "VALUES (COALESCE(%s::uuid, gen_random_uuid()), %s, %s, 'active', "
                     "(SELECT id FROM role WHERE name = 'system_admin')) RETURNING id::text",
                 user_id, ADMIN, password_hash)[0][0]


def register_through_api(api):
    """Registers the server node NODE as an administrator would."""
    node = api.post("/infrastructure/register", NODE)
    assert node.status_code == 200, node.text
    api.node = node.json()


def sign_in(srv, db, password_hash, register=True):
    """Inserts the administrator ADMIN, signs in and (by default) registers
    the server node through the API, which opens the readiness gate."""
    insert_admin(db, password_hash)
    login = requests.post(f"{srv.url}/api/auth/login", json={"username": ADMIN, "password": PASSWORD})
    assert login.status_code == 200, login.text
    api = Api(srv, login.json()["access_token"])
    if register:
        register_through_api(api)
    return api


def start_server_then_stop_redis(server_factory, db, password_hash, tmp_path, while_redis_is_up=None):
    """A signed-in server whose Redis is gone: it starts against a Redis of
    its own (start-up needs one), `while_redis_is_up(api)` runs, then that
    Redis is killed. Returns the api and what `while_redis_is_up` returned."""
    redis_server = shutil.which("redis-server")
    if redis_server is None:
        pytest.skip("redis-server not found")
    port = free_port()
    own_redis = subprocess.Popen([redis_server, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", str(tmp_path)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "redis-server did not start"
                time.sleep(0.05)
        srv = server_factory.start(config={"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(port)})
        api = sign_in(srv, db, password_hash)
        prepared = while_redis_is_up(api) if while_redis_is_up else None
    finally:
        own_redis.kill()
        own_redis.wait(timeout=10)
    return api, prepared


class AdminSession:
    """A server with ADMIN signed in once. The access token names the account
    by id and the guards read its role from the database, so the token stays
    good across emptied databases as long as the account comes back with the
    same id."""

    def __init__(self, srv, db, redis_client, password_hash):
        self.srv = srv
        self.password_hash = password_hash
        _empty_stores(db, redis_client)
        self.admin_id = insert_admin(db, password_hash)
        login = requests.post(f"{srv.url}/api/auth/login", json={"username": ADMIN, "password": PASSWORD})
        assert login.status_code == 200, login.text
        self.token = login.json()["access_token"]

    def client(self, db, register_node=True):
        """The signed-in client on a database that was emptied since."""
        insert_admin(db, self.password_hash, self.admin_id)
        api = Api(self.srv, self.token)
        if register_node:
            register_through_api(api)
        return api


@pytest.fixture(scope="module")
def admin_session(tmp_path_factory, db, redis_client, password_hash):
    """Module-scoped: one server for a module's administrator tests, signed
    in once (a server start makes an RSA key and a sign-in hashes a password:
    per test they would dominate the run)."""
    factory = ServerFactory(tmp_path_factory.mktemp("admin"))
    # Access tokens that outlast any module.
    srv = factory.start(env={"JWT_ACCESS_EXPIRY_MIN": "240"})
    yield AdminSession(srv, db, redis_client, password_hash)
    factory.stop_all()


@pytest.fixture(scope="module")
def admin_server_env():
    """None: a module's `admin` signs in on the module's `server`. A module
    whose administrator needs a server of its own (a backup root, an upload
    spool) overrides this fixture with that server's extra environment."""
    return None


@pytest.fixture(scope="module")
def admin_per_test():
    """False: a module's `admin` is signed in once and its rows stay for the
    module's later tests. A module whose tests each need an empty database
    and no node (the node's registration) overrides this with True."""
    return False


@pytest.fixture(scope="module")
def _module_admin(request, admin_server_env, tmp_path_factory, db, redis_client, password_hash):
    """The administrator of `admin` when it is signed in once per module."""
    if admin_server_env is None:
        api = sign_in(request.getfixturevalue("server"), db, password_hash)
        api.id = query(db, "SELECT id::text FROM user_account WHERE username = %s", ADMIN)[0][0]
        yield api
        return
    _empty_stores(db, redis_client)
    factory = ServerFactory(tmp_path_factory.mktemp("admin-server"))
    try:
        api = sign_in(factory.start(env=admin_server_env), db, password_hash)
        api.id = query(db, "SELECT id::text FROM user_account WHERE username = %s", ADMIN)[0][0]
        yield api
    finally:
        factory.stop_all()


@pytest.fixture
def admin(request, admin_per_test):
    """An administrator's client (`Api`; the account's id in `.id`), as the
    module chose: by default signed in once on the module's `server`, or on a
    server of the module's own (admin_server_env), the node registered through
    the API; with admin_per_test, the module's `admin_session` on a database
    emptied for this test, without a node."""
    if admin_per_test:
        session = request.getfixturevalue("admin_session")
        api = session.client(request.getfixturevalue("clean_db"), register_node=False)
        api.id = session.admin_id
        return api
    return request.getfixturevalue("_module_admin")


@pytest.fixture
def api(admin_session, clean_db):
    """An administrator signed in and the node registered, on an empty
    database and an empty Redis. The server is the module's: a test that
    depends on a server's own state (the login rate limit, the readiness
    cache, agent keys held in memory, a restart) starts its own with
    server_factory and sign_in."""
    return admin_session.client(clean_db)
