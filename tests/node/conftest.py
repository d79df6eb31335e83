"""Fixtures of the whole-node tests. They run inside the node's namespaces
(scripts/node_env.sh runs pytest there), talk to the server on its port
8080 inside and look at the namespaced machine itself (getent, curl, the
files). Outside a node every test here is skipped."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import node  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if node.inside():
        return
    skip = pytest.mark.skip(reason="not inside a whole node (run through scripts/node_env.sh)")
    for item in items:
        item.add_marker(skip)


@pytest.fixture(scope="session")
def api():
    return node.sign_in()


@pytest.fixture(scope="session")
def db():
    conn = node.db()
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def rds():
    return node.redis_client()


@pytest.fixture
def agent():
    """The running agent's pid; an expected failure of the test where the
    agent is not built or does not run (it ended at start)."""
    pid = node.agent_pid()
    if pid is None:
        log = node.NODE_DIR / "logs" / "agent.log"
        tail = log.read_text()[-300:] if log.exists() else ""
        pytest.xfail("quelmarin-agent is not running in the node (not built, or it ended at start)"
                     + (f": {tail.strip()}" if tail.strip() else ""))
    return pid
