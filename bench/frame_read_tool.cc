// Frame read speed against its peer and its floor, in one run:
//   1. Random frame_payload of 1 KiB payloads over 117,659 frames, with the
//      payload cache holding the whole store (warm) and holding one segment
//      (cold), beside SQLite point reads of the same blobs by rowid through
//      a prepared statement (the file mapped and read through once first).
//   2. for_each_frame_metadata over 1,000,000 frames of 16-byte metadata,
//      beside its floor: reading the same Metadata segments from the mapping
//      and hashing each with BLAKE3 in one pass.
//   3. frame_payload (warm) and read_metadata_ref from 8 threads and from
//      one, each call under the engine's shared lock.
//
//   frame_read_tool --cache DIR [--reads N] [--parts 1,2,3] [--threads 1,2,4,6,8]
//
// --parts picks the figures to run; --threads the thread counts of 3, each
// beside one thread (8 by default).
// The stores and the SQLite file are made in DIR on the first run and
// reused after. Without SQLite (built without ZORBET_HAVE_SQLITE) the peer
// column is left out. Prints one line per figure; asserts nothing.
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef ZORBET_HAVE_SQLITE
#include <sqlite3.h>
#endif

#include "base/blake3/blake3.h"
#include "file/engine/api.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

// kPayloadFrames and kPayloadBytes size both the payload store and the SQLite table.
// kMetadataFrames and kMetadataBytes size the metadata store, whose frames carry empty payloads.
constexpr uint64_t kPayloadFrames = 117659;
constexpr size_t kPayloadBytes = 1024;
constexpr uint64_t kMetadataFrames = 1000000;
constexpr size_t kMetadataBytes = 16;

using Clock = std::chrono::steady_clock;

// Every failure ends here with one line on stderr and exit status 1, so no caller ever sees an
// error value.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "frame_read_tool: %s\n", what.c_str());
  std::exit(1);
}

// need unwraps a Result or dies with the step's name and the error text. The Status overload does
// the same for calls that return no value.
template <class T>
T need(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}
void need(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().to_string());
}

// Makes deterministic 16-byte metadata: byte b is the (b % 8)-th low byte of i XORed with b, cut
// to eight bits. For i = 0x0102, byte 0 is 0x02, byte 1 is 0x01 ^ 1 = 0x00, and byte 8 reuses byte
// 0's source as 0x02 ^ 8 = 0x0A.
Bytes metadata_of(uint64_t i) {
  Bytes m(kMetadataBytes);
  for (size_t b = 0; b < kMetadataBytes; ++b) m[b] = static_cast<uint8_t>((i >> (b % 8 * 8)) ^ b);
  return m;
}

// Makes `path` with `frames` frames of one collection, each with the
// payload and metadata given, in one commit.
void make_store(const std::string& path, uint64_t frames, const std::function<Bytes(uint64_t)>& payload,
                const std::function<Bytes(uint64_t)>& metadata) {
  std::filesystem::remove(path);
  CreateOptions options;
  options.durability = Durability::Buffered;
  std::unique_ptr<FileEngine> engine = need(create_store_file(path, options), "create");
  // The writer lock is held across every put and the single commit, so the whole store is written
  // as one commit.
  WriterLock lock(engine->engine_lock);
  const uint32_t c = need(create_collection(*engine, "c"), "collection");
  // Frame i gets payload(i). With text_like_payload(i, ...) this is the same blob make_sqlite
  // stores at rowid i + 1.
  for (uint64_t i = 0; i < frames; ++i) {
    const Bytes p = payload(i), m = metadata(i);
    FrameSpec spec;
    spec.collection_id = c;
    spec.payload = p;
    spec.metadata = ByteSpan(m);
    need(put_frame(*engine, spec), "put_frame");
  }
  need(commit_and_refresh(*engine), "commit");
}

