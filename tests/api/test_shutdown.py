"""The graceful stop on SIGTERM and SIGINT, from the outside: requests in
flight are answered, WebSocket clients are told 1001, no accepted event is
lost and every answered request has its log lines, the process exits 0; a
stuck request is cut off at SHUTDOWN_TIMEOUT, a second signal ends the
process at once, and a signal during start-up ends it cleanly.
"""

import hashlib
import json
import re
import signal
import socket
import threading
import time
import urllib.parse
import uuid

import pytest
import requests
import websocket

from conftest import DATABASE_URL, _empty_stores, query

KEY = "qmagent_" + "5d" * 32


def start(server_factory, db, redis_client, env=None):
    """A server with one registered agent node (known at start-up)."""
    _empty_stores(db, redis_client)
    node_id = str(uuid.uuid4())
    query(db, "INSERT INTO server_nodes (id, hostname, display_name, node_type, status, ip_address, port, api_key) "
              "VALUES (%s, 'node-1', 'Node 1', 'single', 'active', '127.0.0.1', 8443, %s)",
          node_id, hashlib.sha256(KEY.encode()).hexdigest())
    return server_factory.start(env=env), node_id


def report_body(node_id, value):
    return json.dumps({"node_id": node_id, "metrics": [{"id": "traffic", "value": value}]}).encode()


