"""The request pipeline seen from outside: ping and health, security headers,
CORS, the security log line and request ids, the readiness gate, the
router's 404, body limits and broken or stalled HTTP clients.

Readiness is cached per server process for 5 seconds after a positive
answer, so tests that need "no node registered" use the module's `server`
(which never sees a node) together with `clean_db`, and tests that need a
node use `ready_server`, a separate process.
"""

import os
import re
import socket
import struct
import threading
import time
import urllib.parse
import uuid

import pytest
import requests

from conftest import ServerFactory, dead_database_url, ordered

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "X-XSS-Protection": "1; mode=block",
    "Referrer-Policy": "strict-origin-when-cross-origin",
    "Permissions-Policy": "geolocation=(), microphone=(), camera=()",
    "Content-Security-Policy": "default-src 'self'",
    "Strict-Transport-Security": "max-age=31536000; includeSubDomains",
}

CORS_HEADERS = {
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": "Authorization, Content-Type, X-Request-ID",
    "Access-Control-Max-Age": "86400",
}

NOT_READY = {"code": "INFRASTRUCTURE_NOT_READY", "error": "infrastructure not ready"}

MIB = 1024 * 1024


# --- raw HTTP helpers ----------------------------------------------------------


def _send_quietly(sock, chunks):
    try:
        for chunk in chunks:
            sock.sendall(chunk)
    except OSError:
        pass  # the server may answer and close before reading everything


def read_response(sock):
    """(status, headers, body) of one HTTP/1.1 answer, or None when the
    server closed the connection without answering."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            if not data:
                return None
            raise AssertionError(f"connection closed inside the answer: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def exchange(port, head, body_chunks=(), timeout=30):
    """Sends head and body from a second thread (so a server that answers
    early cannot block us on a full send buffer) and reads the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sender = threading.Thread(target=_send_quietly, args=(sock, [head, *body_chunks]), daemon=True)
        sender.start()
        answer = read_response(sock)
        sender.join(timeout=timeout)
        return answer


def assert_serving(srv):
    r = requests.get(srv.url + "/api/ping", timeout=10)
    assert r.status_code == 200


# --- extra servers ---------------------------------------------------------------


@pytest.fixture(scope="module")
def module_factory(tmp_path_factory, server):  # `server` first: it skips without services
    factory = ServerFactory(tmp_path_factory.mktemp("spine"))
    yield factory
    factory.stop_all()


@pytest.fixture(scope="module")
def node_server(module_factory):
    return module_factory.start()


@pytest.fixture
def ready_server(node_server, db, register_node):
    """A server for which a live node exists."""
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM server_nodes WHERE deleted_at IS NULL")
        if cur.fetchone()[0] == 0:
            register_node()
    return node_server


@pytest.fixture(scope="module")
def dead_db_server(module_factory):
    return module_factory.start(config={"DATABASE_URL": dead_database_url()})


@pytest.fixture(scope="module")
def cors_server(module_factory):
    return module_factory.start(env={"ALLOWED_ORIGINS": "http://panel.example , https://admin.example:8443"})


@pytest.fixture(scope="module")
def limit_server(module_factory):
    return module_factory.start()


HEADER_TIMEOUT = 1.0


@pytest.fixture(scope="module")
def short_header_server(module_factory):
    """A server that waits HEADER_TIMEOUT seconds for a request header
    instead of its usual 10."""
    return module_factory.start(env={"QM_TESTHOST_HEADER_TIMEOUT": f"{HEADER_TIMEOUT}s"})


# --- ping and health ---------------------------------------------------------------


def test_ping_answers_pong_without_a_registered_node(server, clean_db):
    r = requests.get(server.url + "/api/ping")
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("application/json")
    assert ordered(r) == [("message", "pong"), ("status", "ok")]


