"""TLS certificates of sites and their provisioning tasks, seen from outside:
the ACME request and the upload with the rows, tasks and agent jobs they
leave, the read routes of the tasks, and what is refused.

Keys and certificates are made with the openssl command at test time. An
uploaded private key may reach the agent's job and nothing else: no answer,
no row and no log line.
"""

import contextlib
import json
import re
import subprocess
import uuid

import pytest
import requests

from conftest import ADMIN, new_site, query, start_server_then_stop_redis, job_list

ISSUE_QUEUE = "event_queue:ssl.issue"
INSTALL_QUEUE = "event_queue:ssl.install"
CERT_KEYS = ["id", "site_id", "provider", "primary_domain", "domains", "status", "certificate_path",
             "private_key_path", "auto_renew", "source_type", "created_at", "updated_at"]
UPLOAD_KEYS = ["id", "site_id", "provider", "primary_domain", "domains", "status", "certificate_path",
               "private_key_path", "issued_at", "expires_at", "auto_renew", "source_type", "created_at",
               "updated_at"]
ENVELOPE_KEYS = ["type", "id", "priority", "timestamp", "source_id", "site_id", "payload", "metadata"]
TASK_KEYS = ["id", "site_id", "status", "progress", "created_at", "updated_at", "steps"]
STEP_KEYS = ["id", "task_id", "step_key", "step_name", "status", "step_order", "progress", "payload",
             "created_at", "updated_at"]


# --- fixtures and helpers -------------------------------------------------------------


def admin_id(db):
    return query(db, "SELECT id::text FROM user_account WHERE username = %s", ADMIN)[0][0]


def cert_site(db, owner=None, domain=None, aliases=None):
    """A site whose domain, unless given, has capitals (certificates name it
    in lower case); its aliases default to www.<domain>. Returns (id, domain)."""
    domain = domain or f"Shop-{uuid.uuid4().hex[:8]}.Example.COM"
    return new_site(db, owner, domain, aliases=aliases if aliases is not None else ["www." + domain])


def call(admin, method, path, prefix="/api/admin", **kw):
    return requests.request(method, f"{admin.srv.url}{prefix}{path}", headers=admin.headers, timeout=30, **kw)


def issue(admin, site, body, prefix="/api/admin"):
    return call(admin, "POST", f"/sites/{site}/ssl/issue", prefix, json=body)


def upload(admin, site, files, prefix="/api/admin"):
    return call(admin, "POST", f"/sites/{site}/ssl/upload", prefix, files=files)


def pem_files(cert, key, ca=None):
    files = {"certificate": ("fullchain.pem", cert), "private_key": ("privkey.pem", key)}
    if ca is not None:
        files["ca_bundle"] = ("chain.pem", ca)
    return files


def jobs(redis_client, queue, site_id):
    """The jobs of one site on a list, oldest first, as (keys in order, envelope)."""
    out = []
    for raw in reversed(job_list(redis_client, queue)):
        env = json.loads(raw)
        if env.get("site_id") == site_id:
            out.append(([k for k, _ in json.loads(raw, object_pairs_hook=lambda p: p)], env))
    return out