#ifdef ZORBET_HAVE_SQLITE
// SQLITE_DONE and SQLITE_ROW count as success, so the same check can wrap sqlite3_step results as
// well as open, exec and prepare.
void sqlite_ok(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

void make_sqlite(const std::string& path) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite_ok(sqlite3_open(path.c_str(), &db), db, "sqlite open");
  // The BEGIN here keeps every insert in one transaction, which the COMMIT after the loop closes.
  sqlite_ok(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB); BEGIN", nullptr, nullptr, nullptr), db,
            "sqlite create");
  sqlite3_stmt* insert = nullptr;
  sqlite_ok(sqlite3_prepare_v2(db, "INSERT INTO t(id, data) VALUES(?, ?)", -1, &insert, nullptr), db, "prepare");
  for (uint64_t i = 0; i < kPayloadFrames; ++i) {
    const Bytes p = test::text_like_payload(i, kPayloadBytes);
    // Rowid i + 1 holds payload i, because the rows read later are offsets from 0 and
    // sqlite_point_reads adds one to each.
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
    // SQLITE_TRANSIENT makes SQLite take its own copy, since p is destroyed at the end of each
    // iteration.
    sqlite3_bind_blob(insert, 2, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    sqlite_ok(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite_ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Nanoseconds per random point read of a blob by rowid, copied out.
double sqlite_point_reads(const std::string& path, const std::vector<uint64_t>& rows) {
  sqlite3* db = nullptr;
  sqlite_ok(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "sqlite open");
  // mmap_size is 1 GiB, and a negative cache_size is in KiB (here 256 MiB), so the whole table can
  // be served from memory after the warm pass.
  sqlite_ok(sqlite3_exec(db, "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-262144", nullptr, nullptr, nullptr), db,
            "pragma");
  sqlite3_stmt* get = nullptr;
  sqlite_ok(sqlite3_prepare_v2(db, "SELECT data FROM t WHERE id = ?", -1, &get, nullptr), db, "prepare");
  uint64_t sink = 0;
  auto read_row = [&](uint64_t row) {
    sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(row));
    if (sqlite3_step(get) != SQLITE_ROW) die("sqlite: row missing");
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(get, 0));
    // The blob is copied into Bytes so that each read ends with owned bytes, as frame_payload's
    // result is.
    Bytes copy(blob, blob + sqlite3_column_bytes(get, 0));
    sink += copy[copy.size() / 2];
    sqlite3_reset(get);
  };
  // One sequential pass over every row runs before timing, so the timed reads hit pages already
  // mapped and cached.
  for (uint64_t row = 1; row <= kPayloadFrames; ++row) read_row(row);  // warm
  const auto start = Clock::now();
  for (uint64_t row : rows) read_row(row + 1);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  sqlite3_finalize(get);
  sqlite3_close(db);
  // Using sink in a branch gives the read bytes an observable use. If the branch were taken it
  // would print only a space.
  if (sink == 42) std::printf(" ");
  return ns / static_cast<double>(rows.size());
}
#endif

// Frame ids of the store: one collection's frames, ids 1..n.
std::vector<uint64_t> random_rows(size_t n, uint64_t frames, uint64_t seed) {
  // Fixed seeds make each run read the same rows. The values are offsets 0..frames-1, not ids, and
  // callers add the first frame id: offset 5 with first id 10 reads frame 15.
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> out(n);
  for (uint64_t& r : out) r = rng() % frames;
  return out;
}

uint64_t first_frame_id(SharedEngine& shared) {
  EngineReadGuard guard = need(shared.read(), "read");
  uint64_t first = 0;
  // The callback stores the frame id and returns false, which ends the walk after the first frame.
  // An empty store leaves 0.
  need(for_each_frame(
           *guard, [&](const FrameDesc& f) { return first = f.frame_id, false; }, false),
       "for_each_frame");
  return first;
}

// Nanoseconds per frame_payload of the given rows, each under its own
// shared lock.
double payload_reads(SharedEngine& shared, uint64_t first_id, const std::vector<uint64_t>& rows) {
  uint64_t sink = 0;
  const auto start = Clock::now();
  for (uint64_t row : rows) {
    // A new guard is taken per read, so the timing includes taking and releasing the shared lock
    // each time.
    EngineReadGuard guard = need(shared.read(), "read");
    const Bytes p = need(frame_payload(*guard, first_id + row), "frame_payload");
    sink += p[p.size() / 2];
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (sink == 42) std::printf(" ");
  return ns / static_cast<double>(rows.size());
}

// The calls of one run of `call(row)` from many threads: per second of
// wall time, and per second of the threads' own CPU time (which a shared
// machine's other load leaves nearly alone, so that its fall from one thread
// to many shows what the threads cost each other).
struct Throughput {
  double per_sec = 0;
  double per_cpu_sec = 0;
};

double thread_cpu_seconds() {
  timespec ts{};
  // CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU time, so each worker must take
  // its own readings.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `threads` threads, each making `per_thread` calls over its own random rows.
Throughput throughput(int threads, size_t per_thread, const std::function<void(uint64_t)>& call) {
  // Row lists are drawn before any thread starts, each with its own seed (100 + t). Generating
  // them is therefore untimed, and the threads read different rows.
  std::vector<std::vector<uint64_t>> rows;
  for (int t = 0; t < threads; ++t) rows.push_back(random_rows(per_thread, kPayloadFrames, 100 + t));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // ready and go form a start barrier. Each worker announces itself and spins until the main
      // thread releases all of them at once, so thread creation stays outside the timed span.
      ++ready;
      while (!go.load()) std::this_thread::yield();
      const double before = thread_cpu_seconds();
      for (uint64_t row : rows[t]) call(row);
      // Each worker writes only its own slot of cpu, and the main thread reads the slots only
      // after join.
      cpu[t] = thread_cpu_seconds() - before;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (std::thread& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu_secs = 0;
  for (double c : cpu) cpu_secs += c;
  // For example, 8 threads of 250,000 calls make 2,000,000 calls; in 0.5 s of wall time that is
  // 4,000,000 calls/s. per_cpu_sec divides by the summed CPU seconds of all threads instead.
  const double calls = static_cast<double>(threads) * static_cast<double>(per_thread);
  return {calls / secs, calls / cpu_secs};
}

double load_average() {
  double load = 0;
  // getloadavg returns the number of samples it filled. Any count but 1 reports a load of 0.
  return ::getloadavg(&load, 1) == 1 ? load : 0.0;
}

// The comma-separated numbers of `list`.
std::vector<int> int_list(const std::string& list) {
  std::vector<int> out;
  size_t at = 0;
  // "1,2,4" gives {1, 2, 4}. An empty piece, as in "1,,4", gives 0 from atoi, and a trailing comma
  // ends the loop without adding a value.
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    out.push_back(std::atoi(list.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return out;
}

bool has(const std::vector<int>& list, int n) { return std::find(list.begin(), list.end(), n) != list.end(); }

int run(const std::string& cache, size_t reads, const std::vector<int>& parts, const std::vector<int>& threads) {
  std::filesystem::create_directories(cache);
  const std::string payload_store = cache + "/payloads.zbs";
  const std::string metadata_store = cache + "/metadata.zbs";
  // Stores are built only when missing, so later runs with the same DIR reuse whatever files are
  // already there.
  if (!std::filesystem::exists(payload_store)) {
    make_store(
        payload_store, kPayloadFrames, [](uint64_t i) { return test::text_like_payload(i, kPayloadBytes); },
        metadata_of);
  }
  if (!std::filesystem::exists(metadata_store)) {
    make_store(
        metadata_store, kMetadataFrames, [](uint64_t) { return Bytes{}; }, metadata_of);
  }
  // Reports the CPUs this process may run on beside the machine's total, and the load, because the
  // thread figures depend on both.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("cores: %d usable of %u; load average %.2f\n", CPU_COUNT(&cpus), std::thread::hardware_concurrency(),
              load_average());

  OpenRegistry registry;
  if (has(parts, 1) || has(parts, 3)) {
    std::shared_ptr<SharedEngine> shared = need(open_store_file(payload_store, registry), "open");
    const uint64_t first_id = first_frame_id(*shared);
    std::vector<uint64_t> all(kPayloadFrames);
    for (uint64_t i = 0; i < kPayloadFrames; ++i) all[i] = i;
    // 512 MiB is well above the roughly 115 MiB of payload (117,659 × 1 KiB), so this budget holds
    // the whole store. The pass that follows fills the cache.
    set_payload_cache_budget(shared->engine(), uint64_t{512} << 20);
    payload_reads(*shared, first_id, all);  // warm
    if (has(parts, 1)) {
      // ---------------------------------------------------------------- 1
      const std::vector<uint64_t> rows = random_rows(reads, kPayloadFrames, 1);
      // An untimed pass of random reads (seed 2) runs before the timed warm figure.
      payload_reads(*shared, first_id, random_rows(kPayloadFrames, kPayloadFrames, 2));
      const double warm_ns = payload_reads(*shared, first_id, rows);
      // The budget shrinks to kPendingPayloadFlushBytes plus a sixteenth of it for the cold
      // figure. Fewer reads are timed cold: 10,001 for the default 1,000,000.
      set_payload_cache_budget(shared->engine(), kPendingPayloadFlushBytes + kPendingPayloadFlushBytes / 16);
      const double cold_ns = payload_reads(*shared, first_id, random_rows(reads / 100 + 1, kPayloadFrames, 3));
      std::printf("1. frame_payload 1 KiB, %zu random reads of %llu frames: warm %.0f ns/read, cold %.0f ns/read\n",
                  reads, static_cast<unsigned long long>(kPayloadFrames), warm_ns, cold_ns);
#ifdef ZORBET_HAVE_SQLITE
      const std::string sqlite_file = cache + "/payloads.sqlite";
      if (!std::filesystem::exists(sqlite_file)) make_sqlite(sqlite_file);
      const double sqlite_ns = sqlite_point_reads(sqlite_file, rows);
      std::printf("   sqlite point read by rowid: %.0f ns/read; warm ratio sqlite/zorbet %.2fx (goal >= 5x)\n",
                  sqlite_ns, sqlite_ns / warm_ns);
#endif
      // Restores the full budget and refills the cache so that part 3 measures warm reads.
      set_payload_cache_budget(shared->engine(), uint64_t{512} << 20);
      payload_reads(*shared, first_id, all);
    }
    if (has(parts, 3)) {
      // ---------------------------------------------------------------- 3
      const size_t per_thread = std::max<size_t>(reads / 4, 1000);
      auto payload_call = [&](uint64_t row) {
        EngineReadGuard guard = need(shared->read(), "read");
        const Bytes p = need(frame_payload(*guard, first_id + row), "frame_payload");
        if (p.empty()) die("empty payload");
      };
      auto metadata_call = [&](uint64_t row) {
        EngineReadGuard guard = need(shared->read(), "read");
        const std::optional<Bytes> m = need(read_metadata_ref(*guard, first_id + row), "read_metadata_ref");
        if (!m || m->size() != kMetadataBytes) die("metadata missing");
      };
      for (const auto& [name, call] :
           {std::pair<const char*, std::function<void(uint64_t)>>{"frame_payload", payload_call},
            {"read_metadata_ref", metadata_call}}) {
        // The single-thread figure is measured once per call kind and serves as the baseline for
        // every count in --threads. Counts of 1 or less are skipped.
        const Throughput one = throughput(1, per_thread, call);
        for (int n : threads) {
          if (n <= 1) continue;
          const Throughput many = throughput(n, per_thread, call);
          std::printf(
              "3. %s: 1 thread %.0f calls/s, %d threads %.0f calls/s: %.2fx (goal >= 5x at 8); "
              "per CPU second %.0f and %.0f: %.2f of one thread's\n",
              name, one.per_sec, n, many.per_sec, many.per_sec / one.per_sec, one.per_cpu_sec, many.per_cpu_sec,
              many.per_cpu_sec / one.per_cpu_sec);
        }
      }
    }
  }

  if (has(parts, 2)) {
    // ------------------------------------------------------------------ 2
    std::shared_ptr<SharedEngine> meta = need(open_store_file(metadata_store, registry), "open");
    // One read guard is held for all of part 2, so the walk and the segment hashing see the same
    // state.
    EngineReadGuard guard = need(meta->read(), "read");
    const FileEngine& engine = *guard;
    double walk = 1e300, floor = 1e300;
    uint64_t walked = 0;
    // Runs five rounds and keeps the fastest time of each measurement, so a single round slowed by
    // other load does not set the figure.
    for (int round = 0; round < 5; ++round) {
      uint64_t sum = 0;
      walked = 0;
      auto start = Clock::now();
      need(for_each_frame_metadata(
               engine,
               [&](const FrameMetadata& f) {
                 ++walked;
                 // Touching the first byte of each metadata makes the walk actually read it, not
                 // just visit the frame.
                 sum += f.metadata ? (*f.metadata)[0] : 0;
                 return true;
               },
               true),
           "walk");
      walk = std::min(walk, std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      uint64_t hashed = 0;
      // The floor reads each Metadata segment straight from the file mapping and hashes it whole,
      // with no per-frame work.
      for (const SegmentCatalogEntry& e : engine.segment_registry.registry().entries()) {
        if (e.segment_type != SegmentType::Metadata) continue;
        const ByteSpan stored = need(mmap_segment_payload(engine.io.mapping->bytes(), e.root, SegmentType::Metadata),
                                     "mmap_segment_payload");
        hashed += blake3(stored)[0];
      }
      floor = std::min(floor, std::chrono::duration<double>(Clock::now() - start).count());
      if (sum + hashed == 42) std::printf(" ");
    }
    std::printf(
        "2. for_each_frame_metadata over %llu frames: %.1f ms; floor (map + BLAKE3 of the segments) %.1f ms: "
        "%.2fx (goal <= 2x)\n",
        static_cast<unsigned long long>(walked), walk * 1e3, floor * 1e3, walk / floor);
  }
  std::printf("load average at the end: %.2f\n", load_average());
  return 0;
}

}  // namespace
}  // namespace zorbet

int main(int argc, char** argv) {
  std::string cache;
  size_t reads = 1000000;
  std::vector<int> parts{1, 2, 3}, threads{8};
  // Flags come in flag/value pairs. Because of the i + 1 < argc bound, a last flag without a value
  // is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cache") {
      cache = argv[i + 1];
    } else if (flag == "--parts") {
      parts = zorbet::int_list(argv[i + 1]);
    } else if (flag == "--threads") {
      threads = zorbet::int_list(argv[i + 1]);
    } else if (flag == "--reads") {
      reads = static_cast<size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    } else {
      zorbet::die("unknown flag " + flag);
    }
  }
  // A read count of zero is refused; strtoull also gives zero for a non-number. The per-read
  // averages divide by the number of rows read.
  if (cache.empty() || reads == 0)
    zorbet::die("usage: frame_read_tool --cache DIR [--reads N] [--parts 1,2,3] [--threads 1,2,4,6,8]");
  return zorbet::run(cache, reads, parts, threads);
}
