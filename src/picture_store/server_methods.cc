/*
 * Builds and tears down a module instance around one database connection, and writes picture rows
 * through its table copy. The public constructors delegate to the private one, which opens the
 * copy and puts the provider on top of it. Hello hands its encoded text to AppendPictureRow, which
 * posts a row and sends the change log at once. ApplyUpdates sends whatever is pending and turns
 * refusals into one error.
 */
#include "picture_store/server_methods.h"

#include <cstdint>
#include <string>

namespace picture_store {

TServerMethods1::TServerMethods1(const db::ConnectParams& params, const PictureShared& shared,
                                 std::shared_ptr<UploadClient> caller)
    : TServerMethods1(std::make_unique<db::Connection>(params), nullptr, shared,
                      std::move(caller)) {}

// `pool` is copied, not moved, into the second argument: the order in which arguments are
// evaluated is unspecified, so a move could empty it before Take() runs.
TServerMethods1::TServerMethods1(std::shared_ptr<db::ConnectionPool> pool,
                                 const PictureShared& shared, std::shared_ptr<UploadClient> caller)
    : TServerMethods1(pool->Take(), pool, shared, std::move(caller)) {}

TServerMethods1::TServerMethods1(std::unique_ptr<db::Connection> connection,
                                 std::shared_ptr<db::ConnectionPool> pool,
                                 const PictureShared& shared, std::shared_ptr<UploadClient> caller)
    : shared_(shared),
      caller_(std::move(caller)),
      pool_(std::move(pool)),
      sql_connection1_(std::move(connection)),
      simple_data_set1_(std::make_unique<dataset::TableCopy>(
          "SimpleDataSet1", *sql_connection1_, "pictures", shared_.keys, shared_.openings)) {
  try {
    simple_data_set1_->Open();  // the columns and the row count; rows are read on first use
    data_set_provider1_ =
        std::make_unique<dataset::DataSetProvider>("DataSetProvider1", *simple_data_set1_);
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so the connection is handed back
    // here, after the copy built on it is gone.
    simple_data_set1_.reset();
    if (pool_) pool_->Give(std::move(sql_connection1_));
    throw;
  }
}

TServerMethods1::~TServerMethods1() {
  // Reverse order of construction: the provider refers to the copy, and the copy was made on the
  // connection.
  data_set_provider1_.reset();
  simple_data_set1_.reset();
  if (pool_) pool_->Give(std::move(sql_connection1_));
  sql_connection1_.reset();
}

void TServerMethods1::AppendPictureRow(std::string payload) {
  dataset::TableCopy& ds = *simple_data_set1_;
  ds.Insert();
  const int32_t key = static_cast<int32_t>(ds.NextKey());
  const size_t key_column = ds.FieldIndex("Primary_key");
  ds.SetField(key_column, int64_t{key});
  const size_t picture = ds.FieldIndex("Picture");
  // Taken now because the payload is moved away below, while the statistics need its size at the
  // end.
  const size_t bytes = payload.size();
  if (payload.empty()) {
    ds.SetField(picture, std::monostate{});
  } else {
    ds.SetField(picture, std::move(payload));
  }
  const uint64_t change = ds.Post();
  // The call stores its row exactly once or fails and leaves nothing behind: a row the database
  // did not take is not kept to be sent again.
  dataset::ApplyResult result;
  try {
    result = ds.ApplyUpdates(dataset::TableCopy::OwnRow{change, key_column});
  } catch (...) {
    ds.Cancel(change);
    throw;
  }
  // Looks up this row's change alone, so refusals of other pending changes pass without an error
  // here.
  if (const auto* refusal = result.RefusalOf(change)) {
    db::Error error(refusal->message, refusal->code);
    ds.Cancel(change);
    throw error;
  }
  if (rtl::LiveStats* stats = sql_connection1_->stats()) stats->Stored(bytes);
}

void TServerMethods1::Hello(const rtl::Text& s) {
  AppendPictureRow(rtl::AnsiCodePage::Current().Encode(s));
}

// With 5 changes sent and 2 refused, the message begins "2 of 5 changes were refused" and the
// error carries the first refusal's code.
void TServerMethods1::ApplyUpdates() {
  const dataset::ApplyResult result = simple_data_set1_->ApplyUpdates();
  if (result.refused() > 0) {
    const auto& first = result.refusals.front();
    throw db::Error(std::to_string(result.refused()) + " of " + std::to_string(result.sent) +
                        " changes were refused by the database; the first: " + first.message,
                    first.code);
  }
}

}  // namespace picture_store
