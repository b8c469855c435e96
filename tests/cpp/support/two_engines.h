// Two engines on one store file, each opened through a private open registry
// and so through its own open file description: two writers as two
// processes would be. Each engine backs off on a fake clock that records its
// sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "support/store_fixture.h"

namespace zorbet::test {

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("s.zbs");
    build_store(path_, 2);
    auto a = open_store_file(path_, registry_a_);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = open_store_file(path_, registry_b_);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    a_ = *a;
    b_ = *b;
    ASSERT_NE(&a_->engine(), &b_->engine());
    a_->engine().writer_slot.sleep_micros = [this](uint64_t us) { sleeps_a_.push_back(us); };
    b_->engine().writer_slot.sleep_micros = [this](uint64_t us) { sleeps_b_.push_back(us); };
  }

  FileEngine& a() { return a_->engine(); }
  FileEngine& b() { return b_->engine(); }

  ScratchDir dir_;
  std::string path_;
  OpenRegistry registry_a_;
  OpenRegistry registry_b_;
  std::shared_ptr<SharedEngine> a_;
  std::shared_ptr<SharedEngine> b_;
  std::vector<uint64_t> sleeps_a_;
  std::vector<uint64_t> sleeps_b_;
};

}  // namespace zorbet::test
