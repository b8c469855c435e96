"""Seeded random sequences of puts, put_many, deletes, commits, writer
closes, `with` blocks left by exceptions, drops, reopens and compactions,
through one Store or two Stores of one file, each step's reads (get,
get_many, keys, text and vector searches) compared with a small model of the
README's rules.

The model allows every outcome the README leaves open, and nothing else: a
record is whole (its text and every vector) or absent, a deleted or replaced
record is found by no channel (text, each vector space, or all fused) and
its vectors no longer count among the file's live ones, a record another
Store has replaced or deleted since is refused as stale, an acknowledged
commit loses nothing, and the channels agree.

    pytest tests/python/test_random_ops.py          # a short sample
    make random-ops SEEDS=5000                      # many more
    ZORBET_RANDOM_OPS_SEED=123 pytest tests/python/test_random_ops.py -s
                                                    # replay one seed

A failing seed is shrunk to a shortest failing list of operations, which is
printed with the seed.
"""

from __future__ import annotations

import argparse
import ast
import dataclasses
import gc
import os
import pathlib
import random
import shutil
import sys
import tempfile
import traceback
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import zorbet
from zorbet import Record, Search, Text, Vector

DIM = 64
KEYS = [f"k{i}" for i in range(6)]
# "a" lives in a space calibrated before the sequence starts, "b" in one
# that the first commit carrying one of its vectors calibrates.
FIELDS = ("a", "b")
CI_SEEDS = 40


# ---------------------------------------------------------------- the model


@dataclasses.dataclass(frozen=True, eq=False)
class Rec:
    """One put's record: its text names its version, its vectors follow from
    the version. `pinned`: it holds a vector of a space calibrated when it was
    put, so while staged it can be neither replaced nor read by key."""

    version: int
    fields: tuple[str, ...]
    pinned: bool

    @property
    def text(self) -> str:
        return f"common {token(self.version)}"


def token(version: int) -> str:
    # Consonants only, so the stemmer leaves each word as it is and no two
    # versions share a stem.
    letters = "bcdfghjkmnpqrtvx"
    word = ""
    while True:
        version, digit = divmod(version, len(letters))
        word = letters[digit] + word
        if not version:
            return "zq" + word


def vector(version: int, field: str) -> np.ndarray:
    return np.random.default_rng(version * 2 + FIELDS.index(field)).standard_normal(DIM).astype(np.float32)


@dataclasses.dataclass
class StoreModel:
    view: dict[str, Rec]  # the Store's own key index: what it knows each key holds
    stale: set[str]  # keys another Store staged or committed since this one opened, or held staged then
    replaced: bool = False  # another Store compacted the file since this one opened


