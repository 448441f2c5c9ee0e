// Remote client datasets through DataSetProvider1: the real program, the sandbox MariaDB and our
// DBX client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dataset/data_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"
#include "e2e/program_test.h"
#include "support/dbx_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using datasnap::Value;
using testing_support::DbxClient;
using testing_support::DbxResult;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;
using testing_support::ServerProcess;
using Rows = std::vector<std::pair<int, std::optional<std::string>>>;

// Calls the provider methods as a remote client dataset would and compares three views of the
// pictures table: the packet returned, the server instance's own copy and the rows in MySQL.
// Deltas come from recorded fixtures or are built here with the dataset code, and change the copy
// first. They reach MySQL when a later call on the same instance sends them, so the order of calls
// on client_ matters in most tests. admin_ reads and alters MySQL behind the instance's back.
std::string Fixture(const std::string& name) {
  std::filesystem::path p =
      std::filesystem::path(VORNHOLD_SOURCE_DIR) / "tests" / "fixtures" / "datapacket" / name;
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Value Text(const char16_t* s) { return rtl::Text(s); }
Value Bytes(std::string b) { return rtl::OleVariant::ByteArray(std::move(b)); }
const Value kNull{};

class Provider : public e2e::ProgramTest {
 protected:
  // One client lives through the test, and so does its server instance with the copy that deltas
  // change. Two rows match the state the fixture delta starts from.
  void SetUp() override {
    ResetTable({1, 2});
    client_ = std::make_unique<DbxClient>(server_->tcp_port());
    client_->Start();
  }
  // A count of -1 asks for all rows and 0 for the packet without rows. Results come back at the
  // positions of their arguments: the number of records at index 2, the packet at index 7.
  DbxResult GetRecords(int count, const char16_t* command_text = u"") {
    return client_->Call("TServerMethods1.AS_GetRecords",
                         {Text(u"DataSetProvider1"), int64_t{count}, kNull, int64_t{0},
                          Text(command_text), kNull, rtl::OleVariant::Empty(), kNull});
  }
  // The nulls at index 3 and 5 are places for results: the error count and the error packet.
  DbxResult ApplyDelta(const std::string& delta, int max_errors = -1) {
    return client_->Call("TServerMethods1.AS_ApplyUpdates",
                         {Text(u"DataSetProvider1"), Bytes(delta), int64_t{max_errors}, kNull,
                          rtl::OleVariant::Empty(), kNull});
  }
  // The rows of the packet a get records returned, by key.
  Rows PacketRows(const DbxResult& r) {
    const auto& v = std::get<rtl::OleVariant>(r.values.at(7));
    dataset::DataPacket p = dataset::ReadPacket(v.array->bytes);
    // The column types come from MySQL through admin_, so the table's layout must still be the one
    // the packet was made from.
    auto columns = admin_->ReadTable("pictures").columns;
    Rows rows;
    for (const auto& rec : p.records) {
      auto values = dataset::DecodeRow(p, columns, rec);
      std::optional<std::string> pic;
      // A NULL picture holds no string, so pic stays empty and remains distinct from an empty
      // text.
      if (auto* s = std::get_if<std::string>(&*values[1])) pic = *s;
      rows.emplace_back(static_cast<int>(std::get<int64_t>(*values[0])), pic);
    }
    // Sorted by key, so comparisons do not depend on the order of records in the packet.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // A delta of the pictures table deleting the row with `key`.
  std::string DeleteDelta(int key) {
    auto columns = admin_->ReadTable("pictures").columns;
    dataset::DataPacket p = dataset::TablePacket(columns);
    // Marks the packet as a set of changes; the record status given below then says what happens
    // to the row.
    p.properties.push_back(dataset::Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
    // The picture is left null although the row has one. The tests expect the row to be found all
    // the same, so the key is enough to locate it.
    dataset::AppendRow(p, columns, {int64_t{key}, std::monostate{}},
                       dataset::record_status::kDeleted);
    return dataset::WritePacket(p);
  }

  std::unique_ptr<DbxClient> client_;
};

TEST_F(Provider, GetRecordsGivesTheCopysRowsAndIgnoresTheCommandText) {
  DbxResult r = GetRecords(-1, u"DELETE FROM pictures");
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(std::get<int64_t>(r.values.at(2)), 2);  // RecsOut
  EXPECT_EQ(PacketRows(r), (Rows{{1, "row1"}, {2, "row2"}}));
  EXPECT_EQ(r.row.substr(0, 2), "\xC0\xC0");
  // Both rows are still there, so the DELETE passed as command text was not run.
  EXPECT_EQ(ReadPictures(*admin_).size(), 2u);

  DbxResult meta = GetRecords(0);
  ASSERT_TRUE(meta.ok);
  EXPECT_EQ(std::get<int64_t>(meta.values.at(2)), 0);
  // The packet must still decode with a count of 0; it just holds no records.
  EXPECT_TRUE(PacketRows(meta).empty());
}

TEST_F(Provider, ADeltaChangesTheCopyAndReachesMySqlOnlyWithApplyUpdates) {
  ASSERT_TRUE(GetRecords(-1).ok);
  DbxResult r = ApplyDelta(Fixture("pictures_delta_modify_delete_insert.cds"));
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(std::get<int64_t>(r.values.at(3)), 0);  // ErrorCount
  EXPECT_TRUE(datasnap::IsNull(r.values.at(5)) ||
              std::get<rtl::OleVariant>(r.values.at(5)).type == rtl::varNull);
  // From rows 1 and 2, the delta modifies 1 to "GIF", deletes 2 and inserts 3 as "JPEG".
  const Rows changed{{1, "GIF"}, {3, "JPEG"}};
  EXPECT_EQ(PacketRows(GetRecords(-1)), changed);                      // the copy has the changes
  EXPECT_EQ(ReadPictures(*admin_), (Rows{{1, "row1"}, {2, "row2"}}));  // MySQL not yet
  ASSERT_TRUE(client_->Call("TServerMethods1.ApplyUpdates", {}).ok);
  EXPECT_EQ(ReadPictures(*admin_), changed);
}

TEST_F(Provider, ChangesOfAnInstanceThatEndsBeforeApplyUpdatesAreLost) {
  ASSERT_TRUE(ApplyDelta(Fixture("pictures_delta_modify_delete_insert.cds")).ok);
  // Ending the connection ends the instance and its changed copy. The next client's ApplyUpdates
  // works on a copy of its own, which has nothing to send.
  client_->Disconnect();
  client_.reset();
  DbxClient next(server_->tcp_port());
  next.Start();
  ASSERT_TRUE(next.Call("TServerMethods1.ApplyUpdates", {}).ok);
  EXPECT_EQ(ReadPictures(*admin_), (Rows{{1, "row1"}, {2, "row2"}}));
}

TEST_F(Provider, ADeletedRowLowersTheNextKey) {
  // Row 2 goes; the next key is then 1 + 1 = 2, sent after the DELETE in the same apply.
  ASSERT_TRUE(ApplyDelta(DeleteDelta(2)).ok);
  // There is no ApplyUpdates call here: Hello sends the waiting deletion together with its own new
  // row.
  DbxResult r = client_->Call("TServerMethods1.Hello", {Text(u"new")});
  ASSERT_TRUE(r.ok) << r.error.message;
  EXPECT_EQ(ReadPictures(*admin_), (Rows{{1, "row1"}, {2, "new"}}));
}

TEST_F(Provider, ARowChangedInMySqlBehindTheCopyIsStillLocatedInTheCopy) {
  ASSERT_TRUE(GetRecords(-1).ok);
  // MySQL now differs from the copy in row 2. The delta is matched against the copy, so it still
  // applies without an error.
  admin_->Execute("UPDATE `pictures` SET `Picture` = 'elsewhere' WHERE `Primary_key` = 2", {});
  DbxResult r = ApplyDelta(DeleteDelta(2));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::get<int64_t>(r.values.at(3)), 0);
  // A row the copy does not hold is reported back with the error packet.
  DbxResult missing = ApplyDelta(DeleteDelta(7));
  // The call itself succeeds: a row that cannot be applied is reported through the error count and
  // packet, not as a failed call.
  ASSERT_TRUE(missing.ok) << missing.error.message;
  EXPECT_EQ(std::get<int64_t>(missing.values.at(3)), 1);
  const auto& packet = std::get<rtl::OleVariant>(missing.values.at(5));
  ASSERT_TRUE(packet.is_array());
  EXPECT_NE(packet.array->bytes.find("Record not found or changed by another user"),
            std::string::npos);
}

TEST_F(Provider, ProviderNamesExecuteAndWrongNames) {
  DbxResult names = client_->Call("TServerMethods1.AS_GetProviderNames", {kNull});
  ASSERT_TRUE(names.ok) << names.error.message;
  const auto& list = std::get<rtl::OleVariant>(names.values.at(0));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.array->items.size(), 1u);
  EXPECT_EQ(list.array->items[0].text, u"DataSetProvider1");

  DbxResult wrong = client_->Call(
      "TServerMethods1.AS_GetRecords",
      {Text(u"Other"), int64_t{-1}, kNull, int64_t{0}, Text(u""), kNull, kNull, kNull});
  // An unknown provider name fails the whole call, whereas the upper-case spelling further down is
  // accepted, so names are matched without regard to case.
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error.message, "Remote error: Provider not exported: Other");
  EXPECT_EQ(wrong.error.name, "EDatabaseError");

  DbxResult upper =
      client_->Call("TServerMethods1.AS_GetParams", {Text(u"DATASETPROVIDER1"), kNull, kNull});
  EXPECT_TRUE(upper.ok) << upper.error.message;

  DbxResult exec =
      client_->Call("TServerMethods1.AS_Execute",
                    {Text(u"DataSetProvider1"), Text(u"DROP TABLE pictures"), kNull, kNull});
  EXPECT_FALSE(exec.ok);
  EXPECT_EQ(exec.error.message, "Remote error: SimpleDataSet1: Execute not supported");
  // The table can still be read and has both rows, so the DROP never reached MySQL.
  EXPECT_EQ(ReadPictures(*admin_).size(), 2u);
}

TEST_F(Provider, AFiveMegabytePictureArrivesWholeThroughGetRecords) {
  std::string big(5 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern as it goes. Index
  // 0 gives 0, but index 256 gives 1792 + 1, which is 1 as a byte, so a block lost or put in the
  // wrong place would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  admin_->Execute("INSERT INTO `pictures` (`Primary_key`, `Picture`) VALUES (?, ?)",
                  {int64_t{3}, big}, {false, true});
  // The client was started before the row was inserted, yet three rows are expected, so the copy
  // is not filled at connection time.
  DbxResult r = GetRecords(-1);
  ASSERT_TRUE(r.ok) << r.error.message;
  // A picture this large does not fit in the first answer, so the client must have fetched further
  // blocks.
  EXPECT_GT(r.client_pulls, 0);
  Rows rows = PacketRows(r);
  ASSERT_EQ(rows.size(), 3u);
  // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both 5 MB strings.
  EXPECT_TRUE(rows[2].second == big);
}

}  // namespace
