// A new store file in a scratch directory with the engine its create
// returned, used directly (not entered in any open registry), for tests of
// engine operations.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "support/store_fixture.h"

namespace zorbet::test {

class CreatedStore {
 public:
  explicit CreatedStore(const CreateOptions& options = {}) : path_(dir_.path("s.zbs")) {
    auto made = create_store_file(path_, options);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    if (made.ok()) engine_ = std::move(made).value();
  }

  FileEngine& engine() { return *engine_; }
  const std::string& path() const { return path_; }
  // Drops the engine, closing its descriptor.
  void close() { engine_.reset(); }

 private:
  ScratchDir dir_;
  std::string path_;
  std::unique_ptr<FileEngine> engine_;
};

}  // namespace zorbet::test
