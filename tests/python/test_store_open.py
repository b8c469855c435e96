"""Store.open and Store.create: their arguments, the files they refuse, the
engine each open shares or loads, the profile lines, and many processes
opening one missing path."""

import errno
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from zorbet._native import Store, ValidationError

HEADER_FLAGS_OFFSET = 112


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def entries(directory):
    return sorted(os.listdir(os.fsencode(directory)))


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("method", ["open", "create"])
@pytest.mark.parametrize(
    "path, message",
    [
        (1, r"^(open|create)\(\) argument 'path' must be str, bytes or os.PathLike, not int$"),
        (None, r"^(open|create)\(\) argument 'path' must be str, bytes or os.PathLike, not NoneType$"),
        (FsPath(7), r"^(open|create)\(\) argument 'path' must be str, bytes or os.PathLike, not FsPath$"),
        ("\ud800", r"^(open|create)\(\) argument 'path' must be a path the file-system encoding can encode$"),
    ],
)
def test_a_path_of_a_wrong_type_is_a_type_error(tmp_path, method, path, message):
    with pytest.raises(TypeError, match=message):
        getattr(Store, method)(path)
    assert entries(tmp_path) == []


@pytest.mark.parametrize("method", ["open", "create"])
@pytest.mark.parametrize("durability, got", [(None, "NoneType"), (1, "int")])
def test_a_durability_of_a_wrong_type_is_a_type_error(tmp_path, method, durability, got):
    with pytest.raises(TypeError, match=rf"^{method}\(\) argument 'durability' must be str, not {got}$"):
        getattr(Store, method)(str(tmp_path / "s.zbs"), durability)
    assert entries(tmp_path) == []


@pytest.mark.parametrize("method", ["open", "create"])
def test_an_unknown_durability_creates_nothing(tmp_path, method):
    with pytest.raises(
        ValidationError, match=r"^unknown durability 'full-sync' \(expected buffered, full_sync, or sync_all\)$"
    ):
        getattr(Store, method)(str(tmp_path / "s.zbs"), durability="Full-Sync")
    assert entries(tmp_path) == []


@pytest.mark.parametrize("durability", ["FULL_SYNC", "fsync", "Sync", "buffered", "SyncAll"])
def test_durability_spellings_are_accepted(tmp_path, durability):
    assert type(Store.open(tmp_path / "s.zbs", durability)) is Store


@pytest.mark.parametrize("method", ["open", "create"])
@pytest.mark.parametrize("make", [lambda d: str(d) + "/a\0b", lambda d: os.fsencode(d) + b"/a\0b"])
def test_a_nul_in_the_path_is_refused_by_the_storage_core(tmp_path, method, make):
    with pytest.raises(OSError, match=r"^file name contained an unexpected NUL byte$"):
        getattr(Store, method)(make(tmp_path))
    assert entries(tmp_path) == []


def test_path_forms_name_the_same_file(tmp_path):
    # A str in the file-system encoding: an escaped undecodable byte names
    # that byte.
    Store.create(str(tmp_path / "\udcff"))
    assert entries(tmp_path) == [b"\xff"]
    Store.create(os.fsencode(tmp_path) + b"/raw\xfe")
    Store.create(FsPath(str(tmp_path / "from-fspath")))
    Store.create(FsPath(os.fsencode(tmp_path) + b"/from-fspath-bytes"))
    assert entries(tmp_path) == [b"from-fspath", b"from-fspath-bytes", b"raw\xfe", b"\xff"]


def test_arguments_by_keyword_and_the_signatures():
    assert Store.open.__text_signature__ == '(path, durability="buffered")'
    assert Store.create.__text_signature__ == '(path, durability="buffered")'
    assert Store.open.__doc__.startswith("Open an existing store or create one if the path does not exist.\n")
    assert Store.create.__doc__.startswith("Create a new store, failing if the path already exists.\n")


# ---------------------------------------------------------------- files refused


# A file shorter than its 4096-byte header: the OSError names the file, as
# the errors of open() do, with no error number.
@pytest.mark.parametrize("length", [0, 12, 100, 4095])
@pytest.mark.parametrize("form", [str, os.fsencode, FsPath])
def test_a_short_file_is_refused(tmp_path, length, form):
    path = tmp_path / "s.zbs"
    path.write_bytes(bytes(length))
    with pytest.raises(OSError) as info:
        Store.open(form(str(path)))
    error = info.value
    assert type(error) is OSError
    assert (error.errno, error.strerror, error.filename) == (None, "failed to fill whole buffer", str(path))
    assert str(error) == str(OSError(None, "failed to fill whole buffer", str(path)))
    assert path.read_bytes() == bytes(length)