class Model:
    """The file (committed and staged records, calibrated spaces) and what
    each open Store knows."""

    def __init__(self) -> None:
        self.committed: dict[str, Rec] = {}
        self.staged: dict[str, Rec | None] = {}  # None: a staged delete
        self.calibrated: set[str] = set()  # spaces a commit has calibrated
        self.versions: list[Rec] = []  # every record staged, in order
        self.next_version = 0
        self.stores: dict[int, StoreModel] = {}

    def current(self) -> list[StoreModel]:
        return [m for m in self.stores.values() if not m.replaced]

    def open(self, slot: int) -> None:
        # A record another Store staged is left out of the new view, and the
        # key is stale; a staged delete is seen as it is: the key is absent,
        # as it is in the file, and that view is no stale one.
        view = {k: r for k, r in self.committed.items() if k not in self.staged}
        self.stores[slot] = StoreModel(view=view, stale={k for k, r in self.staged.items() if r is not None})

    def drop(self, slot: int) -> None:
        del self.stores[slot]
        if not self.current():  # the file's last handle: what is staged is lost
            self.staged.clear()

    def is_committed(self, key: str, rec: Rec | None) -> bool:
        return rec is not None and self.committed.get(key) is rec

    def refusal(self, slot: int, key: str) -> type[Exception] | None:
        """What a put or delete of `key` through Store `slot` raises."""
        m = self.stores[slot]
        if m.replaced or key in m.stale:
            return zorbet.BusyError
        old = m.view.get(key)
        if old is not None and old.pinned and not self.is_committed(key, old):
            return zorbet.UnsupportedError
        return None

    def stage(self, slot: int, key: str, rec: Rec | None) -> None:
        m = self.stores[slot]
        if rec is None:
            m.view.pop(key, None)
        else:
            m.view[key] = rec
        self.staged[key] = rec
        for other in self.current():
            if other is not m:
                other.stale.add(key)

    def new_version(self) -> int:
        self.next_version += 1
        return self.next_version - 1

    def put(self, slot: int, key: str, version: int, fields: tuple[str, ...]) -> type[Exception] | None:
        refused = self.refusal(slot, key)
        if refused:
            return refused
        rec = Rec(version, fields, pinned=bool(set(fields) & self.calibrated))
        self.versions.append(rec)
        self.stage(slot, key, rec)
        return None

    def delete(self, slot: int, key: str) -> tuple[type[Exception] | None, bool]:
        refused = self.refusal(slot, key)
        if refused or key not in self.stores[slot].view:
            return refused, False
        self.stage(slot, key, None)
        return None, True

    def commit(self) -> None:
        """Writes everything staged in the file, whoever staged it."""
        for key, rec in self.staged.items():
            if rec is None:
                self.committed.pop(key, None)
            else:
                self.committed[key] = rec
                self.calibrated.update(rec.fields)
        self.staged.clear()

    def compacted(self, slot: int) -> None:
        self.commit()
        for s, m in self.stores.items():
            if s != slot:
                m.replaced = True
        self.open(slot)

    def compaction_refusals(self, slot: int, writers_open: set[int]) -> tuple[type[Exception], ...]:
        """What a compaction may be refused with now: BusyError while another
        writer of the file is open or vectors wait for calibration,
        ValidationError ("not yet committed") while a staged record holds
        vectors of a calibrated space."""
        if self.stores[slot].replaced:
            return (zorbet.BusyError,)
        allowed: list[type[Exception]] = []
        staged = [r for r in self.staged.values() if r is not None]
        waiting = any(set(r.fields) - self.calibrated for r in staged)
        if waiting or writers_open - {slot}:
            allowed.append(zorbet.BusyError)
        if any(r.pinned for r in staged):
            allowed.append(zorbet.ValidationError)
        return tuple(allowed)


# ------------------------------------------------- what a read may return

# One allowed outcome of a read by key: ("none",), ("busy",), ("unsettled",)
# (a staged record holding a calibrated vector), ("whole", rec) or
# ("staged", rec) (its text; its vectors may be left out until the commit).
Outcome = tuple[Any, ...]


def allowed_reads(model: Model, slot: int, key: str) -> list[Outcome]:
    m = model.stores[slot]
    rec = m.view.get(key)
    if key in m.stale:
        # Another Store put or deleted the key since this one opened: a
        # record this one holds is refused as stale, and a key it does not
        # hold is not known here.
        return [("busy",)] if rec is not None else [("none",)]
    if rec is None:
        return [("none",)]
    if model.is_committed(key, rec):
        return [("whole", rec)]
    return [("unsettled",)] if rec.pinned else [("staged", rec)]


def cosine(x: np.ndarray, y: np.ndarray) -> float:
    return float(np.dot(x, y) / (np.linalg.norm(x) * np.linalg.norm(y)))


def read_matches(got: Any, outcome: Outcome) -> bool:
    kind = outcome[0]
    if kind == "none":
        return got is None
    if kind == "busy":
        return isinstance(got, zorbet.BusyError)
    if kind == "unsettled":
        return isinstance(got, zorbet.ValidationError) and "not yet committed" in str(got)
    if isinstance(got, BaseException) or got is None:
        return False
    rec: Rec = outcome[1]
    names = [name for name, _ in got.vectors]
    if got.text != rec.text or len(set(names)) != len(names):
        return False
    if kind == "whole" and sorted(names) != sorted(rec.fields):
        return False
    if not set(names) <= set(rec.fields):
        return False
    return all(cosine(values, vector(rec.version, name)) > 0.9 for name, values in got.vectors)


