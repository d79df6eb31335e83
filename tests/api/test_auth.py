"""Sign-in, refresh, sign-out and the guards, seen from outside.

Accounts are made the way an operator makes the first one, with
quelmarin-ctl; further accounts are rows that reuse a hash it produced.
The tests share the module's server. The login rate limit (10 at once) is
kept per client address, so each test sends from a loopback address of its
own (client_address); tests that need a server of their own start one.
"""

import base64
import datetime
import hashlib
import hmac
import json
import socket
import struct
import subprocess
import time
import urllib.parse
import uuid

import pytest
import requests

from conftest import (BUILD_DIR, DATABASE_URL, PASSWORD, ServerFactory, _SourceAddressAdapter, query,
                      run_ctl)

MIB = 1024 * 1024


# --- accounts ------------------------------------------------------------------


@pytest.fixture
def make_user(clean_db, password_hash):
    """Inserts a live account whose password is PASSWORD; returns its id."""
    def insert(username, role="system_admin", status="active", email=None):
        with clean_db.cursor() as cur:
            cur.execute(
                "INSERT INTO user_account (username, email, password_hash, status, role_id) "
                "VALUES (%s, %s, %s, %s::user_status, (SELECT id FROM role WHERE name = %s)) "
                "RETURNING id::text",
                (username, email, password_hash, status, role))
            return cur.fetchone()[0]
    return insert


@pytest.fixture(scope="module")
def auth_server(tmp_path_factory, db):  # `db` first: it skips without services
    factory = ServerFactory(tmp_path_factory.mktemp("auth"))
    yield factory.start()
    factory.stop_all()


@pytest.fixture
def srv(auth_server, clean_db, register_node, client_address):
    """The module's server with the readiness gate open; this test's requests
    come from an address of their own."""
    register_node()
    return auth_server


# --- HTTP helpers ----------------------------------------------------------------


def login(srv, username, password=PASSWORD, **extra):
    return requests.post(f"{srv.url}/api/auth/login",
                         json={"username": username, "password": password, **extra},
                         headers={"User-Agent": "auth-tests/1"})


def login_from(address, srv, username, password=PASSWORD):
    """A sign-in sent from the given loopback address."""
    with requests.Session() as session:
        session.mount("http://", _SourceAddressAdapter(address))
        return session.post(f"{srv.url}/api/auth/login", json={"username": username, "password": password})


def claims(access_token):
    payload = access_token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def refresh_token_of(response):
    """The refresh token carried by a login answer's cookie."""
    cookie = response.headers["Set-Cookie"]
    value = cookie.split(";", 1)[0].split("=", 1)[1]
    return urllib.parse.unquote_plus(value)


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def token_hash(token):
    return base64.urlsafe_b64encode(hashlib.sha256(token.encode()).digest()).decode()


# --- quelmarin-ctl -----------------------------------------------------------------


def test_create_admin_makes_a_live_administrator_once(tmp_path, clean_db, srv):
    done = run_ctl(tmp_path, "root", "s3cret-Given\n")
    assert done.returncode == 0, done.stderr
    assert "s3cret-Given" not in done.stdout + done.stderr
    (status, plan, role, pw_hash, deleted), = query(
        clean_db, "SELECT u.status::text, u.plan, r.name, u.password_hash, u.deleted_at "
        "FROM user_account u JOIN role r ON r.id = u.role_id WHERE u.username = 'root'")
    assert (status, plan, role, deleted) == ("active", "free", "system_admin", None)
    assert pw_hash.startswith("$argon2id$v=19$m=65536,t=3,p=4$")
    assert login(srv, "root", "s3cret-Given").status_code == 200

    again = run_ctl(tmp_path, "root", "other\n")
    assert again.returncode == 1
    assert "user name already taken: root" in again.stderr

    # A deleted account frees its name.
    query(clean_db, "UPDATE user_account SET deleted_at = now() WHERE username = 'root'")
    assert run_ctl(tmp_path, "root", "x\n").returncode == 0


