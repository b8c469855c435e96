// Store.open and Store.create below Python: the durability parsed before
// any system call, creation only when the identity query says ENOENT, the
// open of a file another process named between the query and the creation,
// registration under the identity of the descriptor the engine reads, the
// durability of the latest open, and every system call of an open that
// creates failed in turn.
#include "store_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/engine/api.h"
#include "support/fault_cases.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet::py {
namespace {

using test::Call;
using test::CallSet;
using test::Fault;
using test::FaultCase;
using test::FaultLayer;
using test::kFaultable;

Durability mode_of(const db::Store& store) {
  EngineReadGuard guard = store.state()->engine->read().value();
  return durability(*guard);
}

TEST(StoreOpenDurability, ABadTextFailsBeforeAnySystemCall) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  for (OpenMode mode : {OpenMode::OpenOrCreate, OpenMode::Create}) {
    FaultLayer layer;
    auto got = open_store(path, "Full-Sync", mode);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Format);
    EXPECT_EQ(got.error().message(), "unknown durability 'full-sync' (expected buffered, full_sync, or sync_all)");
    EXPECT_EQ(layer.count(kFaultable), 0u);
    EXPECT_FALSE(test::file_exists(path));
  }
  auto made = open_store(path, "FULL_SYNC", OpenMode::OpenOrCreate);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(mode_of(*made), Durability::FullSync);
}

TEST(StoreOpenDurability, TheLaterOfTwoOpensSetsItForBoth) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  auto first = open_store(path, "sync_all", OpenMode::OpenOrCreate);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(mode_of(*first), Durability::SyncAll);
  auto second = open_store(path, "buffered", OpenMode::OpenOrCreate);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(first->state()->engine, second->state()->engine);
  EXPECT_EQ(mode_of(*first), Durability::Buffered);
  EXPECT_EQ(mode_of(*second), Durability::Buffered);
}

// The identity query is the first open (a path-only descriptor) of an open.
struct IdentityFault {
  const char* name;
  int err;
};

TEST(StoreOpenIdentity, OnlyENOENTCreatesOtherFailuresAreReturned) {
  const IdentityFault faults[] = {{"EACCES", EACCES}, {"ELOOP", ELOOP}, {"EIO", EIO}};
  for (const IdentityFault& fault : faults) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (exists ? " on an existing file" : " on a missing path"));
      test::ScratchDir dir;
      const std::string path = dir.path("s.zbs");
      if (exists) test::create_store(path);
      const Bytes before = exists ? test::read_file(path) : Bytes{};
      Result<db::Store> got = Error::other("not run");
      {
        FaultLayer layer;
        layer.fail(Call::Open, 0, fault.err);
        got = open_store(path, "buffered", OpenMode::OpenOrCreate);
        EXPECT_EQ(layer.count(Call::Link), 0u);
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ErrorKind::Io);
      EXPECT_EQ(got.error().io_errno(), fault.err);
      EXPECT_EQ(got.error().path(), path);
      EXPECT_EQ(test::file_exists(path), exists);
      if (exists) {
        EXPECT_EQ(test::read_file(path), before);
      }
    }
  }
}

TEST(StoreOpenIdentity, ENOENTCreatesAnEmptyStore) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  FaultLayer layer;
  // The real query answers ENOENT too; the fault makes sure it is this
  // answer, not the system's, that the open acts on.
  layer.fail(Call::Open, 0, ENOENT);
  auto got = open_store(path, "buffered", OpenMode::OpenOrCreate);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(layer.count(Call::Link), 1u);
  EXPECT_TRUE(test::file_exists(path));
  EXPECT_TRUE(got->collections().empty());
  EXPECT_EQ(mode_of(*got), Durability::Buffered);
}

// Another process names the file between the identity query (answered
// ENOENT here) and the creation, whose naming then meets EEXIST.
TEST(StoreOpenRace, ACreationThatFindsThePathTakenOpensTheFileOnce) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::create_store(path);
  const Bytes before = test::read_file(path);
  Result<db::Store> got = Error::other("not run");
  {
    FaultLayer layer;
    layer.fail(Call::Open, 0, ENOENT);
    got = open_store(path, "sync_all", OpenMode::OpenOrCreate);
    EXPECT_EQ(layer.count(Call::Link), 1u);
  }
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(got->state()->engine->identity(), file_identity(path).value());
  EXPECT_EQ(mode_of(*got), Durability::SyncAll);
}

TEST(StoreOpenRace, AFailureOfThatOpenIsReturnedNotRetried) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  Result<db::Store> got = Error::other("not run");
  FaultLayer layer;
  // The naming says EEXIST, but nothing is at the path: the open fails.
  layer.fail(Call::Link, 0, EEXIST);
  got = open_store(path, "buffered", OpenMode::OpenOrCreate);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
  EXPECT_EQ(got.error().io_errno(), ENOENT);
  EXPECT_EQ(layer.count(Call::Link), 1u);
  EXPECT_FALSE(test::file_exists(path));
}

