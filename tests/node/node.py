"""The whole node as its tests and benchmark see it, from inside its
namespace (scripts/node_env.sh): an administrator's API client, the node's
PostgreSQL and Redis, and polling with deadlines.

    python3 node.py register

is the last step of the node's set-up: signs in as "admin", registers the
node through the API (its id and agent key go to files in QM_NODE_DIR,
the key with mode 0600) and creates its nginx runtime row, as an
administrator does on a new node.
"""

import json
import os
import sys
import time
from pathlib import Path

import psycopg2
import redis
import requests

NODE_DIR = Path(os.environ.get("QM_NODE_DIR", ""))
API = os.environ.get("QM_NODE_API", "http://127.0.0.1:8080")
DATABASE_URL = "postgres://postgres@127.0.0.1:5432/quelmarin?sslmode=disable"
HTTP_TIMEOUT = 30


def inside():
    """True when running in the node's namespace, set up and ready."""
    return bool(os.environ.get("QM_NODE_DIR")) and (NODE_DIR / "ready").exists()


def read(name):
    return (NODE_DIR / name).read_text().strip()


class Api:
    """An administrator's client; path is below /api ("/admin/..." or a
    user-group route)."""

    def __init__(self, token):
        self.headers = {"Authorization": f"Bearer {token}"}

    def call(self, method, path, body=None, **kw):
        kw.setdefault("timeout", HTTP_TIMEOUT)
        if body is not None:
            kw["json"] = body
        return requests.request(method, f"{API}/api{path}", headers=self.headers, **kw)

    def get(self, path, **kw):
        return self.call("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.call("POST", path, body, **kw)

    def delete(self, path, **kw):
        return self.call("DELETE", path, **kw)


def sign_in(password=None):
    r = requests.post(f"{API}/api/auth/login", timeout=HTTP_TIMEOUT,
                      json={"username": "admin", "password": password or read("admin_password")})
    r.raise_for_status()
    return Api(r.json()["access_token"])


def db():
    conn = psycopg2.connect(DATABASE_URL)
    conn.autocommit = True
    return conn


def query(conn, sql, *args):
    with conn.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchall() if cur.description else None


def redis_client():
    return redis.Redis(host="127.0.0.1", port=6379, password=read("redis_password"),
                       socket_timeout=10, decode_responses=True)


def wait_for(what, probe, timeout=30.0, interval=0.1):
    """Polls probe() until it returns something true, which is returned;
    after timeout seconds fails with what and the last value seen."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout:.0f} s (last: {last!r})")
        time.sleep(interval)


def agent_pid():
    """The agent's pid when it was started and still runs, else None."""
    try:
        pid = int(read("agent.pid"))
    except (OSError, ValueError):
        return None
    return pid if Path(f"/proc/{pid}").exists() else None


def register():
    api = sign_in()
    r = api.post("/admin/infrastructure/register", {
        "hostname": "node-1", "display_name": "Whole-node test", "node_type": "single",
        "ip_address": "127.0.0.1", "port": 8080})
    if r.status_code != 200:
        sys.exit(f"node.py: registration answered {r.status_code}: {r.text}")
    node = r.json()
    (NODE_DIR / "node_id").write_text(node["node"]["id"] + "\n")
    token = NODE_DIR / "agent_token"
    token.touch(mode=0o600)
    token.write_text(node["api_key"] + "\n")
    r = api.post("/admin/nginx-runtimes", {
        "node_id": node["node"]["id"], "runtime_name": "main",
        "nginx_binary_path": "/usr/sbin/nginx", "nginx_config_path": "/etc/nginx/nginx.conf",
        "nginx_pid_path": "/run/nginx.pid"})
    if r.status_code != 201:
        sys.exit(f"node.py: nginx runtime answered {r.status_code}: {r.text}")
    runtime = r.json()
    runtime = runtime.get("data", runtime)
    (NODE_DIR / "runtime_id").write_text(runtime["id"] + "\n")
    print(f"node.py: node {node['node']['id']} registered, runtime {runtime['id']}")


if __name__ == "__main__":
    if sys.argv[1:] == ["register"]:
        register()
    else:
        sys.exit("usage: node.py register")
