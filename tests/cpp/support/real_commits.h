// Stores built by the engine's own commits, with a model of what each
// generation must hold, for crash, power-loss and damage tests.
//
// Model. Generation 1 is the new store. Commit c (c = 1, 2, ...) makes
// generation c + 1 from a fixed script: it puts frames of different payload
// sizes, half with 16-byte metadata, half without (one with an empty
// payload), flushes the payloads early in the middle of every other commit,
// deletes the first frame of the commit before, creates a collection on the
// first commit and every third, and registers a codec on the second (whose
// parameters segment is written at once). The model of a generation is every
// frame's id, collection, status, payload and metadata, and the live
// collections by name. A store opened at generation g must match model g
// exactly: that is "whole", and no mix of two generations can.
//
// The codec's decoders are the test codec's (test_codec.h): a test that opens
// such a store keeps a TestCodecDecoders alive (RealCommitStore holds one).
//
// Not thread-safe; one store per object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"
#include "file/store/durability.h"
#include "support/test_codec.h"

namespace zorbet::test {

struct FrameModel {
  uint32_t collection = 0;
  bool deleted = false;
  Bytes payload;
  std::optional<Bytes> metadata;
  bool operator==(const FrameModel&) const = default;
};

struct GenerationModel {
  std::map<uint64_t, FrameModel> frames;  // by frame id
  std::set<std::string> collections;      // live, by name
  bool operator==(const GenerationModel&) const = default;
};

// The model of what `e` holds now (its catalog, with every payload and
// metadata read back), or the first read's error.
Result<GenerationModel> model_of(FileEngine& e);

// The engine's commit made durable (commit, sync, refresh); the generation
// it reached.
Result<uint64_t> commit_durably(FileEngine& e);

// An engine opened through a private registry and write-locked, with a
// script commit staged on it. Dropping it unlocks and closes the engine.
struct StagedCommit {
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> shared;
  std::unique_lock<ReadMostlyMutex> lock;
  FileEngine& e() { return shared->engine(); }
};

// Opens the store at `path`, sets `durability` and stages script commit `c`
// on the model `into`.
Result<std::unique_ptr<StagedCommit>> stage_script_commit(const std::string& path, uint64_t c, Durability durability,
                                                          GenerationModel& into);

// Opens the store at `path` through a private registry, stages script
// commit `c` in `durability` mode on the model `into` and commits durably;
// the engine is closed on return. The result is the first error (staging's
// or the commit's) or the generation reached.
Result<uint64_t> run_script_commit(const std::string& path, uint64_t c, Durability durability, GenerationModel& into);

class RealCommitStore {
 public:
  // Creates the store at `path` and makes `commits` commits of the script in
  // `durability` mode, each through a fresh open (a private registry).
  // Fails the test on any error.
  void build(const std::string& path, uint64_t commits, Durability durability);

  // Stages script commit `c` on `e`; `into` starts as the model before it and
  // receives what the commit will hold. Early flushes and the codec's
  // registration write to the file here.
  static Status stage(FileEngine& e, uint64_t c, GenerationModel& into);

  const std::string& path() const { return path_; }
  uint64_t newest() const { return models_.size(); }
  const GenerationModel& model(uint64_t generation) const { return models_.at(generation - 1); }
  // Appends the model of the next generation (after a commit made outside).
  void add_model(GenerationModel m) { models_.push_back(std::move(m)); }

 private:
  TestCodecDecoders decoders_;
  std::string path_;
  std::vector<GenerationModel> models_;  // index g - 1
};

// What one open of a store image showed: the generation (0 when the open
// failed, with the error) and whether its content matched its model.
struct OpenedCheck {
  uint64_t generation = 0;
  Error error = Error::other("not opened");
  std::string mismatch;  // empty: the generation matched its model
};

// Opens the store at `path` through a private registry and compares what
// the opened generation holds with `store.model(generation)`.
OpenedCheck open_and_check(const RealCommitStore& store, const std::string& path);

}  // namespace zorbet::test