def test_create_admin_generates_a_password_when_none_is_given(tmp_path, clean_db, srv):
    done = run_ctl(tmp_path, "gen-admin", "")
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("password: ")]
    assert len(lines) == 1
    generated = lines[0].removeprefix("password: ")
    assert len(generated) == 12
    assert login(srv, "gen-admin", generated).status_code == 200


def test_create_admin_fails_cleanly_without_database(tmp_path):
    from conftest import dead_database_url
    done = run_ctl(tmp_path, "nobody", "pw\n", database_url=dead_database_url())
    assert done.returncode == 1
    assert done.stderr.strip()
    assert "pw" not in done.stdout


# --- login -----------------------------------------------------------------------


def pipelined_logins(srv, count, source="127.0.0.1"):
    """Statuses of `count` sign-ins sent at once on one connection from the
    given loopback address; their bodies do not bind, so the server answers
    each at once, but every one of them passes the rate limit first."""
    request = (f"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n"
               f"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}").encode()
    with socket.create_connection(("127.0.0.1", srv.port), timeout=30,
                                  source_address=(source, 0)) as sock:
        sock.sendall(request * count)
        reader = sock.makefile("rb")
        statuses = []
        for _ in range(count):
            status_line = reader.readline()
            if not status_line:
                break  # the server closed the connection
            status = int(status_line.split()[1])
            length = 0
            while (line := reader.readline()) not in (b"\r\n", b""):
                name, _, value = line.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            body = reader.read(length)
            statuses.append((status, json.loads(body) if status == 429 else None))
        return statuses


def test_login_rate_limit_is_ten_at_once_per_client_address(server_factory):
    srv = server_factory.start()
    answers = pipelined_logins(srv, 15)
    assert [status for status, _ in answers[:10]] == [400] * 10, answers
    # Five tokens come back per second: whatever came back while the batch was
    # read, it does not cover five more requests sent at once.
    refused = [body for status, body in answers[10:] if status == 429]
    assert refused and all(body == {"error": "rate limit exceeded"} for body in refused)

    # Another loopback address has a bucket of its own.
    assert pipelined_logins(srv, 1, source="127.0.0.2")[0][0] == 400


def test_login_answers_tokens_sets_cookie_and_records_session(srv, make_user, clean_db, client_address):
    user_id = make_user("admin")
    r = login(srv, "admin")
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["access_token", "expires_in", "token_type", "user"]
    assert body["expires_in"] == 900 and body["token_type"] == "Bearer"
    assert list(body["user"].items()) == [
        ("email", None), ("id", user_id), ("role", "system_admin"), ("status", "active"),
        ("username", "admin")]
    assert "refresh_token" not in body

    cookie = r.headers["Set-Cookie"]
    assert cookie.startswith("refresh_token=")
    assert cookie.endswith("; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict")
    token = refresh_token_of(r)

    (sid, stored, ip, agent, lifetime, revoked), = query(
        clean_db, "SELECT id::text, refresh_token, ip_address, user_agent, expires_at - created_at, "
        "revoked_at FROM user_sessions WHERE user_id = %s", user_id)
    assert stored == token_hash(token) and token not in stored
    assert (ip, agent, revoked) == (client_address, "auth-tests/1", None)
    assert abs(lifetime - datetime.timedelta(hours=168)) < datetime.timedelta(minutes=1)

    me = requests.get(f"{srv.url}/api/auth/me", headers=bearer(body["access_token"]))
    assert list(me.json().items()) == [("id", user_id), ("role", "system_admin"), ("username", "admin")]

    audit = query(clean_db, "SELECT user_id::text, username, success, failure_reason FROM login_audit")
    assert audit == [(user_id, "admin", True, "")]
    (last_login,), = query(clean_db, "SELECT last_login_at FROM user_account WHERE id = %s", user_id)
    assert last_login is not None


