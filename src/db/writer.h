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
//   4. under the engine write lock, the file's key map must name the frame
//      the Store's entry names (or none when the Store has no entry, and
//      then no other Store may have removed the key since this Store's
//      view): Busy "put: key was changed through another handle of this
//      file; reopen the store".
//   5. still under the write lock: put_frame (payload: the first text
//      entry; metadata: the encoded key; role Child exactly with a parent),
//      index_frame_text, put_vector for each vector of a calibrated space
//      (handed over uncopied), then the old entry's frame tombstoned (the
//      engine takes every vector of it along); the key index entry and the file's key
//      map updated before the lock is released, so no reader finds the old
//      frame tombstoned and the key still on it.
//   6. the writer's staged vectors of the old frame dropped, and copies of
//      the record's vectors of planned spaces appended.
// An engine refusal in 5 ("file opened read-only", created_at out of range,
// put_frame's failed early flush, index_frame_text's, a failed drain of
// put_vector, delete_vector's and delete_frame's) is returned unchanged,
// after the new frame and its staged vectors are withdrawn
// (discard_staged_vectors, delete_frame), so no later commit makes a second
// live record of the key or a record without its vectors; the key index and
// the map keep the old frame. A frame that put_frame staged before its early
// flush failed is found through the next frame id read before the call. When
// the withdrawal is refused too (a latched sync failure refuses every change
// and every commit), the first error is returned. Old vectors already
// tombstoned when a later tombstone is refused stay tombstoned.
//
// delete_key: "delete: unknown collection '{}'" (no shape needed); a key
// without an entry is false with nothing staged, or the map's Busy when
// another Store wrote it since this Store's view; Unsupported "delete:
// cannot remove a key whose vectors are not yet committed; commit() first"
// (as put's 3); the map's Busy ("delete: ..."); then under the write lock
// the frame tombstoned with its vectors and the entry removed from the
// index and the map; the writer's staged vectors of the frame dropped.
//
// put_auto: a version 4 UUID from the system's entropy source (its Io error
// returned as it is), then put under its lowercase hyphenated Str key.
//
// commit:
//   1. the vectors closed writers handed to the file (file_key_map.h) are
//      taken over, ahead of this writer's own (they were staged first);
//      nothing waiting: straight to 7.
//   2. the distinct spaces of the waiting vectors, in order of first
//      appearance, each copied from the catalog under the schema mutex, or,
//      for a space only a closed writer of another Store declared, from the
//      entry that writer handed over (Format "commit: staged vectors for
//      unknown space '{}'" when this writer put one of them).
//   3. each planned space: the newest live "zorbet-db" embedding space of
//      the name is adopted when dim and metric agree (a failed commit, or
//      another Store, may have registered it), else Format "commit: vector
//      space '{}' is registered with another dim or metric"; without one,
//      the calibration step (vector_space_calibration.h: the fit holding no
//      engine lock) fits a codec to a copy of the first `sample` waiting
//      vectors of the space (the handed-over ones first), or takes the
//      prebuilt parameters, and registers codec and space.
//   4. the waiting vectors staged with put_vector in chunks of 4096, the
//      engine write lock released between chunks so readers and other
//      writers are not held up for the whole batch. A vector whose key no
//      longer has its frame in the file's map (replaced, deleted or
//      forgotten since) is dropped; a handed-over one whose Store declared
//      its space with another dim or metric than the commit's, or whose
//      space no catalog knows any more, has its record withdrawn whole (discard_staged_vectors, delete_frame, the key
//      out of the file's map and its Store's index): no commit could place
//      the vector, and the record must not be written without it.
//   5. the spaces registered or adopted become Registered in the catalog,
//      and in the catalogs of the Stores whose vectors were handed over
//      where planned alike; each vector's id joins its key's entry in its
//      own Store's index; a vector leaves the writer once put_vector has
//      taken it or it was dropped. 5 runs for whatever succeeded even when
//      3 or 4 failed, whose error is then returned: a retry neither
//      registers a space twice nor stages a vector twice, and the
//      handed-over vectors not yet staged stay with this writer (to the
//      file again when it closes).
//   6. one call to commit_with_group_sync (it takes the file's commit mutex
//      itself); its error is returned unchanged, the key index untouched.
//   7. the keys put since the last successful commit are marked committed,
//      and so are the keys of other Stores whose vectors it wrote.
// Locks are taken one at a time: the file map's mutex (step 1), the schema
// mutex, the engine lock, the key-index mutex; the key-index mutex (of this
// Store or another's) and the map's mutex are also taken under the engine
// write lock (the lock order allows it). Two key-index mutexes are never
// held at once.
//
// close (owned_writer.h): the schema mutex (the entries of the waiting
// vectors' spaces copied), then the file map's mutex (the hand-over), then
// the writer slot released.
#pragma once

#include <cstddef>

namespace zorbet::db {

// How many waiting vectors one hold of the engine write lock stages.
inline constexpr size_t kCommitStagingChunk = 4096;

}  // namespace zorbet::db