def describe(got: Any) -> str:
    if got is None or isinstance(got, BaseException):
        return repr(got)
    return f"Stored(text={got.text!r}, vectors={[n for n, _ in got.vectors]})"


def show(outcome: Outcome) -> str:
    kind: str = outcome[0]
    if len(outcome) == 1:
        return kind
    rec: Rec = outcome[1]
    return f"{kind}(text={rec.text!r}, vectors={list(rec.fields)})"


# -------------------------------------------------------------- the runner


class Mismatch(AssertionError):
    pass


def attempt(call: Callable[[], Any]) -> Any:
    """The call's result, or the ZorbetError it raised."""
    try:
        return call()
    except zorbet.ZorbetError as e:
        return e


def expect_refusal(step: str, got: Any, refused: type[Exception] | None) -> None:
    if refused is None:
        if isinstance(got, BaseException):
            raise Mismatch(f"{step}: raised {got!r}, the model expects success")
    elif not isinstance(got, refused):
        raise Mismatch(f"{step}: gave {got!r}, the model expects {refused.__name__}")


def schema() -> list[tuple[str, Any]]:
    return [("body", Text()), ("a", Vector(dim=DIM)), ("b", Vector(dim=DIM))]


class Run:
    """Runs one list of operations against real Stores and the model,
    comparing every read after every step."""

    def __init__(self, path: pathlib.Path, slots: int) -> None:
        self.path = path
        self.model = Model()
        self.stores: dict[int, zorbet.Store] = {}
        self.writers: dict[int, zorbet.Writer] = {}
        first = zorbet.Store.create(path)
        first.collection("docs", schema())
        self.stores[0] = first
        self.model.open(0)
        # Calibrates "a" with a few records, leaving "b" to the sequence.
        for key in KEYS[:3]:
            self.put(0, key, ("a",))
        self.commit(0)
        for slot in range(1, slots):
            self.open(slot)

    # Each operation: the real call, then the model's step, compared.

    def writer(self, slot: int) -> zorbet.Writer:
        if slot not in self.writers:
            self.writers[slot] = self.stores[slot].writer()
        return self.writers[slot]

    def put(self, slot: int, key: str, fields: tuple[str, ...]) -> None:
        if slot not in self.stores:
            return
        version = self.model.new_version()
        refused = self.model.put(slot, key, version, fields)
        record = Record().text("body", f"common {token(version)}")
        for field in fields:
            record.vector(field, vector(version, field))
        got = attempt(lambda: self.writer(slot).put("docs", key, record))
        expect_refusal(f"put({slot}, {key!r}, {fields})", got, refused)

    def put_many(self, slot: int, keys: list[str], field: str) -> None:
        if slot not in self.stores:
            return
        versions = [self.model.new_version() for _ in keys]
        refused = None
        for key, version in zip(keys, versions):  # row by row, stopping at the first refused one
            refused = self.model.put(slot, key, version, (field,))
            if refused:
                break
        rows = np.stack([vector(v, field) for v in versions])
        texts = [f"common {token(v)}" for v in versions]
        got = attempt(lambda: self.writer(slot).put_many("docs", keys, rows, field=field, texts=texts))
        expect_refusal(f"put_many({slot}, {keys}, {field!r})", got, refused)

    def delete(self, slot: int, key: str) -> None:
        if slot not in self.stores:
            return
        refused, existed = self.model.delete(slot, key)
        got = attempt(lambda: self.writer(slot).delete("docs", key))
        step = f"delete({slot}, {key!r})"
        if refused is zorbet.BusyError and got is False:
            return  # a key another Store changed: refused, or not known here
        expect_refusal(step, got, refused)
        if refused is None and got is not existed:
            raise Mismatch(f"{step}: returned {got!r}, the model expects {existed!r}")

    def commit(self, slot: int) -> None:
        if slot not in self.stores:
            return
        got = attempt(lambda: self.writer(slot).commit())
        if self.model.stores[slot].replaced:
            expect_refusal(f"commit({slot})", got, zorbet.BusyError)
            return
        expect_refusal(f"commit({slot})", got, None)
        self.model.commit()

    def close(self, slot: int) -> None:
        writer = self.writers.pop(slot, None)
        if writer is not None:
            writer.close()

    def with_exception(self, slot: int, key: str, fields: tuple[str, ...]) -> None:
        """A `with` block that puts `key` and is left by an exception."""
        if slot not in self.stores:
            return
        self.close(slot)
        try:
            with self.writer(slot):
                self.put(slot, key, fields)
                raise LookupError("leaves the block")
        except LookupError:
            pass
        finally:
            self.writers.pop(slot, None)

    def drop(self, slot: int) -> None:
        if slot not in self.stores:
            return
        self.writers.pop(slot, None)
        del self.stores[slot]
        gc.collect()
        self.model.drop(slot)

    def open(self, slot: int) -> None:
        if slot in self.stores:
            return
        self.stores[slot] = zorbet.Store.open(self.path)
        self.model.open(slot)

    def reopen(self, slot: int) -> None:
        self.drop(slot)
        self.open(slot)

    def compact(self, slot: int) -> None:
        if slot not in self.stores:
            return
        self.close(slot)
        refusals = self.model.compaction_refusals(slot, set(self.writers))
        got = attempt(lambda: self.stores[slot].compact())
        if isinstance(got, BaseException):
            if not isinstance(got, refusals):
                raise Mismatch(f"compact({slot}): raised {got!r}, the model allows {[r.__name__ for r in refusals]}")
            return
        if self.model.stores[slot].replaced:
            raise Mismatch(f"compact({slot}): a Store whose file was replaced compacted it")
        if got["compacted"]:  # else nothing to reclaim, and nothing done
            self.model.compacted(slot)

    def end(self) -> None:
        """Drops every Store and opens the file afresh: what was committed
        is there, whole, and nothing else."""
        for slot in list(self.stores):
            self.drop(slot)
        self.open(0)
        self.check()

    # The reads after each step.

    def check(self) -> None:
        for slot, store in self.stores.items():
            if not self.model.stores[slot].replaced:
                self.check_store(slot, store)

    def check_store(self, slot: int, store: zorbet.Store) -> None:
        model = self.model
        reader = store.reader()
        allowed = {key: allowed_reads(model, slot, key) for key in KEYS}
        for key in KEYS:
            got = attempt(lambda: store.get("docs", key))
            if not any(read_matches(got, o) for o in allowed[key]):
                raise Mismatch(f"store {slot} get({key!r}) gave {describe(got)}, the model allows "
                               f"{[show(o) for o in allowed[key]]}")
        got_many = attempt(lambda: reader.get_many("docs", KEYS))
        if isinstance(got_many, BaseException):
            if not any(read_matches(got_many, o) for key in KEYS for o in allowed[key]):
                raise Mismatch(f"store {slot} get_many gave {got_many!r}")
        else:
            for key, got in zip(KEYS, got_many, strict=True):
                if not any(read_matches(got, o) for o in allowed[key] if o[0] in ("none", "whole", "staged")):
                    raise Mismatch(f"store {slot} get_many: {key!r} gave {describe(got)}, the model allows "
                                   f"{[show(o) for o in allowed[key]]}")

        m = model.stores[slot]
        listed = set(reader.keys("docs"))
        sure = {k for k, r in m.view.items() if model.is_committed(k, r) and k not in m.stale}
        if not sure <= listed <= sure | m.stale:
            raise Mismatch(f"store {slot} keys() gave {sorted(listed)}, the model expects {sorted(sure)}"
                           f" and maybe {sorted(m.stale)}")

        # Searches see the file's last commit, whichever Store wrote it,
        # less the records a staged put or delete has replaced since.
        live = {k: r for k, r in model.committed.items() if k not in model.staged}
        found = self.search(slot, store, Search().text("body", "common").top_k(100))
        if sorted(found) != sorted(live):
            raise Mismatch(f"store {slot} text search gave {sorted(found)}, the model expects {sorted(live)}")
        for rec in model.versions:
            holder = [k for k, r in live.items() if r is rec]
            found = self.search(slot, store, Search().text("body", token(rec.version)).top_k(5))
            if found != holder:
                raise Mismatch(f"store {slot} text search for {rec.text!r} gave {found}, the model expects {holder}")
        for field in FIELDS:
            holders = {k: r for k, r in live.items() if field in r.fields}
            probe = Search().vector(field, vector(0, field)).top_k(100)
            if field not in model.calibrated:
                got = attempt(lambda: store.search("docs", probe))
                if not isinstance(got, zorbet.NotCalibratedError):
                    raise Mismatch(f"store {slot} vector search on {field!r} before its calibration gave {got!r}")
                continue
            found = self.search(slot, store, probe)
            if sorted(found) != sorted(holders):
                raise Mismatch(f"store {slot} vector search on {field!r} gave {sorted(found)}, the model expects "
                               f"{sorted(holders)}")
            for key, rec in holders.items():
                found = self.search(slot, store, Search().vector(field, vector(rec.version, field)).top_k(1))
                if found != [key]:
                    raise Mismatch(f"store {slot} vector search for {key!r}'s own {field!r} gave {found}")
        fused = Search().text("body", "common").top_k(100)
        for field in sorted(model.calibrated):
            fused.vector(field, vector(0, field))
        found = self.search(slot, store, fused)
        if sorted(found) != sorted(live):
            raise Mismatch(f"store {slot} fused search gave {sorted(found)}, the model expects {sorted(live)}")

        # The file's live vectors are its live records' own: a deleted or
        # replaced record's vectors go with it. A staged vector that waits
        # for its space's calibration may be counted or not.
        staged = [r for r in model.staged.values() if r is not None]
        placed = sum(len(r.fields) for r in live.values()) + sum(len(set(r.fields) & model.calibrated) for r in staged)
        waiting = sum(len(set(r.fields) - model.calibrated) for r in staged)
        active = store.stats()["vectors_active"]
        if not placed <= active <= placed + waiting:
            raise Mismatch(f"store {slot} stats() counts {active} live vectors, the model expects {placed}"
                           f"{f' to {placed + waiting}' if waiting else ''}")

    def search(self, slot: int, store: zorbet.Store, search: Search) -> list[Any]:
        got = attempt(lambda: store.search("docs", search))
        if isinstance(got, BaseException):
            raise Mismatch(f"store {slot} search raised {got!r}")
        keys: list[Any] = got[0]
        return keys