def test_remember_me_session_lasts_thirty_days_but_cookie_seven(srv, make_user, clean_db):
    user_id = make_user("admin", email="admin@example.org")
    r = login(srv, "admin", remember_me=True, totp_code="123456")
    assert r.status_code == 200
    assert r.json()["user"]["email"] == "admin@example.org"
    assert "Max-Age=604800;" in r.headers["Set-Cookie"]
    (lifetime,), = query(clean_db, "SELECT expires_at - created_at FROM user_sessions WHERE user_id = %s",
                         user_id)
    assert abs(lifetime - datetime.timedelta(days=30)) < datetime.timedelta(minutes=1)


def test_unknown_user_is_refused_and_audited_without_user_id(srv, clean_db):
    r = login(srv, "ghost")
    assert (r.status_code, r.json()) == (401, {"error": "invalid username or password"})
    assert query(clean_db, "SELECT user_id, username, success, failure_reason FROM login_audit") == [
        (None, "ghost", False, "user_not_found")]
    assert query(clean_db, "SELECT count(*) FROM user_sessions") == [(0,)]


def test_login_refusals_by_role_and_status(srv, make_user, clean_db):
    user_id = make_user("hoster", role="user")
    query(clean_db, "UPDATE user_account SET failed_login_attempts = 2 WHERE id = %s", user_id)
    r = login(srv, "hoster")
    assert (r.status_code, r.json()) == (403, {"error": "only system administrator accounts can sign in"})
    # A non-administrator's right password neither counts nor resets.
    assert query(clean_db, "SELECT failed_login_attempts FROM user_account WHERE id = %s", user_id) == [(2,)]
    r = login(srv, "hoster", "wrong")
    assert (r.status_code, r.json()) == (401, {"error": "invalid username or password"})

    make_user("parked", status="suspended")
    r = login(srv, "parked")
    assert (r.status_code, r.json()) == (403, {"error": "account is inactive"})

    reasons = query(clean_db, "SELECT username, failure_reason FROM login_audit ORDER BY created_at")
    assert reasons == [("hoster", "role_not_allowed"), ("hoster", "invalid_password"),
                       ("parked", "account_inactive")]
    assert query(clean_db, "SELECT count(*) FROM user_sessions") == [(0,)]


def test_wrong_passwords_lock_out_only_the_address_they_come_from(server_factory, clean_db, make_user):
    srv = server_factory.start(env={"MAX_LOGIN_ATTEMPTS": "3", "LOCKOUT_MINUTES": "30"})
    user_id = make_user("admin")
    here, there = "127.0.0.1", "127.0.0.2"

    def state(client):
        rows = query(clean_db, "SELECT failed_attempts, locked_until > now() + interval '29 minutes' "
                     "FROM login_failures WHERE user_id = %s AND client = %s", user_id, client)
        return rows[0] if rows else None

    def expire_lock(client):
        query(clean_db, "UPDATE login_failures SET locked_until = now() - interval '1 second' "
              "WHERE client = %s", client)

    for _ in range(2):
        assert login_from(here, srv, "admin", "wrong").status_code == 401
    assert state(here) == (2, None)
    assert login_from(here, srv, "admin", "wrong").status_code == 401
    assert state(here) == (3, True)

    # Locked out from here: even the right password is refused, without counting.
    r = login_from(here, srv, "admin")
    assert (r.status_code, r.json()) == (403, {"error": "account temporarily locked"})
    assert state(here) == (3, True)

    # The account itself is not locked: from another address it signs in.
    r = login_from(there, srv, "admin")
    assert r.status_code == 200, r.text
    assert query(clean_db, "SELECT failed_login_attempts, status::text, locked_until FROM user_account "
                 "WHERE id = %s", user_id) == [(0, "active", None)]
    assert requests.post(f"{srv.url}/api/auth/refresh",
                         headers={"X-Refresh-Token": refresh_token_of(r)}).status_code == 200
    assert state(here) == (3, True)
    assert login_from(there, srv, "admin", "wrong").status_code == 401
    assert state(there) == (1, None)

    # The lock ran out, the count did not: one wrong password locks again.
    expire_lock(here)
    assert login_from(here, srv, "admin", "wrong").status_code == 401
    assert state(here) == (4, True)
    # The right password after expiry signs in and forgets this address's count.
    expire_lock(here)
    assert login_from(here, srv, "admin").status_code == 200
    assert state(here) is None and state(there) == (1, None)

    audit = query(clean_db, "SELECT ip_address, failure_reason FROM login_audit ORDER BY created_at")
    assert audit == [(here, "invalid_password")] * 3 + [
        (here, "account_locked"), (there, ""), (there, "invalid_password"), (here, "invalid_password"),
        (here, "")]


