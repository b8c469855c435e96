// store_tool: drives the engine from outside, for scripts and for tests that
// need real processes.
//
//   store_tool open PATH
//     One JSON line: {"generation": G, "footer_offset": F, "collections": C,
//     "frames_active": A, "frames_deleted": D}; on failure
//     {"error": {"kind": "Integrity", "message": "..."}} and exit status 1.
//   store_tool write PATH --commits N --frames M --seed S   (M >= 1)
//                    [--durability buffered|syncall|fullsync]
//     Creates the store when missing, then N times: puts M frames (1 KiB
//     text-like payloads, 16-byte metadata naming the writer's seed and the
//     record's index) into collection "store_tool", deletes one of its own
//     frames of the commit before, and commits. When another writer changed
//     the file first (Busy), it reopens the store and stages the same commit
//     again (noting "busy: ...; reopening" on stderr). After each
//     acknowledged commit it prints "committed GEN FRAMES_ACTIVE" and
//     flushes.
//   store_tool records PATH
//     One line "SEED INDEX" per active frame written by `write`, after
//     checking its payload against what `write` puts for that record; a frame
//     of anything else prints "other FRAME_ID". A mismatch is an error.
//
// Record i of a writer with seed S belongs to commit i / M; commit c >= 1
// also deletes record (c - 1) * M. So a writer that got K acknowledgements
// has exactly the records below K * M, less those deleted, in the store.
//
// Exit status: 0 done, 1 an engine error (printed as the JSON error object,
// to stdout for open and records, to stderr for write), 2 bad arguments.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "testkit/text_payload.h"
#include "tool_io.h"

namespace zorbet {
namespace {

constexpr size_t kPayloadBytes = 1024;
constexpr std::string_view kCollection = "store_tool";
// Busy refusals of one commit before the tool gives up.
constexpr int kMaxAttempts = 10000;

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string error_json(const Error& e) {
  return std::string("{\"error\": {\"kind\": ") + json_string(error_kind_name(e.kind())) +
         ", \"message\": " + json_string(e.message()) + "}}";
}

int fail(const Error& e, FILE* to) {
  std::fprintf(to, "%s\n", error_json(e).c_str());
  std::fflush(to);
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: store_tool open PATH\n"
               "       store_tool write PATH --commits N --frames M --seed S "
               "[--durability buffered|syncall|fullsync]\n"
               "       store_tool records PATH\n");
  return 2;
}

uint64_t active_frames(const FileEngine& e) {
  uint64_t n = 0;
  for (const FrameStub& s : e.catalog.tables.frames.stubs()) n += s.status == FrameStatus::Active ? 1 : 0;
  return n;
}

// The bytes `write` puts for record `index` of writer `seed`.
Bytes record_payload(uint64_t seed, uint64_t index) {
  return test::text_like_payload((seed << 32) ^ index ^ 0x5A5A5A5A00000000ULL, kPayloadBytes);
}

Bytes record_metadata(uint64_t seed, uint64_t index) {
  Bytes out(16);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(seed >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(index >> (8 * i));
  }
  return out;
}

uint64_t u64_at(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

int cmd_open(const std::string& path) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) return fail(opened.error(), stdout);
  const SharedEngine& shared = **opened;
  std::shared_lock lock(shared.engine_lock());
  const FileEngine& e = shared.engine();
  const auto snapshot = e.snapshot.load();
  std::printf(
      "{\"generation\": %llu, \"footer_offset\": %llu, \"collections\": %llu, \"frames_active\": %llu, "
      "\"frames_deleted\": %llu}\n",
      static_cast<unsigned long long>(e.generation()),
      static_cast<unsigned long long>(snapshot ? snapshot->footer_offset : 0),
      static_cast<unsigned long long>(e.catalog.tables.collections.size()),
      static_cast<unsigned long long>(active_frames(e)),
      static_cast<unsigned long long>(e.catalog.deleted_frame_count));
  return 0;
}

int cmd_records(const std::string& path) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  if (!opened.ok()) return fail(opened.error(), stdout);
  SharedEngine& shared = **opened;
  std::shared_lock lock(shared.engine_lock());
  FileEngine& e = shared.engine();
  std::vector<uint64_t> ids;
  for (const FrameStub& s : e.catalog.tables.frames.stubs()) {
    if (s.status == FrameStatus::Active) ids.push_back(s.frame_id);
  }
  for (uint64_t id : ids) {
    auto metadata = read_metadata_ref(e, id);
    if (!metadata.ok()) return fail(metadata.error(), stdout);
    if (!*metadata || (*metadata)->size() != 16) {
      std::printf("other %llu\n", static_cast<unsigned long long>(id));
      continue;
    }
    const uint64_t seed = u64_at(**metadata, 0);
    const uint64_t index = u64_at(**metadata, 8);
    auto payload = frame_payload(e, id);
    if (!payload.ok()) return fail(payload.error(), stdout);
    if (*payload != record_payload(seed, index)) {
      return fail(Error::integrity("frame " + std::to_string(id) + " holds the wrong payload for record " +
                                   std::to_string(seed) + " " + std::to_string(index)),
                  stdout);
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(seed), static_cast<unsigned long long>(index));
  }
  return 0;
}