def begin_slow_report(srv, node_id, value):
    """A traffic report whose header and most of its body are sent: the
    handler is waiting for the rest. Returns the socket and the rest."""
    body = report_body(node_id, value)
    head = (f"POST /api/agent/metrics/traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nX-Node-ID: {node_id}\r\nX-Agent-Token: {KEY}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
    sock.sendall(head + body[:-5])
    return sock, body[-5:]


def read_until_closed(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.02)


def listener_closed(srv):
    try:
        socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def close_code(ws):
    """The code of the server's closing frame, after any messages before it."""
    while True:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big")


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_answers_the_request_in_flight_tells_clients_1001_and_exits_0(
        server_factory, db, redis_client, signo):
    srv, node_id = start(server_factory, db, redis_client)
    ws = websocket.create_connection(srv.url.replace("http://", "ws://") + "/ws", timeout=20)
    sock, rest = begin_slow_report(srv, node_id, 7)
    try:
        srv.proc.send_signal(signo)
        assert wait_for(lambda: "shutting down" in srv.stderr_text())
        # No new connection is taken while the old request is still open.
        assert wait_for(lambda: listener_closed(srv), timeout=5)
        assert srv.proc.poll() is None

        sock.sendall(rest)
        answer = read_until_closed(sock)
        assert answer.startswith(b"HTTP/1.1 200 "), answer
        assert b"\r\nConnection: close\r\n" in answer

        assert close_code(ws) == 1001
        ws.shutdown()  # as a browser does once the closing handshake is done
        assert srv.wait_for_exit(timeout=30) == 0
    finally:
        sock.close()
        ws.close()
    # The report's event was processed before the exit, its row included.
    assert query(db, "SELECT total_requests FROM traffic_metrics WHERE server_node_id = %s", node_id) == [(7,)]
    log = srv.stderr_text()
    assert "Shutdown complete" in log
    assert "did not finish closing" not in log


def test_no_accepted_report_is_lost_when_the_signal_comes_under_load(server_factory, db, redis_client):
    srv, node_id = start(server_factory, db, redis_client)
    answered, refused = [], []
    lock = threading.Lock()

    def agent():
        with requests.Session() as s:
            while True:
                try:
                    r = s.post(f"{srv.url}/api/agent/metrics/traffic", data=report_body(node_id, 1), timeout=30,
                               headers={"Content-Type": "application/json", "X-Node-ID": node_id,
                                        "X-Agent-Token": KEY})
                except requests.ConnectionError:
                    return
                with lock:
                    (answered if r.status_code == 200 else refused).append(r.status_code)

    threads = [threading.Thread(target=agent) for _ in range(6)]
    for t in threads:
        t.start()
    assert wait_for(lambda: len(answered) >= 200, timeout=30)
    srv.proc.send_signal(signal.SIGTERM)
    for t in threads:
        t.join(timeout=60)
    assert srv.wait_for_exit(timeout=60) == 0
    assert refused == []

    # Every answered report is a row, or an event waiting in the overflow
    # list when the queue could no longer take it.
    rows = query(db, "SELECT count(*) FROM traffic_metrics WHERE server_node_id = %s", node_id)[0][0]
    parked = redis_client.llen("events:traffic:metrics")
    assert rows + parked == len(answered), srv.stderr_text()[-3000:]


@pytest.mark.parametrize("case, env, signals, status, within", [
    # The stuck request is cut off at the deadline; the stop still ends well.
    ("deadline", {"SHUTDOWN_TIMEOUT": "1"}, 1, 0, 8.0),
    # A second signal does not wait for the 10 s deadline.
    ("second signal", {}, 2, 1, 3.0),
])
def test_a_stuck_request_does_not_hold_the_stop(server_factory, db, redis_client, case, env, signals, status,
                                                 within):
    srv, node_id = start(server_factory, db, redis_client, env=env)
    sock, _ = begin_slow_report(srv, node_id, 3)  # the rest never comes
    # Let the server take the head and enter the handler: a request whose
    # head is still unread when the signal comes counts as not begun.
    time.sleep(0.5)
    try:
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        assert wait_for(lambda: "shutting down" in srv.stderr_text())
        if signals == 2:
            srv.proc.send_signal(signal.SIGTERM)
        assert srv.wait_for_exit(timeout=30) == status
        elapsed = time.monotonic() - t0
        assert elapsed < within, srv.stderr_text()
        if case == "deadline":
            assert elapsed >= 0.9
            assert "Shutdown: 1 connections cut off after 1s" in srv.stderr_text()
            sock.settimeout(5)
            read_until_closed(sock)  # the connection was closed, not left open
        else:
            assert "again: exiting now" in srv.stderr_text()
    finally:
        sock.close()


def test_a_signal_during_start_up_exits_cleanly(server_factory):
    # A "database" that accepts and never answers holds start-up in its
    # first query.
    with socket.socket() as blackhole:
        blackhole.bind(("127.0.0.1", 0))
        blackhole.listen(8)
        blackhole.settimeout(30)
        parts = urllib.parse.urlsplit(DATABASE_URL)
        url = urllib.parse.urlunsplit(parts._replace(netloc=f"postgres@127.0.0.1:{blackhole.getsockname()[1]}"))
        srv = server_factory.start(config={"DATABASE_URL": url}, wait=False)
        conn, _ = blackhole.accept()
        with conn:
            t0 = time.monotonic()
            srv.proc.send_signal(signal.SIGTERM)
            assert srv.wait_for_exit(timeout=10) == 0
            assert time.monotonic() - t0 < 5
    assert "Received SIGTERM during start-up: exiting" in srv.stderr_text()


def test_every_answered_request_has_its_whole_lines_when_the_stop_comes(server_factory, db, redis_client):
    """Request lines are written in batches: under load from several
    connections each request still gets its own whole "[SECURITY]" and
    "[HTTP]" lines, once, in the order of its connection, and a stop right
    after the last answer leaves none behind."""
    srv, _ = start(server_factory, db, redis_client)
    pong = b'{"message":"pong","status":"ok"}'
    connections, per_connection, burst = 4, 150, 50

    def client(n):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as sock:
            for first in range(0, per_connection, burst):
                sock.sendall(b"".join(
                    f"GET /api/ping HTTP/1.1\r\nHost: t\r\nX-Request-ID: lines-{n}-{i}\r\n\r\n".encode()
                    for i in range(first, first + burst)))
                data = b""
                while data.count(pong) < burst:
                    chunk = sock.recv(65536)
                    assert chunk, "connection closed early"
                    data += chunk

    threads = [threading.Thread(target=client, args=(n,)) for n in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.wait_for_exit(timeout=30) == 0

    out = srv.stdout_text()
    assert out.endswith("\n")
    security = re.compile(r"^\[SECURITY\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| .{13} \| {7}127\.0\.0\.1 "
                          r"\| GET {5}/api/ping \| reqID: lines-(\d+)-(\d+)$")
    access = re.compile(r'^\[HTTP\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| .{13} \| {7}127\.0\.0\.1 '
                        r'\| GET {5}"/api/ping"$')
    ids = {n: [] for n in range(connections)}
    access_lines = 0
    for line in out.splitlines():
        if "lines-" in line:
            m = security.match(line)
            assert m, f"broken line: {line!r}"
            ids[int(m.group(1))].append(int(m.group(2)))
        elif line.startswith("[HTTP]") and "/api/ping" in line:
            assert access.match(line), f"broken line: {line!r}"
            access_lines += 1
    assert ids == {n: list(range(per_connection)) for n in range(connections)}
    assert access_lines >= connections * per_connection