# ------------------------------------------ operations: made, run, shrunk

Op = tuple[Any, ...]


def make_ops(seed: int) -> tuple[int, list[Op]]:
    """The seed's number of Stores (1 or 2) and its operations."""
    rng = random.Random(seed)
    slots = 1 + seed % 2
    ops: list[Op] = []

    def fields() -> tuple[str, ...]:
        return rng.choice([(), ("a",), ("b",), ("a", "b")])

    for _ in range(rng.randint(10, 40)):
        slot = rng.randrange(slots)
        kind = rng.choices(
            ["put", "put_many", "delete", "commit", "close", "with_exception", "reopen", "drop", "open", "compact"],
            [24, 8, 12, 14, 5, 5, 4, 3, 3, 3])[0]
        if kind == "put":
            ops.append((kind, slot, rng.choice(KEYS), fields()))
        elif kind == "put_many":
            ops.append((kind, slot, rng.choices(KEYS, k=rng.randint(1, 3)), rng.choice(FIELDS)))
        elif kind == "delete":
            ops.append((kind, slot, rng.choice(KEYS)))
        elif kind == "with_exception":
            ops.append((kind, slot, rng.choice(KEYS), fields()))
        else:
            ops.append((kind, slot))
    return slots, ops


def run_ops(directory: pathlib.Path, slots: int, ops: list[Op]) -> str | None:
    """None when every step matched the model, else what went wrong."""
    path = directory / "random.zbs"
    for leftover in directory.iterdir():
        if leftover.is_file():
            leftover.unlink()
    run = None
    try:
        run = Run(path, slots)
        run.check()
        for index, op in enumerate(ops):
            try:
                getattr(run, op[0])(*op[1:])
                run.check()
            except Mismatch as e:
                return f"step {index} {op!r}: {e}"
        run.end()
        return None
    except Mismatch as e:
        return f"at the end: {e}"
    except Exception:
        return traceback.format_exc()
    finally:
        del run
        gc.collect()


