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
import json
import socket
import urllib.parse

import pytest
import requests

from conftest import PASSWORD, ServerFactory, query, run_ctl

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


def test_wrong_passwords_lock_the_account_until_the_lock_runs_out(server_factory, clean_db,
                                                                   register_node, make_user):
    srv = server_factory.start(env={"MAX_LOGIN_ATTEMPTS": "3", "LOCKOUT_MINUTES": "30"})
    user_id = make_user("admin")

    def state():
        return query(clean_db, "SELECT failed_login_attempts, status::text, "
                     "locked_until > now() + interval '29 minutes' FROM user_account WHERE id = %s",
                     user_id)[0]

    for _ in range(2):
        assert login(srv, "admin", "wrong").status_code == 401
    assert state() == (2, "active", None)
    assert login(srv, "admin", "wrong").status_code == 401
    assert state() == (3, "locked", True)

    # Locked: even the right password is refused, without counting.
    r = login(srv, "admin")
    assert (r.status_code, r.json()) == (403, {"error": "account temporarily locked"})
    assert state() == (3, "locked", True)

    # The lock ran out, the counter did not: one wrong password locks again.
    query(clean_db, "UPDATE user_account SET locked_until = now() - interval '1 second' WHERE id = %s",
          user_id)
    assert login(srv, "admin", "wrong").status_code == 401
    assert state() == (4, "locked", True)

    # The right password after expiry signs in and lifts the lock for good.
    query(clean_db, "UPDATE user_account SET locked_until = now() - interval '1 second' WHERE id = %s",
          user_id)
    r = login(srv, "admin")
    assert r.status_code == 200, r.text
    assert r.json()["user"]["status"] == "active"
    assert query(clean_db, "SELECT failed_login_attempts, status::text, locked_until FROM user_account "
                 "WHERE id = %s", user_id) == [(0, "active", None)]
    # ...so refresh works again too.
    assert requests.post(f"{srv.url}/api/auth/refresh",
                         headers={"X-Refresh-Token": refresh_token_of(r)}).status_code == 200

    reasons = [row[0] for row in query(clean_db, "SELECT failure_reason FROM login_audit ORDER BY created_at")]
    assert reasons == ["invalid_password"] * 3 + ["account_locked", "invalid_password", ""]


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