def test_unreachable_database_leaves_ping_up_and_closes_the_gate(dead_db_server):
    r = requests.get(dead_db_server.url + "/api/ping")
    assert r.status_code == 200
    assert r.json() == {"message": "pong", "status": "ok"}

    # The node count cannot be read, so gated routes fail closed.
    r = requests.get(dead_db_server.url + "/api/sites")
    assert r.status_code == 500
    assert r.json() == {"error": "failed to check infrastructure status"}
    # The client learns nothing more; the operator finds the cause by the request id.
    cause = re.search(r"request (\S+): GET /api/sites: 500 failed to check infrastructure status: \S",
                      dead_db_server.stderr_text())
    assert cause and cause.group(1) == r.headers["X-Request-ID"]

    assert dead_db_server.wait_for_stdout(r"^Warning: failed to load nodes from database: \S")
    assert dead_db_server.stdout_text().count("Warning: failed to load nodes from database") == 1


def test_concurrent_health_requests_share_one_agent_check(server_factory, tmp_path):
    # A `which` of our own, ahead of the real one, that counts its runs and
    # takes a while, so that the requests overlap it.
    bindir = tmp_path / "counting-bin"
    bindir.mkdir()
    runs = tmp_path / "runs"
    which = bindir / "which"
    which.write_text(f"#!/bin/sh\necho run >> '{runs}'\nsleep 0.5\nexit 0\n")
    which.chmod(0o755)
    srv = server_factory.start(env={"PATH": f"{bindir}:/usr/bin:/bin"})

    def count():
        return len(runs.read_text().splitlines()) if runs.exists() else 0

    requests.get(srv.url + "/api/ping")  # loads the answer checker once, before the threads
    answers = []
    def health():
        answers.append(requests.get(srv.url + "/api/health").json())
    threads = [threading.Thread(target=health) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(answers) == 20
    assert all(list(a) == ["status", "database", "quelmarin_agent"] for a in answers)
    assert all(a["quelmarin_agent"] == {"available": True} and a["status"] == "healthy" for a in answers)
    assert count() == 1
    # Reused for two seconds, then checked again.
    requests.get(srv.url + "/api/health")
    assert count() == 1
    time.sleep(2.1)
    requests.get(srv.url + "/api/health")
    assert count() == 2


CONNECTED = {"type": "postgres", "status": "connected"}
NOT_INITIALIZED = "database connection not initialized"


@pytest.mark.parametrize("db_type, agent, status, database", [
    (None, True, "degraded", {"type": "none", "status": "not_configured"}),
    (None, False, "degraded", {"type": "none", "status": "not_configured"}),
    ("mysql", False, "unhealthy", {"type": "mysql", "status": "error", "error": NOT_INITIALIZED}),
    ("mysql", True, "degraded", {"type": "mysql", "status": "error", "error": NOT_INITIALIZED}),
    ("Postgres", False, "unhealthy", {"type": "Postgres", "status": "error", "error": NOT_INITIALIZED}),
    ("postgres", True, "healthy", CONNECTED),
    ("postgresql", False, "degraded", dict(CONNECTED, type="postgresql")),
], ids=["absent+agent", "absent", "mysql", "mysql+agent", "capital-P", "postgres+agent", "postgresql"])
def test_health_reports_database_and_agent(server_factory, agent_path, db_type, agent, status, database):
    srv = server_factory.start(config={"DATABASE_TYPE": db_type}, env={"PATH": agent_path[agent]})
    r = requests.get(srv.url + "/api/health")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["status", "database", "quelmarin_agent"]
    assert body["status"] == status

    got_db = body["database"]
    if database["status"] == "connected":
        assert list(got_db) == ["type", "status", "version"]
        assert got_db.pop("version").startswith("PostgreSQL ")
    assert list(got_db.items()) == list(database.items())

    if agent:
        assert body["quelmarin_agent"] == {"available": True}
    else:
        assert body["quelmarin_agent"]["available"] is False
        assert body["quelmarin_agent"]["exit_code"] == 1
        assert body["quelmarin_agent"]["error"]


# --- headers -------------------------------------------------------------------------


@pytest.mark.parametrize("method, path, expected_status", [
    ("GET", "/api/ping", 200),
    ("GET", "/api/sites", 403),                 # readiness gate
    ("GET", "/api/auth/me", 401),               # authentication guard
    ("GET", "/api/agent/no-such-route", 404),   # router's not-found
    ("OPTIONS", "/api/sites", 204),             # preflight
])
def test_every_answer_carries_the_security_headers(server, clean_db, method, path, expected_status):
    r = requests.request(method, server.url + path)
    assert r.status_code == expected_status
    for name, value in SECURITY_HEADERS.items():
        assert r.headers.get(name) == value, name


@pytest.mark.parametrize("method, path, origin, allowed", [
    ("OPTIONS", "/api/sites", "https://admin.example:8443", True),
    ("OPTIONS", "/api/no/such/path", "http://panel.example", True),  # any path, known or not
    ("OPTIONS", "/api/sites", "http://evil.example", False),
    ("OPTIONS", "/api/sites", "http://panel.example/", False),       # trailing slash is another origin
    ("OPTIONS", "/api/sites", "http://PANEL.example", False),        # compared byte for byte
    ("OPTIONS", "/api/sites", None, False),
    ("GET", "/api/ping", "http://panel.example", True),
    ("GET", "/api/ping", "http://evil.example", False),
])
def test_cors_answers_only_configured_origins(cors_server, method, path, origin, allowed):
    headers = {"Origin": origin} if origin else {}
    if method == "OPTIONS":
        headers["Access-Control-Request-Method"] = "POST"
    r = requests.request(method, cors_server.url + path, headers=headers)

    if method == "OPTIONS":
        assert r.status_code == 204
        assert r.content == b""
    else:
        assert r.status_code == 200
    for name, value in SECURITY_HEADERS.items():
        assert r.headers.get(name) == value, name

    cors = {k.lower(): v for k, v in r.headers.items() if k.lower().startswith("access-control-")}
    if allowed:
        expected = dict(CORS_HEADERS, **{"Access-Control-Allow-Origin": origin})
        assert cors == {k.lower(): v for k, v in expected.items()}
    else:
        assert cors == {}


def test_default_allowed_origin_is_the_local_front_end(server):
    r = requests.options(server.url + "/api/ping", headers={"Origin": "http://localhost:3000"})
    assert r.status_code == 204
    assert r.headers.get("Access-Control-Allow-Origin") == "http://localhost:3000"


# --- security log and request ids -----------------------------------------------------

LOG_LINE = re.compile(
    r"^\[SECURITY\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} "
    r"\| (?P<status>.{3}) \| (?P<latency>.+?) \| (?P<client>.+?) \| (?P<method>.{7}) (?P<path>\S*) "
    r"\| reqID: (?P<id>.*)$")

DURATION = re.compile(r"^\d+(\.\d+)?(ns|µs|us|ms|s)$")


def security_line(srv, request_id):
    match = srv.wait_for_stdout(r"^\[SECURITY\] .*\| reqID: " + re.escape(request_id) + "$")
    assert match, f"no [SECURITY] line for {request_id}:\n{srv.stdout_text()}"
    parsed = LOG_LINE.match(match.group(0))
    assert parsed, f"malformed [SECURITY] line: {match.group(0)!r}"
    return parsed


def test_security_line_has_the_fixed_column_layout(server):
    request_id = f"layout-{uuid.uuid4()}"
    r = requests.get(server.url + "/api/ping?probe=1", headers={"X-Request-ID": request_id})
    assert r.status_code == 200

    line = security_line(server, request_id)
    assert line.group("status") == "200"
    latency = line.group("latency")
    assert DURATION.match(latency.strip()), latency
    assert latency == f"{latency.strip():>13}"
    assert line.group("client") == f"{'127.0.0.1':>15}"
    assert line.group("method") == "GET    "
    assert line.group("path") == "/api/ping"  # without the query


def test_given_request_id_is_logged_but_not_echoed(server):
    request_id = f"given-{uuid.uuid4()}"
    r = requests.get(server.url + "/api/ping", headers={"X-Request-ID": request_id})
    assert "X-Request-ID" not in r.headers
    security_line(server, request_id)


def test_generated_request_id_is_returned_and_logged(server):
    before = time.time_ns()
    r = requests.get(server.url + "/api/ping")
    request_id = r.headers.get("X-Request-ID", "")
    assert re.fullmatch(r"\d+-[a-zA-Z0-9]{8}", request_id), request_id
    # The numeric part is the Unix time in nanoseconds when the id was made.
    assert abs(int(request_id.split("-")[0]) - before) < 3600 * 10**9
    assert security_line(server, request_id).group("status") == "200"


# --- readiness gate and routing ------------------------------------------------------------


@pytest.mark.parametrize("method, path", [
    ("GET", "/api/sites"),
    ("GET", "/api/admin/users"),
    ("POST", "/api/auth/logout"),
    ("GET", "/api/agentx"),               # not below "/api/agent/"
    ("GET", "/api/no-such-route"),        # unknown paths are gated too
    ("GET", "/ws"),
])
def test_gate_refuses_closed_routes_without_a_node(server, clean_db, method, path):
    r = requests.request(method, server.url + path)
    assert r.status_code == 403
    assert ordered(r) == list(NOT_READY.items())


@pytest.mark.parametrize("method, path, status, body", [
    ("GET", "/api/auth/me", 401, {"error": "authorization header required"}),
    ("POST", "/api/admin/infrastructure/register", 401, {"error": "authorization header required"}),
    ("GET", "/api/agent/unknown", 404, None),   # agent paths pass the gate
    ("GET", "/api/infrastructure/status", 200, {"is_ready": False}),
    ("GET", "/api/health", 200, None),
])
def test_gate_lets_open_routes_through_without_a_node(server, clean_db, method, path, status, body):
    r = requests.request(method, server.url + path)
    assert r.status_code == status
    if body is not None:
        assert r.json() == body


def test_unknown_route_gets_plain_404_after_the_chain(ready_server):
    request_id = f"nf-{uuid.uuid4()}"
    r = requests.get(ready_server.url + "/api/no-such-route", headers={"X-Request-ID": request_id})
    assert r.status_code == 404
    assert r.headers["Content-Type"].startswith("text/plain")
    for name, value in SECURITY_HEADERS.items():
        assert r.headers.get(name) == value, name
    line = security_line(ready_server, request_id)
    assert line.group("status") == "404"
    assert line.group("path") == "/api/no-such-route"

    # A known path with another method is the same not-found answer.
    r = requests.delete(ready_server.url + "/api/ping")
    assert r.status_code == 404
    assert r.headers["Content-Type"].startswith("text/plain")


def test_registered_node_opens_the_gate(ready_server):
    r = requests.get(ready_server.url + "/api/auth/me")
    assert r.status_code == 401
    assert r.json() == {"error": "authorization header required"}


# --- body limit ------------------------------------------------------------------------


def post_login_head(port, extra):
    return (f"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\n{extra}\r\n").encode()


@pytest.fixture
def login_route(limit_server):
    """The sign-in route reads a JSON body with the default limit: a body it
    accepted would be answered 400 or 401, never 413."""
    return limit_server


def test_json_body_over_one_mib_is_refused(login_route):
    srv = login_route
    body = b"{" + b" " * MIB + b"}"  # valid JSON, just over the limit
    answer = exchange(srv.port, post_login_head(srv.port, f"Content-Length: {len(body)}\r\n"), [body])
    assert answer is not None and answer[0] == 413
    assert_serving(srv)


def test_chunked_body_over_one_mib_is_refused(login_route):
    srv = login_route
    piece = b" " * 65536
    chunks = [b"1\r\n{\r\n"] + [b"10000\r\n" + piece + b"\r\n"] * 17 + [b"1\r\n}\r\n0\r\n\r\n"]
    answer = exchange(srv.port, post_login_head(srv.port, "Transfer-Encoding: chunked\r\n"), chunks)
    assert answer is not None and answer[0] == 413
    assert_serving(srv)


def test_json_body_of_exactly_one_mib_is_read(login_route):
    srv = login_route
    prefix, suffix = b'{"username":"', b'","password":"not-the-password"}'
    body = prefix + b"u" * (MIB - len(prefix) - len(suffix)) + suffix
    assert len(body) == MIB
    answer = exchange(srv.port, post_login_head(srv.port, f"Content-Length: {len(body)}\r\n"), [body])
    assert answer is not None and answer[0] == 401


# --- broken and stalled clients ----------------------------------------------------------


@pytest.mark.parametrize("raw", [
    b"THIS IS NOT HTTP\r\n\r\n",
    b"GET /api/ping HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
    b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
], ids=["garbage", "header-without-colon", "bad-content-length"])
def test_malformed_request_gets_400_and_server_keeps_serving(server, raw):
    answer = exchange(server.port, raw)
    assert answer is not None and answer[0] == 400
    assert_serving(server)


PER_CLIENT_CAP = 6


def _connect_from(address, port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(address, 0))
    return sock


def _ping_on(sock):
    """The status of a ping sent on an open connection; None when the server
    closed it without an answer."""
    try:
        sock.sendall(b"GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n")
        line = sock.recv(64)
    except (ConnectionResetError, BrokenPipeError):
        return None
    return int(line.split()[1]) if line else None


def test_connections_beyond_the_per_client_cap_are_closed_unanswered(server_factory, clean_db, client_address):
    srv = server_factory.start(env={"MAX_CONNECTIONS_PER_CLIENT": PER_CLIENT_CAP})
    idle = [_connect_from("127.0.0.1", srv.port) for _ in range(PER_CLIENT_CAP)]
    try:
        assert _ping_on(idle[0]) == 200  # counted connections are served
        for _ in range(3):
            with _connect_from("127.0.0.1", srv.port) as extra:
                assert _ping_on(extra) is None
        # Another client address is not affected.
        assert requests.get(srv.url + "/api/ping").status_code == 200
        assert srv.stderr_text().count("http: connection from 127.0.0.1 refused") == 1, srv.stderr_text()
        assert "MAX_CONNECTIONS_PER_CLIENT" in srv.stderr_text()

        # A connection that ends gives its place back.
        for sock in idle[:2]:
            sock.close()
        idle = idle[2:]
        deadline = time.monotonic() + 10
        while True:
            with _connect_from("127.0.0.1", srv.port) as again:
                if _ping_on(again) == 200:
                    break
            assert time.monotonic() < deadline, "a closed connection's place was not given back"
            time.sleep(0.05)
    finally:
        for sock in idle:
            sock.close()


def test_client_that_never_finishes_its_headers_is_disconnected(short_header_server):
    srv = short_header_server
    wait = HEADER_TIMEOUT + 10
    with socket.create_connection(("127.0.0.1", srv.port), timeout=wait) as sock:
        sock.sendall(b"GET /api/ping HTTP/1.1\r\nHost: x\r\n")
        assert_serving(srv)  # a stalled client holds no one else up
        try:
            answer = read_response(sock)
        except socket.timeout:
            pytest.fail(f"the stalled connection was still open after {wait} s")
        if answer is not None:
            assert answer[0] in (400, 408)
            assert sock.recv(1) == b""


def test_taken_port_ends_the_server_with_a_clear_line(server_factory, clean_db):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        srv = server_factory.start(wait=False, port=port)
        assert srv.wait_for_exit() != 0
        assert re.search(rf"listen tcp :{port}: bind: .*address already in use", srv.stderr_text(),
                         re.IGNORECASE), srv.stderr_text()
    finally:
        holder.close()


# --- keep-alive: every answer leaves the connection in step -------------------------------


def read_answers(sock, methods):
    """The answers to requests sent on one connection, in order: a list of
    (status, headers, body). An answer to HEAD has no body, whatever its
    Content-Length says; so a server that sends one puts the next answer
    out of step and the parse fails."""
    data = b""
    answers = []
    for method in methods:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, f"connection closed before the answer to {method}: {answers}"
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        assert lines[0].startswith("HTTP/1.1 "), f"out of step at {method}: {lines[0]!r}"
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if method == "HEAD" else int(headers.get("content-length", "0"))
        while len(data) < length:
            chunk = sock.recv(65536)
            assert chunk, "connection closed inside a body"
            data += chunk
        answers.append((int(lines[0].split(" ")[1]), headers, data[:length]))
        data = data[length:]
    return answers


def request_bytes(method, path, body=b"", extra=""):
    length = f"Content-Length: {len(body)}\r\n" if body else ""
    return f"{method} {path} HTTP/1.1\r\nHost: t\r\n{extra}{length}\r\n".encode() + body


PING = request_bytes("GET", "/api/ping")
NOT_READY_BODY = b'{"code":"INFRASTRUCTURE_NOT_READY","error":"infrastructure not ready"}'


def test_pipelined_requests_of_every_kind_stay_in_step(server, clean_db):
    """HEAD (known path and 404), OPTIONS, an unknown method, a small body the
    gate never reads, all sent at once: each gets its answer and the ping
    at the end still finds the connection in step."""
    requests_ = [
        ("HEAD", request_bytes("HEAD", "/api/ping")),
        ("HEAD", request_bytes("HEAD", "/api/no-such-route")),
        ("OPTIONS", request_bytes("OPTIONS", "/api/sites", b'{"a":1}')),
        ("BREW", request_bytes("BREW", "/api/ping", b"coffee")),
        ("POST", request_bytes("POST", "/api/sites", b"x" * 20000)),  # gated before its body is read
        ("GET", PING),
    ]
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
        sock.sendall(b"".join(raw for _, raw in requests_))
        answers = read_answers(sock, [m for m, _ in requests_])
        # Nothing follows the last answer: a stray body would show up here.
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(1)
    statuses = [status for status, _, _ in answers]
    assert statuses == [404, 403, 204, 404, 403, 200]
    # HEAD carries the length of the body it would have had.
    assert answers[0][1]["content-length"] == str(len(b"404 page not found"))
    assert answers[1][1]["content-length"] == str(len(NOT_READY_BODY))
    assert "content-length" not in answers[2][1]
    assert answers[4][2] == NOT_READY_BODY
    assert answers[5][2] == b'{"message":"pong","status":"ok"}'


def test_requests_sent_while_the_last_is_handled_are_answered_in_step(server, clean_db):
    """A keep-alive client's next request that arrives while the server still
    works on the last one (a sign-in, which hashes a password) is taken as
    soon as that answer is out: whole, or as the start of a header whose rest
    comes later. One sent after a pause is waited for as usual."""
    body = b'{"username":"nobody-here","password":"wrong"}'
    login = request_bytes("POST", "/api/auth/login", body, extra="Content-Type: application/json\r\n")
    pong = b'{"message":"pong","status":"ok"}'
    refused = b'{"error":"invalid username or password"}'
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
        # The short pauses let the sign-in be read on its own first; they
        # steer the timing, nothing is asserted about it.
        sock.sendall(login)
        time.sleep(0.005)
        sock.sendall(PING)
        answers = read_answers(sock, ["POST", "GET"])

        sock.sendall(login)
        time.sleep(0.005)
        sock.sendall(PING[:20])
        answers += read_answers(sock, ["POST"])
        sock.sendall(PING[20:])
        answers += read_answers(sock, ["GET"])

        time.sleep(0.2)
        sock.sendall(PING)
        answers += read_answers(sock, ["GET"])
    assert [(status, payload) for status, _, payload in answers] == [
        (401, refused), (200, pong), (401, refused), (200, pong), (200, pong)]


def test_early_answer_before_a_large_unread_body_is_delivered_then_closes(server, clean_db):
    """A body too large to drain is not read: the answer still reaches the
    client whole, with "Connection: close", while the client is still sending."""
    body = b"x" * (8 * MIB)
    head = (f"POST /api/sites HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    answer = exchange(server.port, head, [body[i:i + MIB] for i in range(0, len(body), MIB)])
    assert answer is not None
    status, headers, payload = answer
    assert status == 403
    assert headers.get("connection") == "close"
    assert payload == NOT_READY_BODY
    assert_serving(server)


# --- log lines from request data -----------------------------------------------------------


def test_encoded_line_feed_in_the_path_cannot_forge_a_log_line(server):
    request_id = f"forge-{uuid.uuid4()}"
    forged = "[SECURITY] 2000/01/01 - 00:00:00 | 200 | 1s | 6.6.6.6 | GET /api/admin/users | reqID: forged"
    path = "/api/ping%0a" + forged.replace(" ", "%20").replace("|", "%7C") + "%0d%09x"
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
        sock.sendall(request_bytes("GET", path, extra=f"X-Request-ID: {request_id}\r\n"))
        assert read_answers(sock, ["GET"])[0][0] in (403, 404)
    line = server.wait_for_stdout(r"^\[SECURITY\] .*\| reqID: " + re.escape(request_id) + "$")
    assert line, server.stdout_text()
    assert "/api/ping\\n[SECURITY] 2000/01/01" in line.group(0)
    assert line.group(0).endswith("\\r\\tx | reqID: " + request_id)
    out = server.stdout_text()
    assert not re.search(r"^\[SECURITY\] 2000/01/01", out, re.MULTILINE)
    assert "\r" not in out and "\t" not in out
    # The access line quotes the raw target, which holds no control character.
    assert server.wait_for_stdout(r'^\[HTTP\] .*"/api/ping%0a')


# --- file answers ----------------------------------------------------------------------------

FILE_BYTES = bytes(range(256)) * 40  # 10240 bytes


@pytest.fixture(scope="module")
def files_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("files")
    (d / "data.txt").write_bytes(FILE_BYTES)
    (d / "picture").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 100)
    (d / 'say "hi".txt').write_bytes(b"hi\n")
    os.utime(d / "data.txt", (1700000000, 1700000000))
    return d


@pytest.fixture(scope="module")
def files_module_server(module_factory, files_dir):
    return module_factory.start(env={"QM_TEST_FILES_DIR": str(files_dir)})


@pytest.fixture
def files_server(files_module_server, db, register_node):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM server_nodes WHERE deleted_at IS NULL")
        if cur.fetchone()[0] == 0:
            register_node()
    return files_module_server


def file_url(srv, name):
    return f"{srv.url}/api/test/files/{urllib.parse.quote(name)}"


LAST_MODIFIED = "Tue, 14 Nov 2023 22:13:20 GMT"


def test_file_answer_headers_and_body(files_server):
    r = requests.get(file_url(files_server, "data.txt"))
    assert r.status_code == 200
    assert r.content == FILE_BYTES
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["Content-Length"] == str(len(FILE_BYTES))
    assert r.headers["Last-Modified"] == LAST_MODIFIED
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.headers["Content-Disposition"] == 'attachment; filename="data.txt"'
    for name, value in SECURITY_HEADERS.items():
        assert r.headers.get(name) == value, name

    r = requests.get(file_url(files_server, "picture"))  # no extension: sniffed
    assert r.headers["Content-Type"] == "image/png"
    r = requests.get(file_url(files_server, 'say "hi".txt'))
    assert r.headers["Content-Disposition"] == 'attachment; filename="say \\"hi\\".txt"'


@pytest.mark.parametrize("headers, status, content_range, body", [
    ({"Range": "bytes=0-9"}, 206, "bytes 0-9/10240", FILE_BYTES[:10]),
    ({"Range": "bytes=-16"}, 206, "bytes 10224-10239/10240", FILE_BYTES[-16:]),
    ({"Range": "bytes=10000-"}, 206, "bytes 10000-10239/10240", FILE_BYTES[10000:]),
    ({"Range": "bytes=10240-"}, 416, "bytes */10240", b"invalid range: failed to overlap\n"),
    ({"Range": "bytes=0-9", "If-Range": LAST_MODIFIED}, 206, "bytes 0-9/10240", FILE_BYTES[:10]),
    ({"Range": "bytes=0-9", "If-Range": "Wed, 15 Nov 2023 00:00:00 GMT"}, 200, None, FILE_BYTES),
    ({"If-Modified-Since": LAST_MODIFIED}, 304, None, b""),
    ({"If-Unmodified-Since": "Mon, 13 Nov 2023 00:00:00 GMT"}, 412, None, b""),
], ids=["first", "suffix", "open-end", "past-end", "if-range-same", "if-range-changed",
        "not-modified", "precondition-failed"])
def test_file_answer_ranges_and_conditions(files_server, headers, status, content_range, body):
    r = requests.get(file_url(files_server, "data.txt"), headers=headers)
    assert r.status_code == status
    assert r.headers.get("Content-Range") == content_range
    assert r.content == body
    if status == 304:
        assert "Content-Type" not in r.headers and "Content-Length" not in r.headers
        assert r.headers["Last-Modified"] == LAST_MODIFIED


def test_several_ranges_come_as_one_multipart_answer(files_server):
    r = requests.get(file_url(files_server, "data.txt"), headers={"Range": "bytes=0-1, 100-103"})
    assert r.status_code == 206
    ctype = r.headers["Content-Type"]
    assert ctype.startswith("multipart/byteranges; boundary=")
    boundary = ctype.split("boundary=")[1].encode()
    assert int(r.headers["Content-Length"]) == len(r.content)
    parts = r.content.split(b"--" + boundary)
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    expected = [(b"bytes 0-1/10240", FILE_BYTES[0:2]), (b"bytes 100-103/10240", FILE_BYTES[100:104])]
    for part, (crange, data) in zip(parts[1:-1], expected):
        head, _, payload = part.partition(b"\r\n\r\n")
        assert b"Content-Range: " + crange in head
        assert b"Content-Type: text/plain; charset=utf-8" in head
        assert payload == data + b"\r\n"


def test_head_of_a_file_sends_headers_only(files_server):
    with socket.create_connection(("127.0.0.1", files_server.port), timeout=30) as sock:
        sock.sendall(request_bytes("HEAD", "/api/test/files/data.txt") + PING)
        (status, headers, _), ping = read_answers(sock, ["HEAD", "GET"])
    assert status == 200 and headers["content-length"] == str(len(FILE_BYTES))
    assert ping[0] == 200 and ping[2] == b'{"message":"pong","status":"ok"}'


def test_large_file_arrives_whole(files_server, files_dir):
    data = os.urandom(4 * MIB) + b"tail"
    (files_dir / "big.bin").write_bytes(data)
    r = requests.get(file_url(files_server, "big.bin"))
    assert r.status_code == 200 and r.content == data


def test_file_that_shrinks_or_a_client_that_leaves_ends_only_that_download(files_server, files_dir):
    big = files_dir / "shrinks.bin"
    size = 256 * MIB
    with open(big, "wb") as f:
        f.truncate(size)  # sparse: costs no disk
    with socket.create_connection(("127.0.0.1", files_server.port), timeout=30) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(request_bytes("GET", "/api/test/files/shrinks.bin"))
        got = len(sock.recv(65536))
        os.truncate(big, 1024)
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        assert got < size
    deadline = time.monotonic() + 10
    while "send file shrinks.bin: file ended early" not in files_server.stderr_text():
        assert time.monotonic() < deadline, files_server.stderr_text()
        time.sleep(0.05)

    with open(big, "wb") as f:
        f.truncate(size)
    for _ in range(3):  # a client that goes away mid-download (SIGPIPE must not end the server)
        with socket.create_connection(("127.0.0.1", files_server.port), timeout=30) as sock:
            sock.sendall(request_bytes("GET", "/api/test/files/shrinks.bin"))
            sock.recv(65536)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    assert_serving(files_server)

