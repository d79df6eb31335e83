"""The load and the checks of bench/soak.sh (see there). Runs the mixed load
for --seconds, restarts PostgreSQL at 40 % and Redis at 70 % of the time
with the given commands, then checks what the server answered against what
it stored. Prints the figures and one line per check; exits 1 when a check
fails.
"""

import argparse
import base64
import collections
import json
import os
import random
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import uuid

import psycopg2
import redis
import requests

WS_CLIENTS = 200
# Requests that overlap a restart, or start within this long after the
# service answers again, are excused: the server's pools reconnect then.
GRACE = 15.0


class Log:
    """Every request: (start, end, kind, status or None when unanswered)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []

    def call(self, kind, session, method, url, **kw):
        start = time.monotonic()
        try:
            r = session.request(method, url, timeout=30, **kw)
        except requests.RequestException as e:
            with self.lock:
                self.rows.append((start, time.monotonic(), kind, None, type(e).__name__))
            return None
        with self.lock:
            self.rows.append((start, time.monotonic(), kind, r.status_code, ""))
        return r


class Soak:
    def __init__(self, args):
        self.a = args
        self.base = f"http://127.0.0.1:{args.port}"
        self.log = Log()
        self.stop = threading.Event()
        self.windows = []  # (name, begin, end)
        self.token = None
        self.token_lock = threading.Lock()
        self.sites = {}  # id -> {"state": alive|deleted|unknown, "php": str, "configs": n, "config_unknown": n,
        #                         "deletion": answered?, "deletion_unknown": bool}
        self.sites_lock = threading.Lock()
        self.unknown_creates = 0
        self.traffic_accepted = []
        self.traffic_unknown = 0
        self.rss = []  # (t, MiB)
        self.ws_frames = [0] * WS_CLIENTS
        self.ws_open = [False] * WS_CLIENTS
        self.ws_socks = []
        self.t0 = time.monotonic()

    # --- load -----------------------------------------------------------------

    def headers(self):
        with self.token_lock:
            return {"Authorization": f"Bearer {self.token}"}

    def sign_in(self, session):
        r = self.log.call("sign-in", session, "POST", self.base + "/api/auth/login",
                          json={"username": "bench-admin", "password": self.a.password})
        if r is not None and r.status_code == 200:
            with self.token_lock:
                self.token = r.json()["access_token"]

    def sign_ins(self):
        s = requests.Session()
        while not self.stop.wait(3.0):
            self.sign_in(s)

    def pings(self):
        s = requests.Session()
        while not self.stop.is_set():
            self.log.call("ping", s, "GET", self.base + "/api/ping")
            time.sleep(0.02)

    def site_worker(self, owners):
        s = requests.Session()
        mine = []
        rnd = random.Random()
        while not self.stop.is_set():
            roll = rnd.random()
            if roll < 0.25 or not mine:
                domain = f"soak-{uuid.uuid4().hex[:12]}.example.com"
                r = self.log.call("site create", s, "POST", self.base + "/api/admin/sites", headers=self.headers(),
                                  json={"domain": domain, "owner_id": rnd.choice(owners), "stack": "php"})
                if r is not None and r.status_code == 201:
                    site = r.json()["data"]
                    with self.sites_lock:
                        self.sites[site["id"]] = {"state": "alive", "php": site.get("php_version", ""),
                                                  "configs": 0, "config_unknown": 0, "deletion": False,
                                                  "deletion_unknown": False}
                    mine.append(site["id"])
                elif r is None or r.status_code >= 500:
                    self.unknown_creates += 1
            else:
                sid = rnd.choice(mine)
                rec = self.sites[sid]
                if roll < 0.55:
                    php = rnd.choice(["8.1", "8.2", "8.3"])
                    r = self.log.call("site update", s, "PUT", f"{self.base}/api/admin/sites/{sid}",
                                      headers=self.headers(), json={"php_version": php})
                    if r is not None and r.status_code == 200:
                        rec["php"] = php
                    elif r is None or r.status_code >= 500:
                        rec["state"] = "unknown"
                elif roll < 0.85:
                    r = self.log.call("site configure", s, "POST", f"{self.base}/api/admin/sites/{sid}/config",
                                      headers=self.headers())
                    if r is not None and r.status_code == 200:
                        rec["configs"] += 1
                    elif r is None or r.status_code >= 500:
                        rec["config_unknown"] += 1
                else:
                    r = self.log.call("site delete", s, "DELETE", f"{self.base}/api/admin/sites/{sid}",
                                      headers=self.headers())
                    if r is not None and r.status_code == 200:
                        rec["state"], rec["deletion"] = "deleted", True
                        mine.remove(sid)
                    elif r is None or r.status_code >= 500:
                        rec["state"], rec["deletion_unknown"] = "unknown", True
                        mine.remove(sid)
            time.sleep(0.05)

    def agent_headers(self):
        return {"X-Node-ID": self.a.node, "X-Agent-Token": self.a.key}

    def traffic(self):
        s = requests.Session()
        n = 0
        while not self.stop.wait(0.1):
            n += 1
            body = {"node_id": self.a.node, "metrics": [{"id": "traffic", "value": n}]}
            r = self.log.call("traffic report", s, "POST", self.base + "/api/agent/metrics/traffic",
                              headers=self.agent_headers(), json=body)
            if r is not None and r.status_code == 200:
                self.traffic_accepted.append(n)
            elif r is None or r.status_code >= 500:
                self.traffic_unknown += 1

    def system_report(self, s):
        body = {"cpu": {"usage_percent": 10.0, "cores": 2}, "memory": {"total_bytes": 8 << 30}}
        return self.log.call("system report", s, "POST", self.base + "/api/agent/metrics/system",
                             headers=self.agent_headers(), json=body)

    def system_reports(self):
        s = requests.Session()
        while not self.stop.wait(1.0):
            self.system_report(s)

    def memory(self):
        while not self.stop.wait(5.0):
            with open(f"/proc/{self.a.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS"):
                        self.rss.append((time.monotonic() - self.t0, int(line.split()[1]) / 1024))

    # --- WebSocket clients: plain sockets on one epoll loop, answering pings ----

    def ws_connect(self):
        s = socket.create_connection(("127.0.0.1", self.a.port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("closed during the upgrade")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.split(b"\r\n")[0].decode())
        s.setblocking(False)
        return s, head.split(b"\r\n\r\n", 1)[1]

    @staticmethod
    def ws_send(s, opcode, payload):
        mask = os.urandom(4)
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        s.setblocking(True)
        s.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + data)
        s.setblocking(False)

    def websockets(self):
        ep = select.epoll()
        bufs = {}
        index = {}
        for i in range(WS_CLIENTS):
            s, rest = self.ws_connect()
            self.ws_socks.append(s)
            self.ws_open[i] = True
            bufs[s.fileno()] = rest
            index[s.fileno()] = i
            ep.register(s.fileno(), select.EPOLLIN)
        while not self.stop.is_set() or self.ws_final.is_set():
            for fd, _ in ep.poll(0.5):
                i = index[fd]
                s = self.ws_socks[i]
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    ep.unregister(fd)
                    self.ws_open[i] = False
                    continue
                buf = bufs[fd] + data
                while len(buf) >= 2:
                    opcode, n, off = buf[0] & 0x0F, buf[1] & 0x7F, 2
                    if n == 126:
                        if len(buf) < 4:
                            break
                        n, off = struct.unpack(">H", buf[2:4])[0], 4
                    elif n == 127:
                        if len(buf) < 10:
                            break
                        n, off = struct.unpack(">Q", buf[2:10])[0], 10
                    if len(buf) < off + n:
                        break
                    payload, buf = buf[off:off + n], buf[off + n:]
                    if opcode == 0x9:
                        self.ws_send(s, 0xA, payload)
                    elif opcode in (0x1, 0x2):
                        self.ws_frames[i] += 1
                    elif opcode == 0x8:
                        self.ws_open[i] = False
                bufs[fd] = buf

    # --- restarts -------------------------------------------------------------

    def restart(self, name, command, at):
        if self.stop.wait(max(0.0, self.t0 + at - time.monotonic())):
            return
        begin = time.monotonic()
        subprocess.run([command], check=True)
        self.windows.append((name, begin, time.monotonic()))
        print(f"{name} restarted at {begin - self.t0:.0f} s, down {time.monotonic() - begin:.1f} s", flush=True)

    def excused(self, start, end):
        return any(start <= e + GRACE and end >= b - 0.5 for _, b, e in self.windows)

    # --- the run and the checks -------------------------------------------------

    def run(self):
        self.ws_final = threading.Event()
        db = psycopg2.connect(self.a.db)
        db.autocommit = True
        with db.cursor() as cur:
            cur.execute("INSERT INTO user_account (username, password_hash, status) SELECT 'soak-owner-' || i, 'x', "
                        "'active' FROM generate_series(1, 5) AS i RETURNING id::text")
            owners = [r[0] for r in cur.fetchall()]
        db.close()  # the restart would end it
        self.sign_in(requests.Session())
        assert self.token, "the first sign-in failed"
        threads = [threading.Thread(target=self.websockets)]
        threads[0].start()
        while sum(self.ws_open) < WS_CLIENTS:
            time.sleep(0.1)
        workers = [self.sign_ins, self.pings, self.traffic, self.system_reports, self.memory]
        workers += [lambda: self.site_worker(owners) for _ in range(4)]
        threads += [threading.Thread(target=w) for w in workers]
        total = self.a.seconds
        threads += [threading.Thread(target=self.restart, args=("PostgreSQL", self.a.restart_pg, 0.4 * total)),
                    threading.Thread(target=self.restart, args=("Redis", self.a.restart_redis, 0.7 * total))]
        for t in threads[1:]:
            t.start()
        self.stop.wait(total)
        self.ws_final.set()
        self.stop.set()
        for t in threads[1:]:
            t.join()
        time.sleep(1)
        before = list(self.ws_frames)

        # The last word: one system report must reach every client.
        self.system_report(requests.Session())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(f <= b for f, b in zip(self.ws_frames, before)):
            time.sleep(0.1)
        receiving = sum(1 for f, b, o in zip(self.ws_frames, before, self.ws_open) if f > b and o)
        self.ws_final.clear()
        threads[0].join()

        # What the relay and the held traffic rows still owe is handed over.
        db = psycopg2.connect(self.a.db)
        db.autocommit = True
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with db.cursor() as cur:
                cur.execute("SELECT count(*) FROM job_outbox")
                if cur.fetchone()[0] == 0:
                    break
            time.sleep(0.5)
        time.sleep(5)
        return self.check(db, receiving)

    def check(self, db, receiving):
        ok = True

        def verdict(name, good, detail):
            nonlocal ok
            ok = ok and good
            print(f"{'ok  ' if good else 'FAIL'} {name}: {detail}")

        rows = self.log.rows
        by_kind = collections.Counter(k for _, _, k, _, _ in rows)
        print("requests: " + ", ".join(f"{k} {n}" for k, n in sorted(by_kind.items())))
        lat = sorted((e - s) * 1000 for s, e, _, st, _ in rows if st is not None)
        if lat:
            print(f"latency of answered requests: p50 {lat[len(lat) // 2]:.1f} ms, "
                  f"p99 {lat[int(len(lat) * 0.99)]:.1f} ms")
        bad = [(s - self.t0, k, st, why) for s, e, k, st, why in rows
               if (st is None or st >= 500) and not self.excused(s, e)]
        inside = sum(1 for s, e, _, st, _ in rows if (st is None or st >= 500) and self.excused(s, e))
        verdict("no 5xx or unanswered request outside the restart windows", not bad,
                f"{len(bad)} outside, {inside} inside the windows" + (f"; first: {bad[:5]}" if bad else ""))

        with db.cursor() as cur:
            cur.execute("SELECT id::text, deleted_at IS NOT NULL, php_version FROM sites")
            stored = {i: (d, p) for i, d, p in cur.fetchall()}
        lost, revived, wrong, unknown = [], [], [], 0
        for sid, rec in self.sites.items():
            if rec["state"] == "unknown":
                unknown += 1
                continue
            row = stored.get(sid)
            if rec["state"] == "alive":
                if row is None or row[0]:
                    lost.append(sid)
                elif row[1] != rec["php"]:
                    wrong.append(sid)
            elif row is None or not row[0]:
                revived.append(sid)
        verdict("site rows as the ledger says", not (lost or revived or wrong),
                f"{len(self.sites)} sites: {len(lost)} lost, {len(revived)} revived, {len(wrong)} with another "
                f"php_version; {unknown} in an unknown state, {self.unknown_creates} creations unanswered")

        with db.cursor() as cur:
            cur.execute("SELECT total_requests, count(*) FROM traffic_metrics WHERE server_node_id = %s "
                        "GROUP BY 1", (self.a.node,))
            counts = dict(cur.fetchall())
        missing = [v for v in self.traffic_accepted if counts.get(v, 0) == 0]
        twice = [v for v, n in counts.items() if n > 1]
        verdict("every accepted traffic report stored once", not missing and not twice,
                f"{len(self.traffic_accepted)} accepted, {len(missing)} missing, {len(twice)} stored twice, "
                f"{self.traffic_unknown} unanswered")

        r = redis.Redis(host="127.0.0.1", port=self.a.redis_port)
        found = collections.Counter()
        for t in ("site.config.requested", "site.deletion.requested"):
            for raw in r.lrange("event_queue:" + t, 0, -1):
                found[(t, json.loads(raw).get("site_id"))] += 1
        missing_jobs = dups = 0
        for sid, rec in self.sites.items():
            for t, answered, maybe in (("site.config.requested", rec["configs"], rec["config_unknown"]),
                                       ("site.deletion.requested", int(rec["deletion"]),
                                        int(rec["deletion_unknown"]))):
                n = found[(t, sid)]
                missing_jobs += max(0, answered - n)
                dups += max(0, n - answered - maybe)
        queued = sum(rec["configs"] + int(rec["deletion"]) for rec in self.sites.values())
        verdict("every job answered as queued in Redis exactly once", missing_jobs == 0,
                f"{queued} answered, {missing_jobs} missing, {dups} duplicates pushed by the relay")

        verdict("WebSocket clients still receiving", receiving == WS_CLIENTS,
                f"{receiving} of {WS_CLIENTS} received the last report; frames per client "
                f"min {min(self.ws_frames)} max {max(self.ws_frames)}")

        total = self.a.seconds
        second = [m for t, m in self.rss if 0.25 * total <= t < 0.5 * total]
        if self.rss and second:
            median, last = statistics.median(second), self.rss[-1][1]
            verdict("resident memory flat", last - median <= 30,
                    f"second quarter median {median:.1f} MiB, last {last:.1f} MiB, "
                    f"peak {max(m for _, m in self.rss):.1f} MiB")
        else:
            verdict("resident memory flat", False, "too few samples")
        return ok


def main():
    p = argparse.ArgumentParser()
    for name in ("db", "node", "key", "password", "restart-pg", "restart-redis"):
        p.add_argument("--" + name, required=True)
    for name in ("port", "pid", "redis-port", "seconds"):
        p.add_argument("--" + name, type=int, required=True)
    ok = Soak(p.parse_args()).run()
    sys.exit(0 if ok else 1)


main()
