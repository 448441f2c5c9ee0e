#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "picture_store/accumulators.h"
#include "picture_store/server_methods.h"
#include "picture_store/uploads.h"
#include "rtl/ansi_code_page.h"
#include "support/sandbox.h"

namespace picture_store_testing {

using Rows = std::vector<std::pair<int, std::optional<std::string>>>;

/// Each test starts on an empty pictures table and accumulators of its own (empty, at a
/// deployment's default cap), under code page 1252.
class UploadTest : public testing::Test {
 public:
  /// A module instance with its own connection to the sandbox, sharing `shared`.
  static std::unique_ptr<picture_store::TServerMethods1> NewModule(
      const picture_store::PictureShared& shared) {
    return std::make_unique<picture_store::TServerMethods1>(
        testing_support::Sandbox::Get().Params(), shared);
  }
  /// One sharing this test's accumulators, key book and openings.
  std::unique_ptr<picture_store::TServerMethods1> NewModule() { return NewModule(Shared()); }

 protected:
  void SetUp() override {
    ASSERT_EQ(rtl::AnsiCodePage::Current().number(), 1252);
    conn_ = testing_support::Sandbox::Get().Connect();
    testing_support::ResetPictures(*conn_);
    openings_.StartReading(testing_support::Sandbox::Get().Params());
  }
  /// Puts the table as `keys` say, behind the modules' back, and reads the kept row count again
  /// as the server does after another writer.
  void ResetTable(const std::vector<int>& keys = {}) {
    testing_support::ResetPictures(*conn_, keys);
    openings_.ReadNow();
  }

  picture_store::PictureShared Shared() { return {uploads_, keys_, openings_}; }
  /// The table's rows, by key.
  Rows Stored() { return testing_support::ReadPictures(*conn_); }

  picture_store::Uploads uploads_;
  dataset::KeyBook keys_;
  dataset::TableOpenings openings_;
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace picture_store_testing
