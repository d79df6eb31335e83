"""Traffic reports taken while PostgreSQL is unreachable are held and stored
once it answers again, within TRAFFIC_PENDING_MAX rows."""

import re
import time
import urllib.parse

import requests

from conftest import DATABASE_URL, Relay, insert_node, query

KEY = "qmagent_" + "cd" * 32


def report(srv, node_id, value):
    r = requests.post(f"{srv.url}/api/agent/metrics/traffic", timeout=30,
                      headers={"X-Node-ID": node_id, "X-Agent-Token": KEY},
                      json={"node_id": node_id, "metrics": [{"id": "traffic", "value": value}]})
    assert r.status_code == 200, r.text


def stored(db, node_id):
    return [v for v, in query(db, "SELECT total_requests FROM traffic_metrics WHERE server_node_id = %s "
                                  "ORDER BY id", node_id)]


def wait_for(fn, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not (value := fn()) and time.monotonic() < deadline:
        time.sleep(0.05)
    return value


def test_held_reports_are_stored_once_the_database_returns_and_the_oldest_go_when_full(
        server_factory, clean_db):
    node = insert_node(clean_db, KEY)
    parts = urllib.parse.urlsplit(DATABASE_URL)
    relay = Relay(parts.hostname, parts.port)
    try:
        netloc = f"{parts.username or 'postgres'}@127.0.0.1:{relay.port}"
        srv = server_factory.start(config={"DATABASE_URL": urllib.parse.urlunsplit(parts._replace(netloc=netloc))},
                                   env={"TRAFFIC_PENDING_MAX": "3"})
        logs = lambda: srv.stdout_text() + srv.stderr_text()  # noqa: E731
        report(srv, node, 1)
        assert wait_for(lambda: stored(clean_db, node)) == [1]

        relay.cut()
        report(srv, node, 2)
        assert wait_for(lambda: "Holding record for node=" in logs())
        # Reports 3 to 6 wait behind report 2; a line of three keeps 4, 5, 6.
        for value in range(3, 7):
            report(srv, node, value)
            time.sleep(0.05)
        full = wait_for(lambda: len(re.findall(r"Held traffic rows full \(3\): dropping the oldest, node=" + node,
                                               logs())) == 2)
        assert full, logs()[-3000:]
        assert "[DatabaseWriter] Error inserting record: " in logs()
        assert stored(clean_db, node) == [1]

        relay.restore()
        assert wait_for(lambda: stored(clean_db, node) == [1, 4, 5, 6])
        assert wait_for(lambda: "[DatabaseWriter] Stored 3 held traffic rows" in logs())
        # Each held report once: nothing is inserted again later.
        time.sleep(1)
        assert stored(clean_db, node) == [1, 4, 5, 6]
    finally:
        relay.close()
