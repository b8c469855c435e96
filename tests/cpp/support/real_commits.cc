/*
 * Runs the commit script against a real store file and reads stores back into models to compare.
 * `build` creates the store, then for each commit copies the last model, opens the file afresh
 * through `stage_script_commit`, lets `stage` change the engine and the model together, and
 * records the model once `commit_durably` reports generation c + 1. `stage` must run under the
 * write lock that `stage_script_commit` takes before it. `open_and_check` later opens any image,
 * rebuilds its model with `model_of`, and compares it with the model recorded for the generation
 * it opened at.
 */
#include "support/real_commits.h"

#include <mutex>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "testkit/text_payload.h"

namespace zorbet::test {

namespace {

// Frames put by each script commit.
constexpr uint64_t kFramesPerCommit = 4;

std::string collection_name(uint64_t c) { return "c" + std::to_string(c); }

// Sixteen bytes that depend on the commit and the frame, each wrapped to a byte: c = 1, j = 0
// gives 31, 32, ..., 46.
Bytes metadata_for(uint64_t c, uint64_t j) {
  Bytes out(16);
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(c * 31 + j * 7 + i);
  return out;
}

// The live collection the script puts into: the newest one.
Result<uint32_t> newest_collection(const FileEngine& e) {
  // Walks the table from its last row back and returns the first live one, so a dropped collection
  // is passed over.
  const auto& rows = e.catalog.tables.collections.rows();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->is_live()) return it->id;
  }
  return Error::other("the script has no collection yet");
}

}  // namespace

// Frame rows are gathered first and their payloads and metadata read in a second pass; deleted
// frames stay in the model, with `deleted` set, and their contents are still read, so a failing
// read of any frame fails the whole model.
Result<GenerationModel> model_of(FileEngine& e) {
  GenerationModel m;
  for (const CollectionDesc& c : e.catalog.tables.collections.rows()) {
    if (c.is_live()) m.collections.insert(c.name);
  }
  std::vector<std::pair<uint64_t, FrameModel>> frames;
  for (const FrameRow& row : e.catalog.tables.frames.rows()) {
    FrameModel f;
    f.collection = row.collection_id;
    f.deleted = row.status == FrameStatus::Deleted;
    frames.emplace_back(row.frame_id, std::move(f));
  }
  for (auto& [id, f] : frames) {
    ZORBET_ASSIGN_OR_RETURN(f.payload, frame_payload(e, id));
    ZORBET_ASSIGN_OR_RETURN(f.metadata, read_metadata_ref(e, id));
    m.frames.emplace(id, std::move(f));
  }
  return m;
}

Status RealCommitStore::stage(FileEngine& e, uint64_t c, GenerationModel& into) {
  // A collection is made on commits 1, 3, 6, 9, ..., so commit 1 always has one for
  // `newest_collection` to find.
  if (c == 1 || c % 3 == 0) {
    ZORBET_TRY(create_collection(e, collection_name(c)));
    into.collections.insert(collection_name(c));
  }
  if (c == 2) {
    ZORBET_TRY(register_codec(e, TestCodecParams(CodecFamily::QamLloydMax, 8, {1, 2, 3})));
  }
  // The first frame of the commit before (the script's frames of a commit
  // have consecutive ids: the first active one among the newest four).
  std::optional<uint64_t> to_delete;
  // Runs before this commit's puts, so the newest four ids in the model are the previous commit's;
  // walking down from the highest id, the last active one met is the lowest, e.g. ids 5..8 all
  // active give 5.
  if (c >= 2) {
    uint64_t seen = 0;
    for (auto it = into.frames.rbegin(); it != into.frames.rend() && seen < kFramesPerCommit; ++it, ++seen) {
      if (!it->second.deleted) to_delete = it->first;
    }
  }
  ZORBET_ASSIGN_OR_RETURN(uint32_t collection, newest_collection(e));
  for (uint64_t j = 0; j < kFramesPerCommit; ++j) {
    FrameModel f;
    f.collection = collection;
    // Payloads of 200, 500 and 800 bytes for j = 0..2 and an empty one for j = 3; metadata only on
    // j = 0 and 2.
    f.payload = j == 3 ? Bytes{} : text_like_payload(c * 100 + j, 200 + 300 * j);
    if (j % 2 == 0) f.metadata = metadata_for(c, j);
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = f.payload;
    if (f.metadata) spec.metadata = ByteSpan(*f.metadata);
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, put_frame(e, spec));
    // The model is keyed by the id the engine gives back, not by a predicted one.
    into.frames[id] = std::move(f);
    // On even commits the first two payloads reach the file before the commit does, which
    // power-cut tests can catch half done.
    if (j == 1 && c % 2 == 0) ZORBET_TRY(flush_pending_payloads(e));
  }
  if (to_delete) {
    ZORBET_TRY(delete_frame(e, *to_delete));
    into.frames[*to_delete].deleted = true;
  }
  return ok_status();
}