def test_an_account_that_may_not_sign_in_is_never_counted_or_locked(srv, make_user, clean_db):
    user_id = make_user("hoster", role="user")
    for _ in range(6):  # more than MAX_LOGIN_ATTEMPTS (5)
        assert login(srv, "hoster", "wrong").status_code == 401
    assert query(clean_db, "SELECT failed_login_attempts, status::text, locked_until FROM user_account "
                 "WHERE id = %s", user_id) == [(0, "active", None)]
    assert query(clean_db, "SELECT count(*) FROM login_failures") == [(0,)]
    r = login(srv, "hoster")
    assert (r.status_code, r.json()) == (403, {"error": "only system administrator accounts can sign in"})


def test_long_names_and_agents_are_cut_in_the_audit(srv, clean_db):
    name = "\u00e9" * 200  # 400 bytes: no account can have it
    agent = "a" + "\u00fc" * 200
    r = requests.post(f"{srv.url}/api/auth/login", json={"username": name, "password": "x"},
                      headers={"User-Agent": agent.encode().decode("latin-1")})
    assert (r.status_code, r.json()) == (401, {"error": "invalid username or password"})
    (stored_name, stored_agent, reason), = query(
        clean_db, "SELECT username, user_agent, failure_reason FROM login_audit")
    # 256 bytes at most, never half a character.
    assert stored_name == "\u00e9" * 128
    assert stored_agent == "a" + "\u00fc" * 127
    assert reason == "user_not_found"


