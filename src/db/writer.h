// The single writer's operations (declared on OwnedWriter, owned_writer.h):
// put, put_auto and delete_key stage records in the file's engine and keep
// the Store's key index and the file's key map (file_key_map.h) in step;
// commit calibrates the spaces that wait for their first vectors, stages
// those vectors and makes everything staged durable.
//
// put (collection, key, record), in order; every refusal of 1 to 4 is
// Format unless stated, and stages nothing:
//   1. under the schema mutex, the record against the collection's shape:
//        "put: unknown collection '{}'"
//        "put: collection '{}' has no shape in this process; call
//         store.collection(name, shape) first"
//        each entry in order: "put: field '{}' is not in collection '{}'",
//        "put: field '{}' kind does not match the shape", and for a vector
//        "put: field '{}' expects dim {}, got {}" then "put: field '{}' in
//        collection '{}' has non-finite values (NaN/Inf)"
//        "put: text space '{}' not registered" (a text entry only)
//        each vector entry: "put: vector space '{}' not registered"
//   2. under the key-index mutex, the key's entry and the parent's frame:
//        "put: parent key not found in collection '{}'"
//   3. Unsupported "put: cannot update a key whose vectors are not yet
//      committed; commit() first", unless a commit of the file (through any
//      Store) has written the entry's frame since
//   3a. a record with vectors of planned spaces takes the file's gate
//      (file_key_map.h) and holds it to the end (try_put: false with
//      nothing staged when another holds it); the spaces another Store's
//      commit calibrated since are adopted (vector_space_calibration.h), and
//      1 runs again; Format "put: vector space '{}' is registered in this
//      file with another dim or metric", then the map's check_declared
//      (Format "put: vector space '{}' is declared with another dim or
//      metric by another Store of this file"): no commit could place such a
//      vector, so the record is refused before anything is staged.
//   3b. the copies of the record's vectors of planned spaces, and room for
//      them among the file's waiting vectors (prepare_waiting), before
//      anything is staged.
//   4. under the engine write lock, the file's key map must name the frame
//      the Store's entry names (or none when the Store has no entry, and
//      then no other Store may have removed the key since this Store's
//      view): Busy "put: key was changed through another handle of this
//      file; reopen the store".
//   5. still under the write lock: put_frame (payload: the first text
//      entry; metadata: the encoded key; role Child exactly with a parent),
//      index_frame_text, put_vector for each vector of a calibrated space
//      (handed over uncopied); the copies of 3b added to the file's waiting
//      vectors (moves alone); the file's key map set to the new frame, from
//      which on those count; the old entry's frame tombstoned (the engine
//      takes every vector of it along; its waiting vectors are dropped by
//      the commit that takes them); the key index entry updated. All before
//      the lock is released, so no reader finds the old frame tombstoned
//      and the key still on it.
// An engine refusal in 5 ("file opened read-only", created_at out of range,
// put_frame's failed early flush, index_frame_text's, a failed drain of
// put_vector, delete_vector's and delete_frame's) is returned unchanged,
// after the new frame and its staged vectors are withdrawn
// (discard_staged_vectors, delete_frame), so no later commit makes a second
// live record of the key or a record without its vectors; the key index and
// the map keep the old frame (the new frame's waiting vectors, added
// already, are dropped as a replaced record's). A frame that put_frame
// staged before its early flush failed is found through the next frame id
// read before the call. When the withdrawal is refused too (a latched sync
// failure refuses every change and every commit), the first error is
// returned. Old vectors already tombstoned when a later tombstone is refused
// stay tombstoned. An exception (std::bad_alloc) in 3b stages nothing; in the
// map's update it withdraws the frame as a refusal does and goes on; after
// the map's update only the key index entry can be missing (the record is
// staged whole and the next commit writes it).
//
// delete_key: "delete: unknown collection '{}'" (no shape needed); a key
// without an entry is false with nothing staged, or the map's Busy when
// another Store wrote it since this Store's view; Unsupported "delete:
// cannot remove a key whose vectors are not yet committed; commit() first"
// (as put's 3); the map's Busy ("delete: ..."); then under the write lock
// the frame tombstoned with its vectors and the entry removed from the
// index and the map (the file's waiting vectors of the frame are dropped by
// the commit that takes them).
//
// put_auto: a version 4 UUID from the system's entropy source (its Io error
// returned as it is), then put under its lowercase hyphenated Str key.
//
// commit:
//   1. the file's gate (file_key_map.h), held to the end of 6, so no put
//      adds a waiting vector whose frame 6 would write without it; Busy
//      "store file was replaced by compaction; open it again" when a
//      compaction through another Store of the file replaced it (what was
//      staged here since is not the file's to write); then every vector
//      waiting in the file, whichever Store's writer put it, is taken out;
//      nothing waiting: straight to 6. Before anything is staged, room in
//      each key's entry (of whichever Store put its vectors) for the ids
//      of its waiting vectors, and the list of those Stores' catalogs, so
//      that 5 allocates nothing; an exception there gives every vector
//      back.
//   2. the distinct spaces of the waiting vectors, in order of first
//      appearance, each as the Store that put its first waiting vector
//      declared it (a put refuses a vector of a space declared otherwise).
//   3. each space: the newest live "zorbet-db" embedding space of the name
//      is adopted when dim and metric agree (a failed commit, or another
//      Store, may have registered it), else Format "commit: vector space
//      '{}' is registered with another dim or metric"; without one, the
//      calibration step (vector_space_calibration.h: the fit holding no
//      engine lock) fits a codec to a copy of the first `sample` waiting
//      vectors of the space, or takes the prebuilt parameters, and
//      registers codec and space.
//   4. the waiting vectors staged with put_vector in chunks of 4096, the
//      engine write lock released between chunks so readers are not held up
//      for the whole batch (puts of records without waiting vectors may run
//      between chunks: their records are whole). A vector whose key no
//      longer has its frame in the file's map (replaced, deleted or
//      forgotten since) is dropped.
//   5. the spaces registered or adopted become Registered in the catalog,
//      and in the catalogs of the Stores whose vectors it took where planned
//      alike; each vector's id joins its key's entry in its own Store's
//      index. 5 runs for whatever succeeded even when 2 to 4 failed, by an
//      error, which is then returned, or by an exception (std::bad_alloc),
//      which then goes on: the vectors not staged go back to the file, ahead
//      of any put since, and a retry neither registers a space twice nor
//      stages a vector twice. They go back on every way out of the commit
//      (a guard inside the gate's scope), so no frame the engine keeps
//      staged loses its waiting vectors.
//   6. one call to commit_with_group_sync (it takes the file's commit mutex
//      itself); its error is returned unchanged, the key index untouched.
//   7. the keys put since the last successful commit are marked committed,
//      and so are the keys of other Stores whose vectors it wrote.
// Locks: the gate first, then one at a time the schema mutex, the engine
// lock, the key-index mutex, the map's mutex; the key-index mutex (of this
// Store or another's) and the map's mutex are also taken under the engine
// write lock (the lock order allows it). Two key-index mutexes are never
// held at once.
//
// put and commit log one warning a space of the vectors their encoding
// stored more than a tenth shorter than they were put
// (shortened_vector_warning.h), whether they succeed or fail: a put encodes
// when it fills a chunk of 4096 staged vectors, a commit the rest of the
// file's staged vectors (what a failed put of this or another Store left
// counted is the commit's to report). A put inside an OwnedWriter::PutBatch
// leaves it to the batch's end. A commit that fails after its batch writer
// ran has no report to take the count from and does not warn.
//
// close (owned_writer.h) releases the writer slot alone: the writer's
// waiting vectors are with the file already.
#pragma once

#include <cstddef>

namespace zorbet::db {

// How many waiting vectors one hold of the engine write lock stages.
inline constexpr size_t kCommitStagingChunk = 4096;

}  // namespace zorbet::db