// The lock is taken before durability is set and the script staged, and stays held inside the
// returned object until it is dropped.
Result<std::unique_ptr<StagedCommit>> stage_script_commit(const std::string& path, uint64_t c, Durability durability,
                                                          GenerationModel& into) {
  auto staged = std::make_unique<StagedCommit>();
  ZORBET_ASSIGN_OR_RETURN(staged->shared, open_store_file(path, staged->registry));
  staged->lock = std::unique_lock(staged->shared->engine_lock());
  staged->e().io.durability = durability;
  ZORBET_TRY(RealCommitStore::stage(staged->e(), c, into));
  return staged;
}

Result<uint64_t> run_script_commit(const std::string& path, uint64_t c, Durability durability, GenerationModel& into) {
  // `staged` is dropped when this returns, after the commit, which releases the lock and the
  // engine.
  ZORBET_ASSIGN_OR_RETURN(auto staged, stage_script_commit(path, c, durability, into));
  return commit_durably(staged->e());
}

void RealCommitStore::build(const std::string& path, uint64_t commits, Durability durability) {
  path_ = path;
  models_.clear();
  CreateOptions options;
  options.durability = durability;
  {
    auto made = create_store_file(path, options);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
  }
  // The empty model is generation 1, at index 0; commit c pushes the model at index c, which is
  // generation c + 1.
  models_.push_back(GenerationModel{});
  for (uint64_t c = 1; c <= commits; ++c) {
    GenerationModel next = models_.back();
    auto generation = run_script_commit(path, c, durability, next);
    ASSERT_TRUE(generation.ok()) << "commit " << c << ": " << generation.error().to_string();
    ASSERT_EQ(*generation, c + 1);
    models_.push_back(std::move(next));
  }
}

// `generation` stays 0 and `error` holds the open's error when the open fails; otherwise
// `mismatch` tells whether the content matched.
OpenedCheck open_and_check(const RealCommitStore& store, const std::string& path) {
  OpenedCheck out;
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) {
    out.error = opened.error();
    return out;
  }
  std::unique_lock lock((*opened)->engine_lock());
  FileEngine& e = (*opened)->engine();
  out.generation = e.generation();
  // Checked before `model` is called, since `model` indexes `generation - 1` with `at`, which
  // throws for 0 or past `newest`.
  if (out.generation < 1 || out.generation > store.newest()) {
    out.mismatch = "generation " + std::to_string(out.generation) + " was never committed";
    return out;
  }
  auto m = model_of(e);
  if (!m.ok()) {
    out.mismatch = "generation " + std::to_string(out.generation) + " does not read back: " + m.error().to_string();
  } else if (!(*m == store.model(out.generation))) {
    out.mismatch = "generation " + std::to_string(out.generation) + " holds other frames or collections than it had";
  }
  return out;
}

Result<uint64_t> commit_durably(FileEngine& e) {
  ZORBET_ASSIGN_OR_RETURN(CommitResult done, commit_and_refresh(e));
  return done.generation;
}

}  // namespace zorbet::test