def make_pair(tmp_path, names, algorithm="ec"):
    """A self-signed certificate for the names (the first also as common name)
    and its key in PKCS #8 form; returns (certificate text, key text)."""
    tag = uuid.uuid4().hex[:8]
    key, cert = tmp_path / f"{tag}.key", tmp_path / f"{tag}.crt"
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if algorithm == "ec" else \
        ["-newkey", "rsa:2048"]
    san = ",".join("DNS:" + n for n in names)
    subprocess.run(["openssl", "req", "-x509", *newkey, "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "30", "-subj", f"/CN={names[0]}", "-addext", f"subjectAltName={san}"],
                   check=True, capture_output=True, timeout=60)
    return cert.read_text(), key.read_text()


def key_body(key_text):
    """A line of the key's base64 body: what must never show up outside the job."""
    return key_text.splitlines()[1]


# --- ACME requests -------------------------------------------------------------------


def test_issue_records_the_certificate_points_the_site_opens_a_task_and_queues_the_job(admin, db, redis_client):
    site, domain = cert_site(db)
    lower = domain.lower()
    r = issue(admin, site, {"email": " Ops Team <ops@example.com> ", "domains": [f"  WWW.{domain} ", domain]})
    assert r.status_code == 202, r.text
    assert list(r.json()) == ["data"]
    cert = r.json()["data"]
    assert list(cert) == CERT_KEYS
    assert uuid.UUID(cert["id"]).version == 4
    assert (cert["site_id"], cert["provider"], cert["primary_domain"], cert["domains"], cert["status"]) == (
        site, "letsencrypt", lower, ["www." + lower, lower], "pending")
    assert (cert["certificate_path"], cert["private_key_path"]) == (
        f"/etc/quelmarin/ssl/{lower}/fullchain.pem", f"/etc/quelmarin/ssl/{lower}/privkey.pem")
    assert (cert["auto_renew"], cert["source_type"]) == (True, "letsencrypt")
    assert query(db, "SELECT ssl_enabled, ssl_cert_path, ssl_key_path, updated_at > created_at FROM sites "
                     "WHERE id = %s", site) == [(True, cert["certificate_path"], cert["private_key_path"], True)]

    (keys, job), = jobs(redis_client, ISSUE_QUEUE, site)
    assert keys == ENVELOPE_KEYS
    assert (job["type"], job["priority"], job["source_id"], job["metadata"]) == (
        "ssl.issue", 2, "api-server", {"source": "ssl-issue"})
    assert uuid.UUID(job["id"]).version == 4
    task_id = job["payload"]["provisioning_task_id"]
    # The agent passes the address to a command: only the bare address goes on.
    assert job["payload"] == {"site_id": site, "primary_domain": lower, "domains": ["www." + lower, lower],
                              "email": "ops@example.com", "provisioning_task_id": task_id}

    latest = call(admin, "GET", f"/sites/{site}/ssl/provisioning-task/latest")
    assert latest.status_code == 200, latest.text
    task = latest.json()["data"]
    assert list(task) == TASK_KEYS
    assert (task["id"], task["site_id"], task["status"], task["progress"]) == (task_id, site, "pending", 0)
    assert [list(s) for s in task["steps"]] == [STEP_KEYS] * 4
    assert [(s["step_order"], s["step_key"], s["step_name"], s["status"], s["progress"]) for s in task["steps"]] == [
        (1, "validation", "Domain Validation", "pending", 0), (2, "issuance", "Certificate Issuance", "pending", 0),
        (3, "installation", "Installation", "pending", 0), (4, "verification", "Verification", "pending", 0)]
    for s in task["steps"]:
        assert s["task_id"] == task_id
        assert s["payload"] == {"domains": ["www." + lower, lower], "email": "ops@example.com"}
    by_id = call(admin, "GET", f"/ssl/provisioning-tasks/{task_id}")
    assert by_id.status_code == 200 and by_id.json() == latest.json()

    listed = call(admin, "GET", f"/sites/{site}/ssl")
    assert listed.status_code == 200 and listed.json() == {"data": [cert]}


def test_issue_without_domains_covers_the_site_domain_alone_and_every_request_adds_a_row(admin, db, redis_client):
    site, domain = cert_site(db)
    assert call(admin, "GET", f"/sites/{site}/ssl").json() == {"data": []}
    first = issue(admin, site, {"email": "ops@example.com"})
    second = issue(admin, site, {"email": "ops@example.com", "domains": []})
    assert first.status_code == second.status_code == 202
    assert first.json()["data"]["domains"] == second.json()["data"]["domains"] == [domain.lower()]
    listed = call(admin, "GET", f"/sites/{site}/ssl").json()["data"]
    assert [c["id"] for c in listed] == [second.json()["data"]["id"], first.json()["data"]["id"]]
    task_ids = [job["payload"]["provisioning_task_id"] for _, job in jobs(redis_client, ISSUE_QUEUE, site)]
    tasks = call(admin, "GET", f"/sites/{site}/ssl/provisioning-tasks").json()["data"]
    # Newest first, each with its own four steps.
    assert [t["id"] for t in tasks] == task_ids[::-1]
    for t in tasks:
        assert [(s["task_id"], s["step_order"]) for s in t["steps"]] == [(t["id"], n) for n in (1, 2, 3, 4)]


@pytest.mark.parametrize("body, text", [
    ({"email": "ops@example.com", "domains": ["other.example.net"]},
     'domain "other.example.net" is not authorized for this site'),
    ({"email": "ops@example.com", "domains": ["{domain}", "bad\"name\n"]},
     'domain "bad\\"name" is not authorized for this site'),
    ({"email": "ops@example.com", "domains": ["www.{domain}"]},
     'primary site domain "{domain}" must be included in the domain list'),
    ({"email": "Jane Doe"}, "invalid email address: no angle-addr"),
    ({"email": "ops@example.com, root@example.com"}, "invalid email address: expected single address"),
    # The address reaches the agent's ACME client as a command argument.
    ({"email": '"first last"@example.com'},
     "invalid email address: the local part may only hold letters, digits and . _ % + -"),
    ({"email": "Ops <`reboot`@example.com>"},
     "invalid email address: the local part may only hold letters, digits and . _ % + -"),
    ({"email": "a|b&c@example.com"}, "invalid email address: the local part may only hold letters, digits and . _ % + -"),
    ({"email": "--server=x@example.com"}, "invalid email address: the local part may only hold letters, digits and "
                                          ". _ % + -"),
    ({"email": "-x@example.com"}, "invalid email address: the local part may not start with - or ., end with . or "
                                  "hold .."),
    ({"email": "ops@-x.example.com"}, "invalid email address: the domain is not a valid host name"),
    ({"email": ""}, None),
    ({"domains": ["{domain}"]}, None),
    ({"email": 5}, None),
    ({"email": "ops@example.com", "domains": "{domain}"}, None),
    ({"email": "ops@example.com", "domains": [1]}, None),
    ([], None),
])
def test_issue_refusals_write_nothing(admin, db, redis_client, body, text):
    site, domain = cert_site(db)
    body = json.loads(json.dumps(body).replace("{domain}", domain))
    r = issue(admin, site, body)
    assert r.status_code == 400, r.text
    if text is None:
        assert r.json()["error"].startswith("invalid request body: "), r.text
    else:
        assert r.json() == {"error": text.replace("{domain}", domain)}
    assert query(db, "SELECT count(*) FROM ssl_certificates WHERE site_id = %s", site) == [(0,)]
    assert query(db, "SELECT count(*) FROM ssl_provisioning_task WHERE site_id = %s", site) == [(0,)]
    assert query(db, "SELECT ssl_enabled FROM sites WHERE id = %s", site) == [(False,)]
    assert jobs(redis_client, ISSUE_QUEUE, site) == []


def test_a_site_domain_that_is_not_a_host_name_never_names_a_certificate_folder(admin, db, redis_client, pems):
    # Stored directly, as rows from before host names were checked could be.
    site, _ = cert_site(db, domain="../../cron.d/x", aliases=[])
    cert, key = pems["good"]
    text = {"error": 'site domain "../../cron.d/x" is not a valid host name'}
    r = issue(admin, site, {"email": "ops@example.com", "domains": ["../../cron.d/x"]})
    assert (r.status_code, r.json()) == (400, text)
    r = upload(admin, site, pem_files(cert, key))
    assert (r.status_code, r.json()) == (400, text)
    assert query(db, "SELECT count(*) FROM ssl_certificates WHERE site_id = %s", site) == [(0,)]
    assert jobs(redis_client, ISSUE_QUEUE, site) == [] and jobs(redis_client, INSTALL_QUEUE, site) == []


# --- uploads -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def pems(tmp_path_factory):
    """Certificates for one fixed site domain, made once per module."""
    tmp = tmp_path_factory.mktemp("pem")
    domain = f"upload-{uuid.uuid4().hex[:8]}.example.com"
    good = make_pair(tmp, [domain.upper(), "www." + domain], algorithm="rsa")
    other = make_pair(tmp, [domain])
    parent_wildcard = make_pair(tmp, ["*." + domain.split(".", 1)[1]])
    return {"domain": domain, "good": good, "other": other, "wildcard": parent_wildcard}


def test_upload_records_the_certificate_and_hands_the_key_only_to_the_job(admin, db, redis_client, pems):
    site, _ = cert_site(db, domain=pems["domain"])
    cert, key = pems["good"]
    chain = pems["other"][0]
    r = upload(admin, site, pem_files(cert, key, chain))
    assert r.status_code == 202, r.text
    data = r.json()["data"]
    assert list(data) == UPLOAD_KEYS
    domain = pems["domain"]
    assert (data["provider"], data["source_type"], data["auto_renew"], data["status"]) == (
        "custom", "custom_upload", False, "pending")
    assert (data["primary_domain"], data["domains"]) == (domain, [domain, "www." + domain])
    assert data["issued_at"] < data["expires_at"]
    assert data["certificate_path"] == f"/etc/quelmarin/ssl/{domain}/fullchain.pem"

    (keys, job), = jobs(redis_client, INSTALL_QUEUE, site)
    assert keys == ENVELOPE_KEYS
    assert (job["type"], job["priority"], job["source_id"], job["metadata"]) == (
        "ssl.install", 2, "api-server", {"source": "ssl-upload"})
    task_id = job["payload"]["provisioning_task_id"]
    assert job["payload"] == {"site_id": site, "ssl_id": data["id"], "primary_domain": domain,
                              "domains": [domain, "www." + domain], "certificate": cert, "private_key": key,
                              "ca_bundle": chain, "provisioning_task_id": task_id}

    tasks = call(admin, "GET", f"/sites/{site}/ssl/provisioning-tasks")
    assert tasks.status_code == 200, tasks.text
    (task,) = tasks.json()["data"]
    assert task["id"] == task_id
    assert [(s["step_order"], s["step_key"], s["step_name"]) for s in task["steps"]] == [
        (1, "validation", "Certificate Validation"), (2, "installation", "Installation"),
        (3, "verification", "Verification")]
    assert all(s["payload"] == {"domains": [domain, "www." + domain], "provider": "custom"} for s in task["steps"])

    # Without a CA bundle the job carries an empty one.
    site2, _ = cert_site(db, domain=domain)
    assert upload(admin, site2, pem_files(cert, key)).status_code == 202
    assert jobs(redis_client, INSTALL_QUEUE, site2)[0][1]["payload"]["ca_bundle"] == ""

    # The key is in the jobs and nowhere else.
    secret = key_body(key)
    answers = r.text + tasks.text + call(admin, "GET", f"/sites/{site2}/ssl").text + \
        call(admin, "GET", f"/sites/{site2}/ssl/provisioning-task/latest").text
    rows = json.dumps(query(db, "SELECT row_to_json(c) FROM ssl_certificates c")) + \
        json.dumps(query(db, "SELECT row_to_json(s) FROM ssl_provisioning_step s")) + \
        json.dumps(query(db, "SELECT row_to_json(t) FROM ssl_provisioning_task t")) + \
        json.dumps(query(db, "SELECT row_to_json(s) FROM sites s"), default=str)
    assert secret not in answers and secret not in rows and secret not in admin.logs()


def test_upload_refusals_write_nothing_and_never_echo_the_key(admin, db, redis_client, pems):
    cert, key = pems["good"]
    other_cert, other_key = pems["other"]
    domain = pems["domain"]
    big = "x" * (1024 * 1024 + 1)
    cases = [
        (pem_files(other_cert, key), "private key does not match certificate public key"),
        (pem_files(key, key), "invalid certificate PEM"),
        (pem_files(cert, "not a key"), "invalid private key PEM"),
        (pem_files(cert, "-----BEGIN PRIVATE KEY-----\n" + key_body(key) + "\n-----END PRIVATE KEY-----\n"),
         "parse private key: "),
        (pem_files(cert, key.replace(key_body(key), key_body(other_key))), "parse private key: "),
        (pem_files(pems["wildcard"][0], pems["wildcard"][1]), f'certificate does not cover site domain "{domain}"'),
        ({"private_key": ("k.pem", key)}, "invalid certificate upload: no such file"),
        ({"certificate": (None, cert), "private_key": ("k.pem", key)}, "invalid certificate upload: no such file"),
        ({"certificate": ("c.pem", cert)}, "invalid private key upload: no such file"),
        (pem_files(cert + big, key), "invalid certificate upload: file is larger than 1 MiB"),
        (pem_files(cert, key + big), "invalid private key upload: file is larger than 1 MiB"),
        (pem_files(cert, key, big), "invalid CA bundle upload: file is larger than 1 MiB"),
        (pem_files(cert, key, big * 4), "invalid certificate upload: request body too large"),
    ]
    site, _ = cert_site(db, domain=domain)
    for files, text in cases:
        r = upload(admin, site, files)
        assert r.status_code == 400, (text, r.text)
        if text.endswith(": "):
            assert r.json()["error"].startswith(text), r.text
        else:
            assert r.json() == {"error": text}
        assert key_body(key) not in r.text and key_body(other_key) not in r.text

    r = call(admin, "POST", f"/sites/{site}/ssl/upload", json={"certificate": cert, "private_key": key})
    assert (r.status_code, r.json()) == (
        400, {"error": "invalid certificate upload: request Content-Type isn't multipart/form-data"})
    assert query(db, "SELECT count(*) FROM ssl_certificates WHERE site_id = %s", site) == [(0,)]
    assert query(db, "SELECT ssl_enabled FROM sites WHERE id = %s", site) == [(False,)]
    assert jobs(redis_client, INSTALL_QUEUE, site) == []
    logs = admin.logs()
    assert key_body(key) not in logs and key_body(other_key) not in logs


# --- access ------------------------------------------------------------------------------


def test_user_group_reaches_only_the_callers_live_sites(admin, db, pems):
    own, own_domain = cert_site(db, admin_id(db))
    assert issue(admin, own, {"email": "ops@example.com"}, "/api").status_code == 202
    task_id = call(admin, "GET", f"/sites/{own}/ssl/provisioning-task/latest", "/api").json()["data"]["id"]
    assert call(admin, "GET", f"/ssl/provisioning-tasks/{task_id}", "/api").status_code == 200
    assert len(call(admin, "GET", f"/sites/{own}/ssl", "/api").json()["data"]) == 1

    foreign, _ = cert_site(db)
    assert issue(admin, foreign, {"email": "ops@example.com"}).status_code == 202
    foreign_task = call(admin, "GET", f"/sites/{foreign}/ssl/provisioning-task/latest").json()["data"]["id"]
    deleted, _ = cert_site(db, admin_id(db))
    query(db, "UPDATE sites SET deleted_at = now() WHERE id = %s", deleted)
    cert, key = pems["good"]

    not_found = {"error": "site not found"}
    for prefix, site in [("/api", foreign), ("/api", deleted), ("/api", "not-a-uuid"),
                         ("/api/admin", deleted), ("/api/admin", "not-a-uuid")]:
        for r in (issue(admin, site, {"email": "ops@example.com"}, prefix),
                  upload(admin, site, pem_files(cert, key), prefix),
                  call(admin, "GET", f"/sites/{site}/ssl", prefix)):
            assert (r.status_code, r.json()) == (404, not_found), (prefix, site, r.request.url)
    for site in (foreign, deleted, "not-a-uuid"):
        for path in ("/ssl/provisioning-tasks", "/ssl/provisioning-task/latest"):
            r = call(admin, "GET", f"/sites/{site}{path}", "/api")
            assert (r.status_code, r.json()) == (404, not_found), (site, path)

    # A task of another user's site is not found, exactly like a missing task.
    for task in (foreign_task, str(uuid.uuid4())):
        r = call(admin, "GET", f"/ssl/provisioning-tasks/{task}", "/api")
        assert (r.status_code, r.json()) == (404, {"error": "provisioning task not found"})
    # The admin group reaches every site's tasks.
    assert call(admin, "GET", f"/ssl/provisioning-tasks/{foreign_task}").status_code == 200
    assert call(admin, "GET", f"/sites/{foreign}/ssl/provisioning-tasks").json()["data"][0]["id"] == foreign_task
    r = call(admin, "GET", f"/ssl/provisioning-tasks/{uuid.uuid4()}")
    assert (r.status_code, r.json()) == (404, {"error": "provisioning task not found"})
    # The admin task routes do not look the site up: an id that is not a UUID
    # is the database's error.
    for path in ("/sites/not-a-uuid/ssl/provisioning-tasks", "/ssl/provisioning-tasks/not-a-uuid"):
        r = call(admin, "GET", path)
        assert r.status_code == 500 and r.json()["error"], r.text

    r = requests.post(f"{admin.srv.url}/api/sites/{own}/ssl/issue", json={"email": "ops@example.com"}, timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": "authorization header required"})


# --- provisioning task reads ---------------------------------------------------------------


def insert_task(db, site, minutes_ago):
    return query(db, "INSERT INTO ssl_provisioning_task (id, site_id, status, progress, created_at, updated_at) "
                     "VALUES (gen_random_uuid(), %s, 'pending', 0, now() - make_interval(mins => %s), now()) "
                     "RETURNING id::text", site, minutes_ago)[0][0]


@pytest.mark.parametrize("query_string, count", [
    ("?limit=2", 2), ("?limit=0", 3), ("?limit=500", 3), ("?limit=abc", 3), ("", 3),
    ("?offset=1", 2), ("?offset=-1", 3), ("?offset=x", 3), ("?limit=1&offset=2", 1),
])
def test_task_list_pages_newest_first(admin, db, query_string, count):
    site, _ = cert_site(db)
    ids = [insert_task(db, site, m) for m in (30, 10, 20)]
    newest_first = [ids[1], ids[2], ids[0]]
    r = call(admin, "GET", f"/sites/{site}/ssl/provisioning-tasks{query_string}")
    assert r.status_code == 200, r.text
    got = [t["id"] for t in r.json()["data"]]
    offset = 2 if "offset=2" in query_string else 1 if "offset=1" in query_string else 0
    assert got == newest_first[offset:offset + count]
    # A task without steps is written without the "steps" key.
    assert all("steps" not in t for t in r.json()["data"])


def test_task_reads_of_a_site_without_tasks_and_of_a_broken_step(admin, db):
    site, _ = cert_site(db)
    assert call(admin, "GET", f"/sites/{site}/ssl/provisioning-task/latest").json() == {"data": None}
    assert call(admin, "GET", f"/sites/{site}/ssl/provisioning-tasks").json() == {"data": []}

    task = insert_task(db, site, 1)
    query(db, "INSERT INTO ssl_provisioning_step (task_id, step_key, step_order, payload) "
              "VALUES (%s, 'validation', 1, NULL)", task)
    step = call(admin, "GET", f"/ssl/provisioning-tasks/{task}").json()["data"]["steps"][0]
    assert "payload" not in step and step["step_order"] == 1

    # A stored payload that is not an object fails the whole read of its task.
    query(db, "INSERT INTO ssl_provisioning_step (task_id, step_key, step_order, payload) "
              "VALUES (%s, 'issuance', 2, '[1, 2]')", task)
    for path in (f"/ssl/provisioning-tasks/{task}", f"/sites/{site}/ssl/provisioning-tasks",
                 f"/sites/{site}/ssl/provisioning-task/latest"):
        r = call(admin, "GET", path)
        assert r.status_code == 500, r.text
        assert "unmarshal payload: " in r.json()["error"], r.text
    assert call(admin, "GET", f"/sites/{site}/ssl/provisioning-tasks").json()["error"].startswith(
        f"get steps for task {task}: unmarshal payload: ")


# --- failures after the rows ---------------------------------------------------------------


@contextlib.contextmanager
def inserts_refused(db, table, message, when="TRUE"):
    """While active, PostgreSQL refuses the inserts into `table` for which `when` holds
    (over NEW), with `message`."""
    name = f"refuse_{table}"
    query(db, f"CREATE FUNCTION {name}() RETURNS trigger LANGUAGE plpgsql AS "
              f"$$BEGIN IF {when} THEN RAISE EXCEPTION '{message}'; END IF; RETURN NEW; END$$")
    query(db, f"CREATE TRIGGER {name} BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION {name}()")
    try:
        yield
    finally:
        query(db, f"DROP TRIGGER {name} ON {table}")
        query(db, f"DROP FUNCTION {name}()")


def test_a_task_that_cannot_be_made_leaves_the_request_accepted(admin, db, redis_client):
    site, domain = cert_site(db)
    with inserts_refused(db, "ssl_provisioning_task", "tasks are off"):
        r = issue(admin, site, {"email": "ops@example.com"})
    assert r.status_code == 202, r.text
    (_, job), = jobs(redis_client, ISSUE_QUEUE, site)
    assert job["payload"]["provisioning_task_id"] == ""
    assert call(admin, "GET", f"/sites/{site}/ssl/provisioning-task/latest").json() == {"data": None}
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: failed to create SSL provisioning task: "
                     r"create provisioning task: .*tasks are off", admin.logs(), re.M)


def test_a_step_that_cannot_be_made_is_logged_and_the_next_steps_follow(admin, db, redis_client):
    site, _ = cert_site(db)
    with inserts_refused(db, "ssl_provisioning_step", "no issuance", when="NEW.step_key = 'issuance'"):
        r = issue(admin, site, {"email": "ops@example.com"})
    assert r.status_code == 202, r.text
    task = call(admin, "GET", f"/sites/{site}/ssl/provisioning-task/latest").json()["data"]
    assert [(s["step_order"], s["step_key"]) for s in task["steps"]] == [
        (1, "validation"), (3, "installation"), (4, "verification")]
    assert jobs(redis_client, ISSUE_QUEUE, site)[0][1]["payload"]["provisioning_task_id"] == task["id"]
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: failed to create SSL provisioning step "
                     r"issuance: create provisioning step: .*no issuance", admin.logs(), re.M)


def test_requests_are_accepted_while_redis_is_down(server_factory, clean_db, password_hash, tmp_path):
    api, _ = start_server_then_stop_redis(server_factory, clean_db, password_hash, tmp_path)
    site, _ = cert_site(clean_db)
    r = requests.post(f"{api.srv.url}/api/admin/sites/{site}/ssl/issue", json={"email": "ops@example.com"},
                      headers=api.headers, timeout=60)
    assert r.status_code == 202, r.text
    assert query(clean_db, "SELECT status FROM ssl_certificates WHERE site_id = %s", site) == [("pending",)]
    # The job waits in the outbox for Redis to return.
    assert "failed to queue ssl.issue event" not in api.logs()
