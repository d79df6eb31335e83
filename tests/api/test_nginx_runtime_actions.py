"""Reload, restart, validation and backup of the nginx runtime: each request
pushes one job for the node agent and records nothing itself."""

import json
import re
import shutil
import socket
import subprocess
import time
import uuid

import pytest

from conftest import ADMIN, free_port, ordered, query, sign_in, start_server_then_stop_redis, job_list

QUEUE = "event_queue:nginx.runtime.action"


def create_runtime(api):
    r = api.post("/nginx-runtimes", {"node_id": api.node["node"]["id"], "runtime_name": "main"})
    assert r.status_code == 201, r.text
    return r.json()["data"]["id"]


@pytest.mark.parametrize("action", ["reload", "restart", "validate", "backup"])
def test_an_action_pushes_one_job_for_the_runtimes_node(api, clean_db, redis_client, action):
    rid = create_runtime(api)
    node = api.node["node"]["id"]
    admin_id = query(clean_db, "SELECT id::text FROM user_account WHERE username = %s", ADMIN)[0][0]
    # Actions are only pushed: a subscriber of the type's channel hears nothing.
    sub = redis_client.pubsub()
    sub.subscribe("event_channel:nginx.runtime.action")
    sub.get_message(timeout=1)

    before = time.time()
    r = api.post(f"/nginx-runtimes/{rid}/{action}")
    assert r.status_code == 202, r.text
    assert r.text == json.dumps({"data": {"action": action, "node_id": node, "runtime_id": rid},
                                 "message": f"nginx {action} queued for execution on node"},
                                separators=(",", ":"))

    jobs = job_list(redis_client, QUEUE)
    assert len(jobs) == 1
    assert 86000 < redis_client.ttl(QUEUE) <= 86400
    job = ordered(jobs[0])
    assert [k for k, _ in job] == ["type", "id", "priority", "timestamp", "source_id", "node_id",
                                   "payload", "metadata"]
    job = dict(job)
    assert job["type"] == "nginx.runtime.action"
    assert re.fullmatch(r"nginx_\d+", job["id"])
    assert abs(int(job["id"][6:]) / 1e9 - before) < 60
    assert (job["priority"], job["source_id"], job["node_id"]) == (0, "quelmarin-server", node)
    assert job["payload"] == [("action", action), ("runtime_id", rid), ("triggered_by", f"admin:{admin_id}")]
    (key, queued_at), = job["metadata"]
    assert key == "queued_at" and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", queued_at)
    assert sub.get_message(timeout=0.5) is None
    sub.close()


@pytest.mark.parametrize("target, status, message", [
    ("{unknown}", 404, "nginx runtime not found"),
    ("nope", 500, "ERROR: invalid input syntax for type uuid"),
])
def test_an_action_for_a_missing_runtime_queues_nothing(api, redis_client, target, status, message):
    r = api.post(f"/nginx-runtimes/{target.format(unknown=uuid.uuid4())}/reload")
    assert r.status_code == status and r.json()["error"].startswith(message), r.text
    assert len(job_list(redis_client, QUEUE)) == 0


def test_an_inactive_runtime_still_gets_the_job(api, redis_client):
    rid = create_runtime(api)
    assert api.delete(f"/nginx-runtimes/{rid}").status_code == 200
    assert api.post(f"/nginx-runtimes/{rid}/restart").status_code == 202
    assert len(job_list(redis_client, QUEUE)) == 1


def test_an_action_is_accepted_while_redis_is_down(server_factory, clean_db, password_hash, tmp_path):
    # The job waits in the outbox; a job that cannot be stored fails the
    # action (tests/api/test_job_outbox.py).
    api, rid = start_server_then_stop_redis(server_factory, clean_db, password_hash, tmp_path,
                                           while_redis_is_up=create_runtime)

    r = api.post(f"/nginx-runtimes/{rid}/validate")
    assert r.status_code == 202, r.text
