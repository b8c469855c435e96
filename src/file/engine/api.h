// The engine's front door: everything the database layer calls on a store
// file's engine, and the only header of src/file that src/db includes
// (scripts/check-includes.sh refuses any other). The searches over the
// engine's committed state (vector_search, query_text) sit above the engine
// in src/retrieval and are included from there.
//
// The database layer reaches an engine through its SharedEngine and takes the
// engine lock only through SharedEngine::read() (a guard giving a const
// FileEngine&) and SharedEngine::write() (a guard giving a FileEngine&), each
// refused, before the lock, in a child made by fork() (owner_process.h); it
// reads no FileEngine field, only the calls below. So each call's lock shows
// in its signature: a call taking `const FileEngine&` needs the lock shared,
// one taking `FileEngine&` exclusively. The few that need no engine lock are
// listed first.
//
// No engine lock (they take what they need themselves):
//   open_store_file, create_store_file, file_identity,
//   OpenRegistry::{global, lookup, register_engine}    (lifecycle.h, open_registry.h)
//   commit_with_group_sync(SharedEngine&)               (commit.h; the caller
//       holds neither the commit mutex nor the engine lock)
//   SharedEngine::{read, write, check_owner, attachment, identity, registry,
//                  group_commit}
//   WriterSlotHold::acquire (takes the fd mutex)        (writer_slot_hold.h)
//   sync_parent_dir                                     (file/store/durability.h)
//   mark_replaced_by_compaction,
//   check_not_replaced_by_compaction                    (engine_currency.h)
//   set_payload_cache_budget                            (frame_ops.h)
//   ReadVectorResult, VectorId                          (api_types.h)
//   ShortenedVectorTally                                (shortened_vectors.h)
//
// Engine lock exclusive (`FileEngine&`):
//   registration      create_collection, create_collection_at, register_analyzer,
//                     register_field_schema, register_retrieval_profile,
//                     register_text_space, register_codec,
//                     register_embedding_space                  (registration.h)
//   calibration       calibrate_qam_codec, calibrate_upq_codec  (codec_calibration.h)
//   frames            put_frame, flush_pending_payloads, delete_frame,
//                     withdraw_staged_frame                     (frame_ops.h)
//   vectors           put_vector, put_vector_record, delete_vector,
//                     discard_staged_vectors,
//                     take_shortened_vectors                    (vector_ops.h)
//   text              index_frame_text                          (text_staging.h)
//   commit            commit_and_refresh (an engine nothing else shares) (commit.h)
//   durability        set_durability                            (catalog_views.h)
//
// Engine lock shared (`const FileEngine&`):
//   guard             check_mutable                             (mutator_guard.h),
//                     check_engine_current                      (engine_currency.h)
//   metadata walk     for_each_frame_metadata                   (frame_ops.h)
//   frame reads       frame_payload, frame_full, frame_state, read_metadata_ref,
//                     frame_created_at, frames_in_time_range    (frame_ops.h)
//   vector reads      read_vector                               (vector_ops.h),
//                     ensure_vector_index_loaded                (vector_search_slot.h)
//   codecs            codec_params, check_embedding_contract    (registration.h)
//   catalog views     live_collection, collection_rows, text_space_rows,
//                     embedding_space_rows, codec_rows, analyzer_rows,
//                     field_schema_rows, retrieval_profile_rows, text_space_row,
//                     embedding_space_row, newest_text_space,
//                     newest_embedding_space, for_each_frame, for_each_vector,
//                     count_frames, active_frames, count_vectors, committed_members,
//                     next_frame_id, contract_max_dim, store_path,
//                     durability                                (catalog_views.h)
//
// Under clang's lock analysis (-Wthread-safety) each call states its lock as
// REQUIRES(engine.engine_lock) or REQUIRES_SHARED(engine.engine_lock); code
// holding a guard tells the analysis once, through the engine it got:
//   ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
//   const FileEngine& engine = *guard;
//   engine.engine_lock.assert_held_shared();
//
// The lazily built state the shared calls fill (the segment registry, the
// vector search state, the verified-segment set) sits behind locks of its
// own, so any number of them run at once.
#pragma once

#include "file/engine/api_types.h"
#include "file/engine/catalog_views.h"
#include "file/engine/codec_calibration.h"
#include "file/engine/commit.h"
#include "file/engine/engine_currency.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/mutator_guard.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/shortened_vectors.h"
#include "file/engine/text_staging.h"
#include "file/engine/vector_ops.h"
#include "file/engine/vector_search_slot.h"
