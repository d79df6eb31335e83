"""What an operator sees when the server starts, or refuses to: the checks
that stop start-up, the repair of accounts without a role, health while
PostgreSQL is down, and the answer when a handler fails.
"""

import re
import uuid

import pytest
import requests

from conftest import dead_database_url, free_port, query

LOG_PREFIX = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


# --- start-up that stops ---------------------------------------------------------


def test_unreachable_redis_ends_start_up_with_status_1(server_factory, clean_db):
    srv = server_factory.start(config={"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(free_port())},
                               wait=False)
    assert srv.wait_for_exit() == 1
    err = srv.stderr_text()
    assert re.search(LOG_PREFIX + r"Failed to connect to Redis: \S", err, re.M), err
    assert "Redis connected" not in err


@pytest.mark.parametrize("secret", ["", None], ids=["empty", "unset"])
def test_missing_jwt_secret_ends_start_up(server_factory, clean_db, secret):
    srv = server_factory.start(env={"JWT_SECRET": secret}, wait=False)
    assert srv.wait_for_exit() != 0
    assert "JWT_SECRET" in srv.stderr_text()


@pytest.mark.parametrize("url, cause", [
    ("postgres://postgres@127.0.0.1:abc/quelmarin", 'invalid integer value "abc" for connection option "port"'),
    ("postgres://postgres@127.0.0.1/quelmarin?sslmode=sometimes", 'invalid sslmode value: "sometimes"'),
])
def test_unusable_database_url_stops_the_start(server_factory, url, cause):
    srv = server_factory.start(config={"DATABASE_URL": url}, wait=False)
    assert srv.wait_for_exit() != 0
    assert f"create pool: {cause}" in srv.stderr_text(), srv.stderr_text()


def test_missing_configuration_file_ends_start_up_with_status_2(server_factory):
    srv = server_factory.start(config_file=False, wait=False)
    assert srv.wait_for_exit() == 2
    err = srv.stderr_text()
    assert err.startswith(f"panic: open {srv.config_path}: no such file or directory\n"), err


# --- start-up repair -----------------------------------------------------------------


def test_start_up_gives_live_accounts_without_a_role_the_user_role(server_factory, clean_db):
    def account(name, deleted):
        return query(clean_db, "INSERT INTO user_account (username, password_hash, role_id, deleted_at) "
                               "VALUES (%s, 'x', NULL, CASE WHEN %s THEN now() END) RETURNING id::text",
                     name, deleted)[0][0]

    live, gone = account("no-role", False), account("gone", True)
    admin = query(clean_db, "INSERT INTO user_account (username, password_hash, role_id) VALUES "
                            "('boss', 'x', (SELECT id FROM role WHERE name = 'system_admin')) "
                            "RETURNING id::text")[0][0]

    server_factory.start()

    def role(user_id):
        return query(clean_db, "SELECT r.name FROM user_account u LEFT JOIN role r ON r.id = u.role_id "
                               "WHERE u.id = %s", user_id)[0][0]

    assert role(live) == "user"
    assert role(gone) is None       # soft-deleted rows are left as they are
    assert role(admin) == "system_admin"


# --- PostgreSQL down -------------------------------------------------------------------


@pytest.mark.parametrize("agent, status", [(False, "unhealthy"), (True, "degraded")],
                         ids=["without-agent", "with-agent"])
def test_health_reports_an_unreachable_database(server_factory, agent_path, agent, status):
    srv = server_factory.start(config={"DATABASE_URL": dead_database_url()}, env={"PATH": agent_path[agent]})
    r = requests.get(srv.url + "/api/health")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["status", "database", "quelmarin_agent"]
    assert body["status"] == status
    database = body["database"]
    assert list(database) == ["type", "status", "error"]
    assert (database["type"], database["status"]) == ("postgres", "error")
    assert database["error"]
    assert body["quelmarin_agent"]["available"] is agent


# --- a failing handler -----------------------------------------------------------------


def test_a_handler_that_throws_gets_500_and_the_server_lives_on(server_factory, clean_db, register_node):
    register_node()  # the route sits behind the readiness gate
    srv = server_factory.start(env={"QM_TESTHOST_FAULT_ROUTE": "1"})
    request_id = f"throw-{uuid.uuid4()}"
    for _ in range(3):
        r = requests.get(srv.url + "/api/testhost/throw", headers={"X-Request-ID": request_id})
        assert r.status_code == 500
        assert r.content == b""
    assert srv.wait_for_stdout(r"^\[SECURITY\] .*\| 500 \|.*\| reqID: " + re.escape(request_id) + "$")
    assert requests.get(srv.url + "/api/ping").json() == {"message": "pong", "status": "ok"}
    assert srv.proc.poll() is None
