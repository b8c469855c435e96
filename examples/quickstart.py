#!/usr/bin/env python3
"""zorbet in one file: the WordNet glosses stored with their LSA vectors,
then searched by BM25, by vector, and by both fused.

The first run builds the corpus (examples/wordnet_corpus.py: WordNet from
Debian's wordnet-base, vectors by scikit-learn, cached outside the store),
declares the collection, ingests every gloss in batches and commits once.
A later run opens the same store file and only searches. Each step prints
its time. Each search prints its top 5 hits: key, score and the gloss read
back from the store.

A search returns fused scores, also with one channel. The BM25 and the
vector searches here fuse their one channel by weight, which keeps the
channel's own order and gives each hit the channel's score scaled to 0..1
over the channel's candidates (1 for the best). The hybrid searches fuse
both channels: by reciprocal rank (the sum over the channels of
1/(60 + rank), the best ranking 1) and by weight (the sum of 0.5 times each
channel's scaled score).

  examples/quickstart.py [--store PATH] [--docs N] [--rebuild] [--cache DIR]
"""
from __future__ import annotations

import argparse
import os
import sys
import time

try:
    import zorbet
    from zorbet import Search, Text, Vector
except ImportError as e:
    sys.exit(f"quickstart: the zorbet package is not installed ({e}); install it: pip install .")

import wordnet_corpus

COLLECTION = "glosses"
# A text field "body" (English BM25) and a 384-dim vector field "dense",
# each in a space of its own; the vector codec is calibrated from the
# vectors of the first commit.
FIELDS = [("body", Text()), ("dense", Vector(dim=wordnet_corpus.DIM))]
BATCH = 8192
TOP = 5
QUERIES = (
    "a loyal dog that guards the house",
    "a large wild cat with a striped coat",
    "a musical instrument with strings",
    "a boat that travels under water",
    "a feeling of great happiness",
)


def ingest(store: zorbet.Store, corpus: wordnet_corpus.Corpus) -> None:
    keys = [r.key for r in corpus.records]
    glosses = [r.gloss for r in corpus.records]
    batches = (len(keys) + BATCH - 1) // BATCH
    t0 = time.perf_counter()
    with store.writer() as writer:
        for batch, start in enumerate(range(0, len(keys), BATCH), 1):
            end = min(start + BATCH, len(keys))
            # Rows of a C-contiguous array: put_many reads them in place.
            writer.put_many(COLLECTION, keys[start:end], corpus.vectors[start:end], field="dense",
                            texts=glosses[start:end], text_field="body")
            elapsed = time.perf_counter() - t0
            print(f"put batch {batch} of {batches}: {end:,} of {len(keys):,} glosses, "
                  f"{end / elapsed:,.0f} glosses/s, {elapsed:.1f} s", flush=True)
        t1 = time.perf_counter()
        generation = writer.commit()
    t2 = time.perf_counter()
    print(f"ingested {len(keys):,} glosses: puts {t1 - t0:.1f} s, commit {t2 - t1:.1f} s "
          f"(generation {generation})")


def searches(query: str, vector: wordnet_corpus.F32) -> list[tuple[str, str, Search]]:
    """(label, what its scores are, search) for each search of a query."""
    return [
        ("bm25", "BM25 order, scaled BM25 score",
         Search().text("body", query).fuse_weighted(1.0, 1.0).top_k(TOP)),
        ("vector", "vector order, scaled vector score",
         Search().vector("dense", vector).fuse_weighted(1.0, 1.0).top_k(TOP)),
        ("hybrid rrf", "fused score, reciprocal rank",
         Search().text("body", query).vector("dense", vector).fuse_rrf().top_k(TOP)),
        ("hybrid weighted", "fused score, 0.5 x each scaled score",
         Search().text("body", query).vector("dense", vector).fuse_weighted(0.5, 0.5).top_k(TOP)),
    ]


def show(store: zorbet.Store, corpus: wordnet_corpus.Corpus) -> None:
    reader = store.reader()
    t0 = time.perf_counter()
    vectors = corpus.embed_queries(QUERIES)
    print(f"\n{len(QUERIES)} queries embedded in {(time.perf_counter() - t0) * 1000:.1f} ms")
    for query, vector in zip(QUERIES, vectors):
        print(f'\nquery: "{query}"')
        for label, what, search in searches(query, vector):
            t0 = time.perf_counter()
            keys, scores = reader.search(COLLECTION, search)
            print(f"  {label} ({what}; {(time.perf_counter() - t0) * 1000:.1f} ms):")
            if not keys:
                print("    (no hits)")
            for rank, (key, score, stored) in enumerate(zip(keys, scores, reader.get_many(COLLECTION, keys)), 1):
                gloss = stored.text if stored is not None and stored.text is not None else ""
                if len(gloss) > 80:
                    gloss = gloss[:77] + "..."
                print(f"    {rank}. {key!s:<10} {float(score):8.4f}  {gloss}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--store", default="quickstart.zbs", help="the store file (default: %(default)s)")
    p.add_argument("--docs", type=int, default=0, help="take this many glosses (0: all 117,659; else at least 1000)")
    p.add_argument("--rebuild", action="store_true", help="delete the store file and ingest again")
    p.add_argument("--cache", default=None, help="the corpus cache (default: ZORBET_BENCH_CACHE or ~/.cache/zorbet-bench)")
    args = p.parse_args()

    t0 = time.perf_counter()
    try:
        corpus = wordnet_corpus.load("lsa384", args.docs, args.cache)
    except (wordnet_corpus.MissingDependency, ValueError) as e:
        print(f"quickstart: {e}", file=sys.stderr)
        return 1
    print(f"corpus: {len(corpus.records):,} glosses, {corpus.vectors.shape[1]}-dim vectors "
          f"({time.perf_counter() - t0:.1f} s)")

    if args.rebuild and os.path.exists(args.store):
        os.remove(args.store)
    t0 = time.perf_counter()
    store = zorbet.Store.open(args.store)
    # Declaring again on a reopen checks the field list against the schema
    # the store keeps.
    store.collection(COLLECTION, FIELDS)
    held = len(store.reader().keys(COLLECTION))
    print(f"store: {args.store}, zorbet {zorbet.__version__}, opened in {time.perf_counter() - t0:.2f} s")
    if held == 0:
        ingest(store, corpus)
    elif held == len(corpus.records):
        print(f"reopened: {held:,} glosses already stored; searching without ingesting")
    else:
        print(f"quickstart: {args.store} holds {held:,} glosses, not {len(corpus.records):,}; "
              "run again with --rebuild", file=sys.stderr)
        return 1

    t0 = time.perf_counter()
    show(store, corpus)
    print(f"\n{len(QUERIES) * 4} searches, with the reads of their hits, in {time.perf_counter() - t0:.2f} s")
    print("stats:")
    for name, value in store.stats().items():
        print(f"  {name}: {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
