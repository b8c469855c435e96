"""A process that cannot start threads keeps running: with its address space
limited to a little above its size, or its tasks limited, the first use of
the worker pool (a calibrating commit), a search and a put_many of the
calibrated space each succeed or raise MemoryError, never end the process;
once the limit is lifted a commit succeeds and a fresh process reads every
record back whole. Each case runs in a child process of its own, so that the
pool is first used under the limit and an ended process ends only the
child."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

from zorbet._native import Store

DIM = 64
FIRST = 3000
MORE = 1000
# A user id with no process of its own, whose task count is the child's.
SPARE_UID = 54321

CHILD = textwrap.dedent(
    r"""
    import json
    import os
    import resource
    import sys

    import numpy as np
    import numpy.random

    from zorbet._native import Schema, Search, Store

    kind, amount, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    dim, first, more = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    if kind == "tasks" and os.getuid() == 0:
        # Everything imported: the spare user may not read the packages.
        os.setuid(int(sys.argv[7]))


    def rows(start, n):
        vectors = np.random.default_rng(start).standard_normal((n, dim)).astype(np.float32)
        return [f"k{i}" for i in range(start, start + n)], vectors, [f"text {i} common" for i in range(start, start + n)]


    store = Store.create(path)
    schema = Schema()
    schema.text("body")
    schema.vector("dense", dim=dim)
    store.collection("docs", schema)
    writer = store.writer()
    keys, vectors, texts = rows(0, first)
    writer.put_many("docs", keys, vectors, "dense", texts, "body")
    # Made before the limit: only the store's calls meet it.
    keys, vectors, texts = rows(first, more)


    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024


    # The pool has not run yet: every step below is its first use or after.
    if kind == "space":
        limit = resource.RLIMIT_AS
        resource.setrlimit(limit, (vm_size() + amount * 2**20, resource.RLIM_INFINITY))
    else:
        limit = resource.RLIMIT_NPROC
        tasks = 0 if os.getuid() != 0 and amount == 0 else len(os.listdir("/proc/self/task"))
        resource.setrlimit(limit, (max(1, tasks + amount), resource.getrlimit(limit)[1]))


    def attempt(step):
        try:
            step()
            return "ok"
        except MemoryError:
            return "MemoryError"
        except Exception as e:
            return repr(e)


    query = Search().vector("dense", np.ones(dim, dtype=np.float32)).text("body", "common").top_k(10)
    outcomes = [attempt(writer.commit), attempt(lambda: store.search("docs", query))]
    outcomes += [attempt(lambda: writer.put_many("docs", keys, vectors, "dense", texts, "body")), attempt(writer.commit)]
    resource.setrlimit(limit, (resource.getrlimit(limit)[1],) * 2)
    if outcomes[2] != "ok":
        writer.put_many("docs", keys, vectors, "dense", texts, "body")
    writer.commit()
    writer.close()
    print(json.dumps(outcomes))
    """
)


def run_child(kind, amount):
    """The child's outcomes of commit, search, put_many and commit under the
    limit, after it ran to its end, and its store, read whole here."""
    with tempfile.TemporaryDirectory(prefix="zorbet-pool-") as folder:
        # The spare user of a task limit writes the store too.
        os.chmod(folder, 0o777)
        path = os.path.join(folder, "s.zbs")
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        args = [sys.executable, "-c", CHILD, kind, str(amount), path, str(DIM), str(FIRST), str(MORE), str(SPARE_UID)]
        result = subprocess.run(args, capture_output=True, text=True, timeout=300, env=env)
        assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
        outcomes = json.loads(result.stdout.splitlines()[-1])
        assert not any("Panic" in o for o in outcomes), outcomes
        # Whatever ran out of memory under the limit, each record is whole.
        assert_whole(path)
        return outcomes


def assert_whole(path):
    store = Store.open(path)
    keys = [f"k{i}" for i in range(FIRST + MORE)]
    got = store.reader().get_many("docs", keys)
    assert all(g is not None for g in got)
    for key, stored in zip(keys, got):
        i = int(key[1:])
        assert stored.text == f"text {i} common"
        assert [name for name, _ in stored.vectors] == ["dense"]
        assert stored.vectors[0][1].shape == (DIM,)
    stats = store.stats()
    assert stats["vectors_active"] == FIRST + MORE


def can_limit_tasks_of_a_spare_user():
    return hasattr(os, "setuid") and os.getuid() == 0


@pytest.mark.parametrize("margin_mb", [4, 8, 12, 16, 20, 24, 32, 48])
def test_address_space_limit_raises_memory_error_or_succeeds(margin_mb):
    run_child("space", margin_mb)


def test_no_thread_can_start_runs_the_work_on_the_calling_thread():
    # RLIMIT_NPROC counts the user's tasks: one with only this child (root
    # switches to a spare user) or a limit of 1 leaves no thread to start.
    assert run_child("tasks", 0) == ["ok"] * 4


@pytest.mark.skipif(not can_limit_tasks_of_a_spare_user(), reason="needs a user whose tasks are the child's alone")
@pytest.mark.parametrize("threads", [1, 2, 5])
def test_some_threads_can_start_runs_the_work_on_them(threads):
    assert run_child("tasks", threads) == ["ok"] * 4
