// A store whose frames are legacy records pointing at keys stored by an
// earlier commit, as files written before the key index existed hold them.
// The db tests (key index, stats, compaction) read such files back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"
#include "testkit/test_commit.h"
#include "testkit/text_payload.h"

namespace zorbet::test {

// Appends two commits to the store at `path`: `first` (its collections and
// whatever else the caller set) with one text-like payload and one key per
// entry of `keys` (payload i is text_like_payload(i + 1, 20)); then a commit
// of legacy frames, frame i + 1 in collection `collection_of(i)` pointing at
// payload i and key i. The frame at index `tombstone` is a deleted tombstone.
// Returns the payloads.
inline Result<std::vector<Bytes>> write_legacy_keyed_store(const std::string& path, CommitPlan first,
                                                           const std::vector<Bytes>& keys,
                                                           const std::function<uint32_t(uint64_t)>& collection_of,
                                                           uint64_t tombstone) {
  std::vector<Bytes> payloads;
  for (uint64_t i = 0; i < keys.size(); ++i) {
    payloads.push_back(text_like_payload(i + 1, 20));
    first.payloads.insert(first.payloads.end(), payloads[i].begin(), payloads[i].end());
    first.metadata.insert(first.metadata.end(), keys[i].begin(), keys[i].end());
  }
  first.payload_count = static_cast<uint32_t>(keys.size());
  auto appended = append_test_commit(path, first);
  if (!appended.ok()) return appended.error();
  CommitPlan frames;
  frames.legacy_frames = true;
  uint64_t key_offset = 0;
  uint64_t payload_offset = 0;
  for (uint64_t i = 0; i < keys.size(); ++i) {
    FrameDesc f = test_frame(i + 1, collection_of(i));
    f.payload_ref = PayloadRef{appended->payload_segment->segment_id, payload_offset, payloads[i].size()};
    payload_offset += payloads[i].size();
    f.metadata_ref = MetadataRef{appended->metadata_segment->segment_id, key_offset, keys[i].size(), blake3(keys[i])};
    key_offset += keys[i].size();
    if (i == tombstone) {
      f.status = FrameStatus::Deleted;
      f.role = FrameRole::Tombstone;
    }
    frames.frames.push_back(f);
  }
  auto second = append_test_commit(path, frames);
  if (!second.ok()) return second.error();
  return payloads;
}

}  // namespace zorbet::test
