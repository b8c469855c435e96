"""A byte flipped in the vector data of a commit older than the newest, read
back through the package after a reopen: the records whose vectors lie there
and every vector search raise CorruptionError naming the damaged segment;
other records and text searches read back as written."""

import gc
import struct

import numpy as np

import zorbet
from zorbet import CorruptionError, Search, Text, Vector

DIM = 64
VECTOR_DATA = 32  # the segment kind code


def segments(data):
    """(kind, id, offset, payload length) of every segment, in file order."""
    out, pos = [], 4096
    while pos < len(data):
        if data[pos : pos + 4] != b"ZBSG":
            nxt = data.find(b"ZBSG", pos + 1)  # past a commit's footer
            if nxt < 0:
                break
            pos = nxt
            continue
        (kind,) = struct.unpack_from("<H", data, pos + 6)
        (segment_id,) = struct.unpack_from("<Q", data, pos + 8)
        (length,) = struct.unpack_from("<Q", data, pos + 36)
        out.append((kind, segment_id, pos, length))
        pos += 76 + length
    return out


def test_damaged_vector_data_of_an_older_commit_raises_naming_the_segment(tmp_path):
    path = tmp_path / "s.zbs"
    vectors = np.random.default_rng(5).standard_normal((60, DIM)).astype(np.float32)
    store = zorbet.Store.open(path)
    store.collection("docs", [("body", Text()), ("dense", Vector(dim=DIM))])
    for first in (0, 30):  # two commits: the first one's vector data is older
        keys = list(range(first, first + 30))
        with store.writer() as writer:
            writer.put_many("docs", keys, vectors[first : first + 30], texts=[f"note {i} of batch {first}" for i in keys])
            writer.commit()
    written = {key: store.get("docs", key).vectors[0][1].copy() for key in range(60)}
    text_hits = store.search("docs", Search().text("body", "note batch").top_k(5))[0]
    del store
    gc.collect()  # the file's last handle goes: the next open reads it anew

    data = bytearray(path.read_bytes())
    vector_data = [s for s in segments(data) if s[0] == VECTOR_DATA]
    assert len(vector_data) == 2
    _, segment_id, offset, length = vector_data[0]
    data[offset + 76 + length // 2] ^= 0x10
    path.write_bytes(bytes(data))

    named = f"VectorData segment {segment_id} at offset {offset} is damaged"
    store = zorbet.Store.open(path)
    reader = store.reader()
    for key in range(60):
        if key < 30:
            try:
                reader.get("docs", key)
            except CorruptionError as e:
                assert named in str(e)
            else:
                raise AssertionError(f"key {key}: its vector read back from damaged bytes")
        else:
            np.testing.assert_array_equal(reader.get("docs", key).vectors[0][1], written[key])
    for _ in range(2):  # a failed check is not remembered as a pass
        try:
            reader.search("docs", Search().vector("dense", vectors[40]).top_k(5))
        except CorruptionError as e:
            assert named in str(e)
        else:
            raise AssertionError("a vector search scored damaged bytes")
    assert reader.search("docs", Search().text("body", "note batch").top_k(5))[0] == text_hits


def test_a_commit_after_damage_in_older_vector_data_is_done_and_the_search_raises(tmp_path):
    path = tmp_path / "c.zbs"
    vectors = np.random.default_rng(6).standard_normal((40, DIM)).astype(np.float32)
    store = zorbet.Store.open(path)
    store.collection("docs", [("body", Text()), ("dense", Vector(dim=DIM))])
    for first in (0, 20):
        keys = list(range(first, first + 20))
        with store.writer() as writer:
            writer.put_many("docs", keys, vectors[first : first + 20], texts=[f"note {i}" for i in keys])
            writer.commit()
    del store
    gc.collect()
    data = bytearray(path.read_bytes())
    _, segment_id, offset, length = [s for s in segments(data) if s[0] == VECTOR_DATA][0]
    data[offset + 76 + length // 2] ^= 0x10
    path.write_bytes(bytes(data))

    store = zorbet.Store.open(path)
    store.collection("docs", [("body", Text()), ("dense", Vector(dim=DIM))])
    with store.writer() as writer:
        writer.put("docs", "new", zorbet.Record().text("body", "fresh note").vector("dense", vectors[39]))
        generation = writer.commit()
        assert isinstance(generation, int)
        # Done: the key counts as committed, so it may be replaced at once.
        writer.put("docs", "new", zorbet.Record().text("body", "fresh note again").vector("dense", vectors[38]))
        writer.commit()
    assert "new" in store.reader().keys("docs")
    assert store.get("docs", "new").text == "fresh note again"
    named = f"VectorData segment {segment_id} at offset {offset} is damaged"
    for _ in range(2):
        try:
            store.search("docs", Search().vector("dense", vectors[39]).top_k(5))
        except CorruptionError as e:
            assert named in str(e)
        else:
            raise AssertionError("a vector search scored damaged bytes")