def test_login_audit_retention_removes_old_rows(server_factory, clean_db, make_user):
    user_id = make_user("admin")
    query(clean_db, "INSERT INTO login_audit (username, created_at) VALUES "
          "('ancient', now() - interval '10 years'), ('old', now() - interval '2 hours'), "
          "('recent', now() - interval '30 minutes')")
    query(clean_db, "INSERT INTO login_failures (user_id, client, failed_attempts, updated_at) "
          "VALUES (%s, '127.0.0.9', 2, now() - interval '2 hours')", user_id)

    def names():
        return sorted(row[0] for row in query(clean_db, "SELECT username FROM login_audit"))

    # 0 keeps every row.
    keeper = server_factory.start(env={"LOGIN_AUDIT_RETENTION": "0"})
    assert requests.get(f"{keeper.url}/api/ping").status_code == 200
    time.sleep(1)
    assert names() == ["ancient", "old", "recent"]
    keeper.stop()

    # A retention removes what is older at once, then hourly.
    server_factory.start(env={"LOGIN_AUDIT_RETENTION": "1h"})
    deadline = time.monotonic() + 10
    while names() != ["recent"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert names() == ["recent"]
    assert query(clean_db, "SELECT count(*) FROM login_failures") == [(0,)]


@pytest.mark.parametrize("body, status, error", [
    ("not json", 400, None),
    ('{"username": "admin"}', 400, 'field "password" is required'),
    ('{"username": "", "password": "x"}', 400, 'field "username" is required'),
    ('{"username": "admin", "password": 5}', 400, 'field "password" must be a string'),
    ('{"username": "admin", "password": "x", "remember_me": "yes"}', 400,
     'field "remember_me" must be a boolean'),
    ("", 400, None),
])
def test_login_body_that_does_not_bind_gets_400(srv, body, status, error):
    r = requests.post(f"{srv.url}/api/auth/login", data=body,
                      headers={"Content-Type": "application/json"})
    assert r.status_code == status
    assert list(r.json()) == ["error"]
    if error:
        assert r.json()["error"] == error


def test_huge_passwords_never_break_the_server(srv, make_user):
    make_user("admin")
    r = requests.post(f"{srv.url}/api/auth/login",
                      data='{"username":"admin","password":"' + "x" * MIB + '"}',
                      headers={"Content-Type": "application/json"})
    # Refused before the handler reads it: 413 from the route, or 400 when the
    # connection layer already stops at the declared length.
    assert r.status_code in (413, 400)
    # Just under the limit the password is checked like any other.
    r = login(srv, "admin", "y" * (MIB - 100))
    assert (r.status_code, r.json()) == (401, {"error": "invalid username or password"})
    assert login(srv, "admin").status_code == 200


# --- two-factor sign-in ---------------------------------------------------------


def ctl(tmp_path, *args):
    config = tmp_path / f"ctl-{uuid.uuid4().hex[:8]}.conf"
    config.write_text(f"DATABASE_URL={DATABASE_URL}\n")
    return subprocess.run([str(BUILD_DIR / "quelmarin-ctl"), *args, "--config", str(config)],
                          capture_output=True, text=True, timeout=60)


def totp_code(secret, at=None):
    """The RFC 6238 code (SHA-1, 6 digits, 30 s) of a base32 secret."""
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    step = int((time.time() if at is None else at) // 30)
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    return f"{(struct.unpack('>I', mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000:06d}"


def test_two_factor_sign_in_needs_a_fresh_code(srv, make_user, clean_db, tmp_path, client_address):
    user_id = make_user("admin")
    before = login(srv, "admin")  # a session opened with the password alone
    assert claims(before.json()["access_token"])["totp_verified"] is False

    done = ctl(tmp_path, "totp-enable", "--username", "admin")
    assert done.returncode == 0, done.stderr
    out = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
    secret = out["secret"]
    assert out["uri"] == (f"otpauth://totp/quelmarin:admin?secret={secret}&issuer=quelmarin"
                          "&algorithm=SHA1&digits=6&period=30")
    assert query(clean_db, "SELECT totp_enabled, totp_secret FROM user_account WHERE id = %s",
                 user_id) == [(True, secret)]
    # Enabling ends the sessions that were opened without a code.
    assert requests.post(f"{srv.url}/api/auth/refresh",
                         headers={"X-Refresh-Token": refresh_token_of(before)}).status_code == 401

    r = login(srv, "admin")
    assert (r.status_code, r.json()) == (401, {"error": "two-factor code required"})
    code = totp_code(secret)
    wrong = f"{(int(code) + 1) % 1000000:06d}"
    for bad in (wrong, "abcdef", code + "0"):
        r = login(srv, "admin", totp_code=bad)
        assert (r.status_code, r.json()) == (401, {"error": "invalid two-factor code"}), bad
    assert query(clean_db, "SELECT failed_attempts FROM login_failures WHERE user_id = %s AND client = %s",
                 user_id, client_address) == [(4,)]

    r = login(srv, "admin", totp_code=code)
    assert r.status_code == 200, r.text
    assert claims(r.json()["access_token"])["totp_verified"] is True
    # A refresh keeps what the sign-in checked.
    pair = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": refresh_token_of(r)})
    assert claims(pair.json()["access_token"])["totp_verified"] is True

    # Each code works once, and so does an older one.
    r = login(srv, "admin", totp_code=code)
    assert (r.status_code, r.json()) == (401, {"error": "invalid two-factor code"})
    r = login(srv, "admin", totp_code=totp_code(secret, time.time() - 30))
    assert r.status_code == 401
    # The password is still checked first.
    r = login(srv, "admin", "wrong", totp_code=totp_code(secret))
    assert (r.status_code, r.json()) == (401, {"error": "invalid username or password"})

    # Every refused code counted as a failed sign-in from this address (the
    # success in between cleared the first four).
    assert query(clean_db, "SELECT failed_attempts FROM login_failures WHERE user_id = %s AND client = %s",
                 user_id, client_address) == [(3,)]
    reasons = [row[0] for row in query(clean_db, "SELECT failure_reason FROM login_audit "
                                                 "WHERE success IS false ORDER BY created_at")]
    assert reasons == ["totp_required"] + ["invalid_totp"] * 5 + ["invalid_password"]

    done = ctl(tmp_path, "totp-disable", "--username", "admin")
    assert done.returncode == 0, done.stderr
    r = login(srv, "admin")
    assert r.status_code == 200, r.text
    assert claims(r.json()["access_token"])["totp_verified"] is False

    missing = ctl(tmp_path, "totp-enable", "--username", "ghost")
    assert missing.returncode == 1 and "no live account named ghost" in missing.stderr


# --- refresh -------------------------------------------------------------------


def test_refresh_rotates_and_each_token_works_once(srv, make_user, clean_db):
    user_id = make_user("admin")
    first = refresh_token_of(login(srv, "admin"))

    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": first})
    assert r.status_code == 200, r.text
    pair = r.json()
    assert list(pair) == ["access_token", "refresh_token", "token_type", "expires_in"]
    assert pair["token_type"] == "Bearer" and pair["refresh_token"] != first
    assert "Set-Cookie" not in r.headers
    rows = query(clean_db, "SELECT refresh_token, revoked_at IS NOT NULL FROM user_sessions "
                 "WHERE user_id = %s ORDER BY created_at", user_id)
    assert rows == [(token_hash(first), True), (token_hash(pair["refresh_token"]), False)]
    me = requests.get(f"{srv.url}/api/auth/me", headers=bearer(pair["access_token"]))
    assert me.status_code == 200

    # The used token, now from the cookie: its session is revoked.
    again = requests.post(f"{srv.url}/api/auth/refresh", cookies={"refresh_token": first})
    assert (again.status_code, again.json()) == (401, {"error": "invalid refresh token"})
    # The new one works from the cookie, escaped as the server sets it.
    escaped = urllib.parse.quote_plus(pair["refresh_token"])
    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"Cookie": f"refresh_token={escaped}"})
    assert r.status_code == 200, r.text
    latest = r.json()["refresh_token"]

    # A restart makes a new signing key: every refresh token dies.
    srv.restart()
    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": latest})
    assert (r.status_code, r.json()) == (401, {"error": "invalid refresh token"})