def shrink(directory: pathlib.Path, slots: int, ops: list[Op]) -> tuple[list[Op], str]:
    """A shorter list of operations that still fails, removing chunks of
    them while it does."""
    failure = run_ops(directory, slots, ops)
    assert failure is not None
    chunk = max(1, len(ops) // 2)
    while chunk >= 1:
        index = 0
        while index < len(ops):
            shorter = ops[:index] + ops[index + chunk:]
            failed = run_ops(directory, slots, shorter)
            if failed is not None:
                ops, failure = shorter, failed
            else:
                index += chunk
        chunk //= 2
    return ops, failure


def try_seed(directory: pathlib.Path, seed: int) -> str | None:
    """None when the seed runs clean, else a report with its shrunk
    operations, ready to replay."""
    slots, ops = make_ops(seed)
    if run_ops(directory, slots, ops) is None:
        return None
    ops, failure = shrink(directory, slots, ops)
    lines = [f"seed {seed} ({slots} Store{'s' if slots > 1 else ''}) fails; replay with ZORBET_RANDOM_OPS_SEED={seed}",
             f"failure: {failure}", "shrunk operations:"]
    lines += [f"    {op!r}," for op in ops]
    lines.append(f'or: python tests/python/{pathlib.Path(__file__).name} --stores {slots} --ops "{ops!r}"')
    return "\n".join(lines)


# ------------------------------------------------------------ entry points


def seeds_to_run() -> list[int]:
    replay = os.environ.get("ZORBET_RANDOM_OPS_SEED")
    return [int(replay)] if replay else list(range(CI_SEEDS))


@pytest.mark.parametrize("seed", seeds_to_run())
def test_random_operations_match_the_model(tmp_path: pathlib.Path, seed: int) -> None:
    report = try_seed(tmp_path, seed)
    if report:
        print(report)
        pytest.fail(report, pytrace=False)


def _worker(args: tuple[int, int, str]) -> list[str]:
    start, stop, base = args
    directory = pathlib.Path(tempfile.mkdtemp(dir=base))
    try:
        return [r for seed in range(start, stop) if (r := try_seed(directory, seed))]
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main() -> int:
    import concurrent.futures
    import multiprocessing

    parser = argparse.ArgumentParser(description="Run seeded random operation sequences against the model.")
    parser.add_argument("--seeds", type=int, default=2000, help="how many seeds to run")
    parser.add_argument("--first", type=int, default=0, help="the first seed")
    parser.add_argument("--jobs", type=int, default=2, help="processes running seeds side by side")
    parser.add_argument("--ops", help="run this list of operations (as a failure prints it) instead of seeds")
    parser.add_argument("--stores", type=int, default=1, help="with --ops: how many Stores")
    args = parser.parse_args()
    if args.ops:
        with tempfile.TemporaryDirectory() as directory:
            failure = run_ops(pathlib.Path(directory), args.stores, list(ast.literal_eval(args.ops)))
        print(failure or "the operations matched the model")
        return 1 if failure else 0
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    base = tempfile.mkdtemp(prefix="zorbet-random-ops-", dir=base)
    end = args.first + args.seeds
    chunks = [(s, min(s + 50, end), base) for s in range(args.first, end, 50)]
    failures: list[str] = []
    try:
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=context) as pool:
            for reports in pool.map(_worker, chunks):
                for report in reports:
                    print(report, flush=True)
                failures += reports
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(f"{args.seeds - len(failures)} of {args.seeds} sequences matched the model "
          f"(seeds {args.first} to {args.first + args.seeds - 1})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
