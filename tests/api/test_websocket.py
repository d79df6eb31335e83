"""The WebSocket hub on GET /ws, with real clients: the upgrade and its
checks, subscribe messages, fan-out of reports, clients that misbehave,
and the operator's settings for sign-in and the number of clients.
"""

import json
import shutil
import socket
import subprocess
import time

import pytest
import requests
import websocket

from conftest import ADMIN, PASSWORD, ServerFactory, _empty_stores, free_port, insert_node, query, sign_in

KEY = "qmagent_" + "cd" * 32
ORIGIN = "http://panel.test"


class Hub:
    def __init__(self, srv, node_id):
        self.srv = srv
        self.node_id = node_id
        self.ws_url = srv.url.replace("http://", "ws://") + "/ws"

    def connect(self, url=None, **kw):
        kw.setdefault("timeout", 10)
        return websocket.create_connection(url or self.ws_url, **kw)

    def report(self, body=None):
        body = body if body is not None else SYSTEM
        r = requests.post(f"{self.srv.url}/api/agent/metrics/system", json=body, timeout=30,
                          headers={"X-Node-ID": self.node_id, "X-Agent-Token": KEY})
        assert r.status_code == 200, r.text

    def traffic(self, metrics):
        r = requests.post(f"{self.srv.url}/api/agent/metrics/traffic", timeout=30,
                          json={"node_id": self.node_id, "metrics": metrics},
                          headers={"X-Node-ID": self.node_id, "X-Agent-Token": KEY})
        assert r.status_code == 200, r.text

    def wait_log(self, text, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            n = self.srv.stderr_text().count(text)
            if n >= count or time.monotonic() >= deadline:
                return n
            time.sleep(0.05)


SYSTEM = {"cpu": {"usage_percent": 12.5, "cores": 4}, "memory": {"total_bytes": 8},
          "load_average": {"load1": 0.5}}


def messages(ws):
    """The messages of the next frame (several are separated by line feeds)."""
    return [json.loads(line) for line in ws.recv().split("\n")]


def receive(ws, want, timeout=10.0):
    """Messages until `want` of them have arrived."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        got.extend(messages(ws))
    return got


def start_hub(factory, db, redis_client, env=None, config=None):
    _empty_stores(db, redis_client)
    node_id = insert_node(db, KEY)
    merged = {"ALLOWED_ORIGINS": ORIGIN}
    merged.update(env or {})
    return Hub(factory.start(env=merged, config=config), node_id)


@pytest.fixture(scope="module")
def hub(tmp_path_factory, db, redis_client):
    factory = ServerFactory(tmp_path_factory.mktemp("ws"))
    yield start_hub(factory, db, redis_client)
    factory.stop_all()


@pytest.mark.parametrize("origin, ok", [
    (None, True), (ORIGIN, True), ("http://evil.test", False), (ORIGIN + "/", False), ("own-host", True)])
def test_upgrade_checks_the_origin(hub, origin, ok):
    before = hub.srv.stderr_text().count("Client connected")
    kw = {}
    if origin == "own-host":
        kw["origin"] = hub.srv.url
    elif origin is not None:
        kw["origin"] = origin
    else:
        kw["suppress_origin"] = True
    if ok:
        ws = hub.connect(**kw)
        assert hub.wait_log("Client connected", before + 1) == before + 1
        ws.close()
    else:
        with pytest.raises(websocket.WebSocketBadStatusException) as refused:
            hub.connect(**kw)
        assert refused.value.status_code == 403
        assert hub.wait_log("WebSocket upgrade failed: ") >= 1
        time.sleep(0.2)
        assert hub.srv.stderr_text().count("Client connected") == before


def test_a_plain_get_is_not_an_upgrade(hub):
    r = requests.get(f"{hub.srv.url}/ws", timeout=10)
    assert r.status_code == 400


def test_a_report_reaches_every_client_in_the_message_form(hub):
    clients = [hub.connect() for _ in range(3)]
    time.sleep(0.2)
    hub.report()
    for ws in clients:
        frame = ws.recv()
        first = frame.split("\n")[0]
        msg = json.loads(first, object_pairs_hook=lambda pairs: pairs)
        assert [k for k, _ in msg] == ["type", "event_id", "node_id", "timestamp", "payload"]
        msg = json.loads(first)
        assert msg["type"] == "system:metrics" and msg["node_id"] == hub.node_id
        assert msg["event_id"].startswith("evt_") and isinstance(msg["timestamp"], int)
        assert abs(msg["timestamp"] - time.time()) < 60
        assert msg["payload"]["node_id"] == hub.node_id
        assert msg["payload"]["metrics"]["cpu"]["cores"] == 4
        ws.close()


def test_subscribe_is_logged_and_leaves_the_stream_as_it_was(hub):
    ws = hub.connect()
    before = hub.srv.stderr_text().count("Client filter updated: eventTypes=1 nodeIDs=0")
    ws.send(json.dumps({"type": "subscribe", "event_types": ["system:metrics", 5]}))
    assert hub.wait_log("Client filter updated: eventTypes=1 nodeIDs=0", before + 1) == before + 1
    hub.traffic([{"id": "traffic", "value": 3}])
    msg = receive(ws, 1)[0]
    assert msg["type"] == "traffic:metrics", "a new client keeps receiving everything"
    assert msg["payload"]["metrics"][0]["id"] == "traffic"
    all_before = hub.srv.stderr_text().count("Client subscribed to ALL events")
    ws.send(json.dumps({"type": "subscribe", "all": True}))
    assert hub.wait_log("Client subscribed to ALL events", all_before + 1) == all_before + 1
    ws.close()


@pytest.mark.parametrize("bad", ["x" * 600, "not json", "[1, 2]"])
def test_a_bad_message_ends_only_that_client(hub, bad):
    good, victim = hub.connect(), hub.connect()
    gone = hub.srv.stderr_text().count("Client disconnected")
    victim.send(bad)
    # The server closes; the client answers the close frame as browsers do.
    with pytest.raises(Exception):
        for _ in range(5):
            victim.recv()
    assert hub.wait_log("Client disconnected", gone + 1) == gone + 1
    hub.report()
    assert receive(good, 1)[0]["type"] == "system:metrics"
    good.close()


def test_a_client_that_never_reads_does_not_hold_up_the_others(hub):
    # A peer with a tiny receive window that completes the handshake and
    # then never reads again.
    stuck = websocket.WebSocket()
    stuck.sock_opt.sockopt = ((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),)
    stuck.connect(hub.ws_url, timeout=10)
    reader = hub.connect()
    time.sleep(0.2)

    mounts = [{"name": f"/mnt/disk{i}", "label": "x" * 40, "total_bytes": i, "type": "ext4"} for i in range(400)]
    body = dict(SYSTEM, disk={"mounts": mounts})
    rounds = 60  # about 60 KB each: far more than the stuck peer's socket holds
    got = []
    for _ in range(rounds):
        hub.report(body)
        got.extend(messages(reader))
    got.extend(receive(reader, rounds - len(got)))
    assert len(got) == rounds
    assert all(m["type"] == "system:metrics" for m in got)
    reader.close()
    stuck.sock.close()


def test_with_redis_down_reports_are_stored_and_broadcast(server_factory, db, redis_client, tmp_path):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    port = free_port()
    own = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                            "--appendonly", "no", "--dir", str(tmp_path)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        hub = start_hub(server_factory, db, redis_client, config={"REDIS_PORT": str(port), "REDIS_MAX_RETRIES": "-1"})
        ws = hub.connect()
        own.kill()
        own.wait(timeout=10)
        hub.traffic([{"id": "traffic", "value": 42}])
        msg = receive(ws, 1)[0]
        assert msg["type"] == "traffic:metrics"
        deadline = time.monotonic() + 10
        rows = []
        while not rows and time.monotonic() < deadline:
            rows = query(db, "SELECT total_requests FROM traffic_metrics WHERE server_node_id = %s", hub.node_id)
            time.sleep(0.05)
        assert rows == [(42,)]
        assert hub.wait_log("Handler RedisCacheWriter error for event ") >= 1
        assert "cache event: " in hub.srv.stderr_text()
        ws.close()
    finally:
        if own.poll() is None:
            own.kill()


def test_client_limit_refuses_with_503(server_factory, db, redis_client):
    hub = start_hub(server_factory, db, redis_client, env={"WS_MAX_CLIENTS": "2"})
    first, second = hub.connect(), hub.connect()
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        hub.connect()
    assert refused.value.status_code == 503
    first.close()
    assert hub.wait_log("Client disconnected") >= 1
    hub.connect().close()
    second.close()


def test_sign_in_can_be_required(server_factory, db, redis_client, password_hash):
    hub = start_hub(server_factory, db, redis_client, env={"WS_REQUIRE_AUTH": "true"})
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        hub.connect()
    assert refused.value.status_code == 401
    time.sleep(0.2)
    assert "Client connected" not in hub.srv.stderr_text()

    api = sign_in(hub.srv, db, password_hash, register=False)
    token = api.headers["Authorization"].split(" ", 1)[1]
    hub.connect(header=[f"Authorization: Bearer {token}"]).close()
    hub.connect(f"{hub.ws_url}?token={token}").close()
    assert hub.srv.wait_for_stdout(r'"/ws\?token=REDACTED"')
    assert token not in hub.srv.stdout_text(), "the access token reached the request log"
    with pytest.raises(websocket.WebSocketBadStatusException):
        hub.connect(f"{hub.ws_url}?token=forged")

    login = requests.post(f"{hub.srv.url}/api/auth/login", json={"username": ADMIN, "password": PASSWORD}, timeout=30)
    cookie = login.cookies.get("refresh_token")
    assert cookie
    hub.connect(cookie=f"refresh_token={cookie}").close()
    query(db, "UPDATE user_sessions SET revoked_at = now()")
    with pytest.raises(websocket.WebSocketBadStatusException) as revoked:
        hub.connect(cookie=f"refresh_token={cookie}")
    assert revoked.value.status_code == 401