@pytest.mark.parametrize(
    "flags, message",
    [
        (0x80, "open: file lacks FEATURE_COORDINATION_REGION (legacy files are not supported)"),
        (0x40, "open: file lacks FEATURE_CREATE_CONTRACT (legacy files are not supported)"),
    ],
)
def test_a_header_without_a_feature_flag_is_refused(tmp_path, flags, message):
    path = tmp_path / "s.zbs"
    Store.create(path)
    data = bytearray(path.read_bytes())
    data[HEADER_FLAGS_OFFSET : HEADER_FLAGS_OFFSET + 8] = flags.to_bytes(8, "little")
    path.write_bytes(bytes(data))
    with pytest.raises(ValidationError, match=f"^{re.escape(message)}$"):
        Store.open(path)
    assert path.read_bytes() == bytes(data)


def unprivileged(call):
    """`call()`'s OSError as (class name, errno, strerror, filename), from a
    child that is another user when this process is root, to whom
    permissions apply; None when it raises nothing."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        code = 0
        try:
            os.close(read)
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                call()
                got = None
            except OSError as error:
                got = (type(error).__name__, error.errno, error.strerror, error.filename)
            os.write(write, repr(got).encode())
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        report = pipe.read()
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return eval(report)


def readonly_file(d):
    (d / "s.zbs").write_bytes(b"")
    (d / "s.zbs").chmod(0o444)
    return d / "s.zbs"


def readonly_directory(d):
    (d / "ro").mkdir()
    (d / "ro").chmod(0o555)
    return d / "ro" / "s.zbs"


# method, what the path is made of, the OSError subclass and errno open()
# gives for it; "unprivileged" rows run as another user when the tests run
# as root, which permissions do not stop.
OS_ERRORS = [
    ("create", lambda d: (d / "s.zbs").write_bytes(b"not a store") and d / "s.zbs", FileExistsError, errno.EEXIST),
    ("create", lambda d: (d / "sub").mkdir() or d / "sub", FileExistsError, errno.EEXIST),
    ("open", lambda d: d, IsADirectoryError, errno.EISDIR),
    ("create", lambda d: d / "missing" / "s.zbs", FileNotFoundError, errno.ENOENT),
    ("open", lambda d: d / "missing" / "s.zbs", FileNotFoundError, errno.ENOENT),
    ("open", lambda d: (d / "file").write_bytes(b"x") and d / "file" / "s.zbs", NotADirectoryError, errno.ENOTDIR),
    ("open", lambda d: os.symlink(d / "loop", d / "loop") or d / "loop", OSError, errno.ELOOP),
    ("open", readonly_file, PermissionError, errno.EACCES),
    ("create", readonly_directory, PermissionError, errno.EACCES),
    ("open", readonly_directory, PermissionError, errno.EACCES),
]


@pytest.mark.parametrize(
    "method, arrange, cls, errnum",
    OS_ERRORS,
    ids=[
        "create over a file",
        "create over a directory",
        "open a directory",
        "create in a missing directory",
        "open in a missing directory",
        "open under a regular file",
        "open a symlink loop",
        "open without write access",
        "create in a read-only directory",
        "open in a read-only directory",
    ],
)
@pytest.mark.parametrize("form", [str, os.fsencode, FsPath])
def test_the_oserror_of_a_refused_path_is_that_of_open(tmp_path, method, arrange, cls, errnum, form):
    # Permission rows in a directory another user may search (pytest's own
    # is its owner's alone).
    base = pathlib.Path(tempfile.mkdtemp()) if cls is PermissionError else tmp_path
    try:
        base.chmod(0o755)
        target = arrange(base)

        def contents():
            return {name: (base / os.fsdecode(name)).is_file() and (base / os.fsdecode(name)).read_bytes()
                    for name in entries(base)}

        before = contents()
        if cls is PermissionError:
            got = unprivileged(lambda: getattr(Store, method)(form(str(target))))
            assert got == (cls.__name__, errnum, os.strerror(errnum), str(target))
        else:
            with pytest.raises(OSError) as info:
                getattr(Store, method)(form(str(target)))
            error = info.value
            assert type(error) is cls
            assert (error.errno, error.strerror, error.filename) == (errnum, os.strerror(errnum), str(target))
            # What open() would show for that path.
            assert str(error) == str(OSError(errnum, os.strerror(errnum), str(target)))
        # Nothing made, nothing changed.
        assert contents() == before
    finally:
        if base != tmp_path:
            for directory, _, _ in os.walk(base):
                os.chmod(directory, 0o755)
            shutil.rmtree(base)


def test_an_oserror_is_caught_by_the_class_python_code_expects(tmp_path):
    Store.create(tmp_path / "s.zbs")
    try:
        Store.create(tmp_path / "s.zbs")
    except FileExistsError as error:
        assert error.filename == str(tmp_path / "s.zbs")
    else:
        pytest.fail("no FileExistsError")


# ---------------------------------------------------------------- profile lines and engine reuse

PROFILE_LINE = re.compile(r"^    \[open\] (?P<label>[a-z_.]+):(?P<pad> *)(?P<secs>\d+\.\d{3})s$")


def run_python(code, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, env=env
    )


def test_profile_lines_on_loads_only(tmp_path):
    path = str(tmp_path / "s.zbs")
    link = str(tmp_path / "link.zbs")
    done = run_python(
        f"""
        import os, sys
        from zorbet._native import Store
        def mark(text):
            sys.stderr.write("--- " + text + "\\n"); sys.stderr.flush()
        mark("create")
        a = Store.create({path!r})
        os.symlink({path!r}, {link!r})
        mark("reuse")
        b = Store.open({path!r})
        c = Store.open({link!r})
        mark("drop")
        del a, b, c
        mark("load")
        d = Store.open({link!r})
        mark("end")
        """,
        {"ZORBET_OPEN_PROFILE": ""},
    )
    assert done.returncode == 0, done.stderr
    sections = {}
    current = None
    for line in done.stderr.splitlines():
        if line.startswith("--- "):
            current = line[4:]
            sections[current] = []
        else:
            sections[current].append(line)
    assert sections["create"] == [] and sections["reuse"] == [] and sections["drop"] == []
    # The open's own two lines first and last, the recovery's lines between
    # them; the open's numbers start in column 31.
    lines = sections["load"]
    assert len(lines) >= 2
    for line, label in [(lines[0], "header_read"), (lines[-1], "mmap_remap")]:
        m = PROFILE_LINE.match(line)
        assert m and m["label"] == label, line
        assert len("    [open] ") + len(m["label"]) + 1 + len(m["pad"]) == 31, line


def test_a_short_file_prints_no_profile_line_and_a_missing_flag_prints_header_read(tmp_path):
    short = tmp_path / "short.zbs"
    short.write_bytes(bytes(100))
    flagless = tmp_path / "flagless.zbs"
    Store.create(flagless)
    data = bytearray(flagless.read_bytes())
    data[HEADER_FLAGS_OFFSET : HEADER_FLAGS_OFFSET + 8] = (0x80).to_bytes(8, "little")
    flagless.write_bytes(bytes(data))
    for path, expected in [(short, []), (flagless, ["header_read"])]:
        done = run_python(
            f"""
            from zorbet._native import Store
            try:
                Store.open({str(path)!r})
            except Exception as e:
                print(type(e).__name__)
            """,
            {"ZORBET_OPEN_PROFILE": ""},
        )
        assert done.returncode == 0, done.stderr
        assert [PROFILE_LINE.match(line)["label"] for line in done.stderr.splitlines()] == expected


def test_dropping_the_last_handle_closes_the_descriptor(tmp_path):
    path = str(tmp_path / "s.zbs")

    def descriptors():
        # By identity: a created file's descriptor was opened under a
        # building name of its own.
        st = os.stat(path)
        found = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                other = os.fstat(int(fd))
            except OSError:
                continue
            found += (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino)
        return found

    first = Store.open(path)
    second = Store.open(path)
    assert descriptors() == 1
    del first
    assert descriptors() == 1
    del second
    assert descriptors() == 0


def test_eight_processes_opening_one_missing_path_all_succeed(tmp_path):
    path = str(tmp_path / "s.zbs")
    go = tmp_path / "go"
    code = textwrap.dedent(
        f"""
        import os, time
        from zorbet._native import Store
        while not os.path.exists({str(go)!r}):
            time.sleep(0.001)
        s = Store.open({path!r})
        print(len(s.collections()))
        """
    )
    procs = [
        subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(8)
    ]
    go.write_bytes(b"")
    results = [p.communicate(timeout=120) for p in procs]
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0, err
        assert out == "0\n"
    assert entries(tmp_path) == [b"go", b"s.zbs"]
