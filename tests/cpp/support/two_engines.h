// Two engines on one store file (a ReopenableStore given one testkit
// commit), each opened through a private open registry and so through its
// own open file description: two writers as two processes would be. Each
// engine backs off on a fake clock that records its sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"
#include "support/store_fixture.h"
#include "testkit/test_commit.h"

namespace zorbet::test {

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.close();
    ASSERT_TRUE(append_test_commit(path_, generation_plan(2)).ok());
    auto a = store_.open_in(registry_a_);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = store_.open_in(registry_b_);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    a_ = *a;
    b_ = *b;
    ASSERT_NE(&a_->engine(), &b_->engine());
    a_->engine().writer_slot.sleep_micros = [this](uint64_t us) { sleeps_a_.push_back(us); };
    b_->engine().writer_slot.sleep_micros = [this](uint64_t us) { sleeps_b_.push_back(us); };
  }

  FileEngine& a() { return a_->engine(); }
  FileEngine& b() { return b_->engine(); }

  ReopenableStore store_;
  const std::string path_ = store_.path();
  OpenRegistry registry_a_;
  OpenRegistry registry_b_;
  std::shared_ptr<SharedEngine> a_;
  std::shared_ptr<SharedEngine> b_;
  std::vector<uint64_t> sleeps_a_;
  std::vector<uint64_t> sleeps_b_;
};

}  // namespace zorbet::test