@pytest.mark.parametrize("token", [
    "no-dot-at-all",
    "a.b.c.d",
    base64.urlsafe_b64encode(b"x" * 32).decode() + ".eyJhbGciOiJub25lIn0.e30.",
    "." * 5000,
])
def test_refresh_refuses_garbage(srv, token):
    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": token})
    assert (r.status_code, r.json()) == (401, {"error": "invalid refresh token"})


def test_refresh_needs_a_token_and_a_matching_live_account(srv, make_user, clean_db):
    r = requests.post(f"{srv.url}/api/auth/refresh")
    assert (r.status_code, r.json()) == (400, {"error": "refresh token required"})

    user_id = make_user("admin")
    token = refresh_token_of(login(srv, "admin"))
    # The random part is covered by the stored hash only.
    altered = ("A" if token[0] != "A" else "B") + token[1:]
    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": altered})
    assert r.status_code == 401

    # A demoted account loses the session it presents.
    query(clean_db, "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'user') "
          "WHERE id = %s", user_id)
    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": token})
    assert (r.status_code, r.json()) == (401, {"error": "invalid refresh token"})
    assert query(clean_db, "SELECT revoked_at IS NOT NULL FROM user_sessions") == [(True,)]


# --- logout --------------------------------------------------------------------


def test_logout_revokes_the_current_session_and_clears_the_cookie(srv, make_user, clean_db):
    make_user("admin")
    r = login(srv, "admin")
    access, token = r.json()["access_token"], refresh_token_of(r)

    out = requests.post(f"{srv.url}/api/auth/logout", headers=bearer(access))
    assert (out.status_code, out.json()) == (200, {"message": "logged out successfully"})
    assert out.headers["Set-Cookie"] == "refresh_token=; Path=/; Max-Age=0; HttpOnly; Secure"
    assert query(clean_db, "SELECT revoked_at IS NOT NULL FROM user_sessions") == [(True,)]
    r = requests.post(f"{srv.url}/api/auth/refresh", headers={"X-Refresh-Token": token})
    assert r.status_code == 401
    # The access token itself lives on until it expires.
    assert requests.get(f"{srv.url}/api/auth/me", headers=bearer(access)).status_code == 200