struct WriteArgs {
  std::string path;
  uint64_t commits = 1;
  uint64_t frames = 1;
  uint64_t seed = 1;
  Durability durability = Durability::Buffered;
};

// Opens the store, creating it first when the path is free. Another writer
// may create it between the check and the create: its file is then opened.
Result<std::shared_ptr<SharedEngine>> open_or_create(const WriteArgs& args) {
  std::error_code ec;
  if (!std::filesystem::exists(args.path, ec) && !ec) {
    CreateOptions options;
    options.durability = args.durability;
    auto made = create_store_file(args.path, options);
    if (!made.ok() && !(made.error().kind() == ErrorKind::Io && made.error().io_errno() == EEXIST)) {
      return made.error();
    }
  }
  ZORBET_ASSIGN_OR_RETURN(auto shared, open_store_file(args.path));
  std::unique_lock lock(shared->engine_lock());
  shared->engine().io.durability = args.durability;
  return shared;
}

// The collection the tool writes into, created (staged) when missing.
Result<uint32_t> tool_collection(FileEngine& e) {
  for (const CollectionDesc& c : e.catalog.tables.collections.rows()) {
    if (c.name == kCollection && c.is_live()) return c.id;
  }
  return create_collection(e, kCollection);
}

// The engine's commit, made durable, with the new generation.
Result<uint64_t> commit_store(FileEngine& e);

// Stages commit `c`: its M records and the delete of the first record of
// the commit before (`previous_first`, that record's frame id). Returns the
// frame id of its own first record.
Result<uint64_t> stage_commit(FileEngine& e, const WriteArgs& args, uint64_t c,
                              std::optional<uint64_t> previous_first) {
  ZORBET_ASSIGN_OR_RETURN(uint32_t collection, tool_collection(e));
  uint64_t first = 0;
  for (uint64_t j = 0; j < args.frames; ++j) {
    const uint64_t index = c * args.frames + j;
    const Bytes payload = record_payload(args.seed, index);
    const Bytes metadata = record_metadata(args.seed, index);
    FrameSpec spec;
    spec.collection_id = collection;
    spec.payload = payload;
    spec.metadata = ByteSpan(metadata);
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, put_frame(e, spec));
    if (j == 0) first = id;
  }
  if (previous_first) ZORBET_TRY(delete_frame(e, *previous_first));
  return first;
}

int cmd_write(const WriteArgs& args) {
  std::shared_ptr<SharedEngine> shared;
  {
    auto opened = open_or_create(args);
    if (!opened.ok()) return fail(opened.error(), stderr);
    shared = std::move(opened).value();
  }
  std::optional<uint64_t> previous_first;
  for (uint64_t c = 0; c < args.commits; ++c) {
    for (int attempt = 0;; ++attempt) {
      std::unique_lock lock(shared->engine_lock());
      FileEngine& e = shared->engine();
      auto first = stage_commit(e, args, c, previous_first);
      Result<uint64_t> generation = first.ok() ? commit_store(e) : Result<uint64_t>(first.error());
      if (generation.ok()) {
        previous_first = *first;
        std::printf("committed %llu %llu\n", static_cast<unsigned long long>(*generation),
                    static_cast<unsigned long long>(active_frames(e)));
        std::fflush(stdout);
        break;
      }
      if (generation.error().kind() != ErrorKind::Busy || attempt + 1 >= kMaxAttempts) {
        return fail(generation.error(), stderr);
      }
      // Another writer committed since this engine read the file: read it
      // again (the registry holds no other reference) and stage anew.
      std::fprintf(stderr, "busy: %s; reopening\n", generation.error().message().c_str());
      lock.unlock();
      shared.reset();
      auto again = open_or_create(args);
      if (!again.ok()) return fail(again.error(), stderr);
      shared = std::move(again).value();
    }
  }
  return 0;
}

bool parse_u64(const char* s, uint64_t& out) {
  const std::optional<uint64_t> v = bench::to_count(s);
  if (v) out = *v;
  return v.has_value();
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::string path = argv[2];
  if (command == "open" && argc == 3) return cmd_open(path);
  if (command == "records" && argc == 3) return cmd_records(path);
  if (command != "write") return usage();
  WriteArgs args;
  args.path = path;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    bool ok = true;
    if (flag == "--commits") {
      ok = parse_u64(value, args.commits);
    } else if (flag == "--frames") {
      // Each commit deletes a frame of the one before: it needs one.
      ok = parse_u64(value, args.frames) && args.frames > 0;
    } else if (flag == "--seed") {
      ok = parse_u64(value, args.seed);
    } else if (flag == "--durability") {
      const std::string_view mode = value;
      if (mode == "buffered") {
        args.durability = Durability::Buffered;
      } else if (mode == "syncall") {
        args.durability = Durability::SyncAll;
      } else if (mode == "fullsync") {
        args.durability = Durability::FullSync;
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  return cmd_write(args);
}

Result<uint64_t> commit_store(FileEngine& e) {
  ZORBET_ASSIGN_OR_RETURN(CommitResult done, commit_and_refresh(e));
  return done.generation;
}

}  // namespace
}  // namespace zorbet

int main(int argc, char** argv) { return zorbet::run(argc, argv); }
