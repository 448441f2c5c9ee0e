#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dataset/key_book.h"
#include "dataset/provider.h"
#include "dataset/table_copy.h"
#include "dataset/table_openings.h"
#include "db/connection.h"
#include "db/connection_pool.h"
#include "picture_store/accumulators.h"
#include "picture_store/uploads.h"
#include "rtl/ansi_code_page.h"
#include "rtl/ole_variant.h"

namespace picture_store {

/// Turns a variant holding an array of bytes into payload text.
rtl::Text OleVariantToString(const rtl::OleVariant& Value);

/// What every module instance of a server shares with the others: the upload accumulators, the
/// book of the picture table's keys and its openings. The server container makes them; they
/// outlive every instance.
struct PictureShared {
  Uploads& uploads;
  dataset::KeyBook& keys;
  dataset::TableOpenings& openings;
};

/// The server methods module: one instance per server connection (a TCP/IP connection, a
/// tunnel session, or one REST request). Each instance has its own MySQL connection (while it
/// lives: an instance made from a pool gives it back when it goes) and its own copy of the
/// picture table; it is used by one call at a time.
class TServerMethods1 {
 public:
  /// Connects to MySQL and reads the picture table's columns and row count (its rows are read
  /// when a provider call first needs them). A failure leaves nothing open. `caller` is the
  /// client the instance serves, for its uploads; null: one the server does not tell apart.
  TServerMethods1(const db::ConnectParams& params, const PictureShared& shared,
                  std::shared_ptr<UploadClient> caller = nullptr);
  /// The same on a connection from `pool`, which gets it back when the instance goes.
  TServerMethods1(std::shared_ptr<db::ConnectionPool> pool, const PictureShared& shared,
                  std::shared_ptr<UploadClient> caller = nullptr);
  ~TServerMethods1();
  TServerMethods1(const TServerMethods1&) = delete;
  TServerMethods1& operator=(const TServerMethods1&) = delete;

  /// Stores the text's bytes in the ANSI code page as a new picture row (NULL when empty).
  void Hello(const rtl::Text& s);
  /// Sends the change log; fails when the database refused any change.
  void ApplyUpdates();

  /// Stores a payload sent as a byte-array variant, through payload text.
  void DataInsert(const rtl::OleVariant& V);
  /// Accepts a string and does nothing with it.
  void GetBytes(const rtl::Text& s);

  /// The two accumulators: the ones every instance shares, or the caller's own when they are kept
  /// per client. `stream` is null when the caller sent no stream.
  void ZeroGlobalString();
  void BuildGlobalString(const rtl::OleVariant& V);
  void GlobalStringToMySQL();
  void ZeroGlobalBuffer();
  void GetstreamByPackets(const rtl::Bytes* stream, int64_t packetsize);
  /// The same for a call whose stream is not used after it: a piece that is the whole stream
  /// is moved into the accumulator, not copied.
  void GetstreamByPackets(rtl::Bytes* stream, int64_t packetsize);
  void GlobalBufferToMySQL();

  /// Adds a picture row holding `payload` (NULL when empty) and applies the change log at once.
  /// Succeeds only once the row is committed, under RecordCount + 1 or, when another client
  /// took that key, the next free one. Otherwise fails with the database's message and takes
  /// the row out of the copy again; a refusal of an older pending change alone does not fail it.
  void AppendPictureRow(std::string payload);

  /// The provider interface, for remote clients of DataSetProvider1. Every operation but the
  /// list of names fails with "Provider not exported: <name>" for any other provider name.
  rtl::OleVariant AS_ApplyUpdates(const rtl::Text& ProviderName, const rtl::OleVariant& Delta,
                                  int32_t MaxErrors, int32_t& ErrorCount,
                                  rtl::OleVariant& OwnerData);
  rtl::OleVariant AS_GetRecords(const rtl::Text& ProviderName, int32_t Count, int32_t& RecsOut,
                                int32_t Options, const rtl::Text& CommandText,
                                rtl::OleVariant& Params, rtl::OleVariant& OwnerData);
  rtl::OleVariant AS_DataRequest(const rtl::Text& ProviderName, const rtl::OleVariant& Data);
  rtl::OleVariant AS_GetProviderNames();
  rtl::OleVariant AS_GetParams(const rtl::Text& ProviderName, rtl::OleVariant& OwnerData);
  rtl::OleVariant AS_RowRequest(const rtl::Text& ProviderName, const rtl::OleVariant& Row,
                                int32_t RequestType, rtl::OleVariant& OwnerData);
  void AS_Execute(const rtl::Text& ProviderName, const rtl::Text& CommandText,
                  rtl::OleVariant& Params, rtl::OleVariant& OwnerData);

  /// The connection to test_db (the module's SQLConnection1).
  db::Connection& SQLConnection1() { return *sql_connection1_; }
  /// The table copy with its change log (the module's SimpleDataSet1).
  dataset::TableCopy& SimpleDataSet1() { return *simple_data_set1_; }

 private:
  /// The provider a client names, or "Provider not exported: <name>".
  dataset::DataSetProvider& Provider(const rtl::Text& name);

  TServerMethods1(std::unique_ptr<db::Connection> connection,
                  std::shared_ptr<db::ConnectionPool> pool, const PictureShared& shared,
                  std::shared_ptr<UploadClient> caller);

  PictureShared shared_;
  /// Whom the upload methods gather for; null: a caller not told apart.
  std::shared_ptr<UploadClient> caller_;
  std::shared_ptr<db::ConnectionPool> pool_;  ///< null: the connection is the instance's own
  std::unique_ptr<db::Connection> sql_connection1_;
  std::unique_ptr<dataset::TableCopy> simple_data_set1_;
  std::unique_ptr<dataset::DataSetProvider> data_set_provider1_;
};

}  // namespace picture_store