def test_logout_all_keeps_only_the_current_session(srv, make_user, clean_db):
    make_user("admin")
    make_user("other-admin")
    other = refresh_token_of(login(srv, "other-admin"))
    sessions = [login(srv, "admin") for _ in range(3)]
    current = sessions[0].json()["access_token"]

    out = requests.post(f"{srv.url}/api/auth/logout-all", headers=bearer(current))
    assert (out.status_code, out.json()) == (200, {"message": "logged out from all devices"})
    assert out.headers["Set-Cookie"] == "refresh_token=; Path=/; Max-Age=0; HttpOnly; Secure"

    live = [token_hash(refresh_token_of(s)) for s in sessions]
    rows = dict(query(clean_db, "SELECT refresh_token, revoked_at IS NOT NULL FROM user_sessions"))
    assert [rows[h] for h in live] == [False, True, True]
    assert rows[token_hash(other)] is False  # another user's sessions are untouched
    assert requests.post(f"{srv.url}/api/auth/refresh",
                         headers={"X-Refresh-Token": refresh_token_of(sessions[0])}).status_code == 200


# --- guards ----------------------------------------------------------------------


def test_guard_answers(srv, make_user, clean_db):
    user_id = make_user("admin")
    access = login(srv, "admin").json()["access_token"]
    me = f"{srv.url}/api/auth/me"
    admin = f"{srv.url}/api/admin/infrastructure/nodes"

    cases = [
        ({}, 401, "authorization header required"),
        ({"Authorization": "Bearer"}, 401, "invalid authorization format"),
        ({"Authorization": f"Basic {access}"}, 401, "invalid authorization format"),
        ({"Authorization": "Bearer not-a-token"}, 401, "invalid token"),
        ({"Authorization": f"Bearer {access[:-2]}xx"}, 401, "invalid token"),
        ({"Authorization": f"Bearer {access} extra"}, 401, "invalid token"),
        ({"Authorization": "Bearer " + "a." * 20000}, 401, "invalid token"),
    ]
    for headers, status, error in cases:
        for url in (me, admin):
            r = requests.get(url, headers=headers)
            assert (r.status_code, r.json()) == (status, {"error": error}), (headers, url)

    for scheme in ("bearer", "BEARER", "Bearer"):
        assert requests.get(admin, headers={"Authorization": f"{scheme} {access}"}).status_code == 200

    # The role is read anew on every request.
    query(clean_db, "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'user') "
          "WHERE id = %s", user_id)
    r = requests.get(admin, headers=bearer(access))
    assert (r.status_code, r.json()) == (403, {"error": "insufficient permissions"})
    r = requests.get(me, headers=bearer(access))
    assert (r.status_code, r.json()["role"]) == (200, "user")

    query(clean_db, "UPDATE user_account SET role_id = NULL WHERE id = %s", user_id)
    for url in (me, admin):
        r = requests.get(url, headers=bearer(access))
        assert (r.status_code, r.json()) == (403, {"error": "role lookup failed"})

    # A deleted administrator loses access at once, token or not.
    query(clean_db, "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'system_admin'), "
          "deleted_at = now() WHERE id = %s", user_id)
    for url in (me, admin):
        r = requests.get(url, headers=bearer(access))
        assert (r.status_code, r.json()) == (403, {"error": "role lookup failed"})