TEST(StoreCreate, AnExistingPathIsEEXISTAndTheFileStaysAsItWas) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::create_store(path);
  const Bytes before = test::read_file(path);
  auto got = open_store(path, "buffered", OpenMode::Create);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
  EXPECT_EQ(got.error().io_errno(), EEXIST);
  EXPECT_EQ(got.error().message(), "File exists");
  EXPECT_EQ(got.error().path(), path);
  EXPECT_EQ(test::read_file(path), before);
}

// The caller's path is named, never the building name the file is written
// under first, which the caller never gave.
TEST(StoreCreate, AFailureToMakeTheFileNamesThePathGiven) {
  test::ScratchDir dir;
  for (OpenMode mode : {OpenMode::Create, OpenMode::OpenOrCreate}) {
    const std::string path = dir.path("missing/s.zbs");
    auto got = open_store(path, "buffered", mode);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    EXPECT_EQ(got.error().io_errno(), ENOENT);
    EXPECT_EQ(got.error().path(), path);
  }
  const std::string dir_path = dir.path("sub");
  ASSERT_EQ(::mkdir(dir_path.c_str(), 0755), 0);
  auto open_dir = open_store(dir_path, "buffered", OpenMode::OpenOrCreate);
  ASSERT_FALSE(open_dir.ok());
  EXPECT_EQ(open_dir.error().io_errno(), EISDIR);
  EXPECT_EQ(open_dir.error().path(), dir_path);
  auto create_dir = open_store(dir_path, "buffered", OpenMode::Create);
  ASSERT_FALSE(create_dir.ok());
  EXPECT_EQ(create_dir.error().io_errno(), EEXIST);
  EXPECT_EQ(create_dir.error().path(), dir_path);
}

// The path names another file by the time the creation is done (here the
// naming is answered "done" while another file sits there): the engine is
// entered under the identity of the file it reads, not of the path.
TEST(StoreCreate, RegistersUnderTheIdentityOfTheEnginesDescriptor) {
  test::ScratchDir dir;
  const std::string path = dir.path("s.zbs");
  test::create_store(path);
  const FileIdentity other = file_identity(path).value();
  Result<db::Store> got = Error::other("not run");
  {
    FaultLayer layer;
    layer.at(Call::Link, 0, Fault::returns(0));
    got = open_store(path, "buffered", OpenMode::Create);
  }
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  const std::shared_ptr<SharedEngine>& engine = got->state()->engine;
  EXPECT_NE(engine->identity(), other);
  EXPECT_EQ(engine->identity(), file_identity_of_fd(engine->engine().fd).value());
  // The other file opens as itself, not as this engine.
  auto reopened = open_store(path, "buffered", OpenMode::OpenOrCreate);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_NE(reopened->state()->engine, engine);
}

// An open that creates, with each of its system calls failed in turn: the
// call either succeeds or returns the error, and then the path is either
// free or names a whole store, which a later open takes.
uint64_t calls_of_an_open_that_creates() {
  test::ScratchDir dir;
  FaultLayer layer;
  EXPECT_TRUE(open_store(dir.path("s.zbs"), "buffered", OpenMode::OpenOrCreate).ok());
  return layer.count(kFaultable);
}

TEST(StoreOpenFaults, EverySystemCallOfAnOpenThatCreates) {
  const uint64_t calls = calls_of_an_open_that_creates();
  ASSERT_GE(calls, 5u);
  for (const FaultCase& fault : test::fault_cases()) {
    for (uint64_t k = 0; k < calls; ++k) {
      SCOPED_TRACE(std::string(fault.name) + " at call " + std::to_string(k));
      test::ScratchDir dir;
      const std::string path = dir.path("s.zbs");
      Result<db::Store> got = Error::other("not run");
      std::vector<test::CallRecord> log;
      {
        FaultLayer layer;
        fault.arm(layer, k);
        got = open_store(path, "buffered", OpenMode::OpenOrCreate);
        log = layer.log(kFaultable);
      }
      // A run may make fewer calls than the counted one, which paid for first
      // uses, and so meet no fault at all. The identity query retries an
      // interrupted call; the creation takes one as a failure like any other.
      if (k >= log.size()) {
        ASSERT_TRUE(got.ok()) << got.error().to_string();
      }
      if (!got.ok()) {
        EXPECT_EQ(got.error().kind(), ErrorKind::Io) << got.error().to_string();
      }
      got = Error::other("dropped");
      auto again = open_store(path, "buffered", OpenMode::OpenOrCreate);
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      EXPECT_TRUE(again->collections().empty());
    }
  }
}

}  // namespace
}  // namespace zorbet::py
