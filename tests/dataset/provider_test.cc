/*
 * Checks how a DataSetProvider turns the rows of a TableCopy into packets and applies the delta
 * packets that come back. GetRecords and RowRequest read from the copy; the provider's
 * ApplyUpdates changes only the copy and its change log, and the copy's own ApplyUpdates then
 * stores the pending changes in the database. The fixture's tests work on the `pictures` table of
 * a sandbox server, which is reset before each. The last test fills a copy from a table in memory
 * and compares it with a plain map after thousands of changes.
 */
#include "dataset/provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "dataset/data_packet.h"
#include "dataset/packet_reader.h"
#include "dataset/packet_values.h"
#include "dataset/packet_writer.h"
#include "packet_fixtures.h"
#include "support/allocation_meter.h"
#include "support/sandbox.h"

namespace {

using namespace dataset;
using testing_support::ReadPictures;
using testing_support::ResetPictures;
using testing_support::Sandbox;

// Holds two connections: the copy works through conn_, while admin_ prepares the table and reads
// it back. A test that looks through admin_ therefore sees what reached the database, not what the
// copy holds.
class ProviderTest : public ::testing::Test {
 protected:
  // The table has to be reset before Open, because the copy takes its rows when it is opened.
  void SetUp() override {
    admin_ = Sandbox::Get().Connect();
    ResetPictures(*admin_, {1, 2, 3});
    Open();
  }
  // Also called in the middle of a test that alters the table, to get a copy that knows the new
  // columns. The provider is built last, on a copy that is already open.
  void Open() {
    conn_ = Sandbox::Get().Connect();
    copy_ = std::make_unique<TableCopy>("SimpleDataSet1", *conn_, "pictures", keys_, openings_);
    copy_->Open();
    provider_ = std::make_unique<DataSetProvider>("DataSetProvider1", *copy_);
  }
  // A delta has the same fields as a table packet and is marked as one by the DATASET_DELTA
  // property. The fields come from the open copy, because a packet with other fields is refused.
  DataPacket Delta() {
    DataPacket p = TablePacket(copy_->columns());
    p.properties.push_back(Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
    return p;
  }
  void Add(DataPacket& p, std::vector<db::Value> values, uint8_t status) {
    AppendRow(p, copy_->columns(), values, status);
  }
  /// The server-wide state every copy of a test shares, as a server's copies do; a test changes
  /// the table's columns between copies, so each copy reads them.
  dataset::KeyBook keys_;
  dataset::TableOpenings openings_{
      dataset::TableOpenings::Options{.columns_kept = std::chrono::milliseconds(0)}};
  // Members are destroyed in reverse order, so the provider goes before the copy, the copy before
  // its connection, and all of them before the shared keys_ and openings_ above.
  std::unique_ptr<db::Connection> admin_, conn_;
  std::unique_ptr<TableCopy> copy_;
  std::unique_ptr<DataSetProvider> provider_;
};

// Applies one delta twice under different limits. Two of its four changes fail: with a limit of 1
// that is too many and the whole call is undone, while -1 sets no limit and keeps the two that
// worked. The second pass succeeds only if the first left nothing behind.
TEST_F(ProviderTest, MoreFailuresThanMaxErrorsUndoEverythingTheCallApplied) {
  DataPacket p = Delta();
  Add(p, {int64_t{10}, std::string("new")}, record_status::kInserted);
  Add(p, {int64_t{1}, std::monostate{}}, record_status::kDeleted);
  Add(p, {int64_t{8}, std::monostate{}}, record_status::kDeleted);  // not there
  Add(p, {int64_t{9}, std::monostate{}}, record_status::kDeleted);  // not there
  const std::string delta = WritePacket(p);
  struct Case {
    int max_errors;
    int record_count;
    size_t pending;
  } cases[] = {{1, 3, 0}, {-1, 3, 2}};  // undone; then every change tried, two applied
  for (const Case& c : cases) {
    int errors = 0;
    auto result = provider_->ApplyUpdates(delta, c.max_errors, errors);
    EXPECT_EQ(errors, 2);
    ASSERT_TRUE(result.has_value());
    DataPacket error_packet = ReadPacket(*result);
    EXPECT_EQ(error_packet.records.size(), 2u);
    EXPECT_EQ(copy_->RecordCount(), c.record_count) << c.max_errors;
    EXPECT_EQ(copy_->change_log().size(), c.pending) << c.max_errors;
  }
  // Only now does the database change. The table then holds keys 2, 3 and 10, which the checks
  // below read through the other connection.
  EXPECT_EQ(copy_->ApplyUpdates().refused(), 0);
  auto rows = ReadPictures(*admin_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, 2);
  EXPECT_EQ(rows[2], (std::pair<int, std::optional<std::string>>{10, "new"}));
}

// The row with key 20 exists only as a pending insert when the second delta deletes it. Undoing
// that delete has to bring back both the row and its single entry in the change log, giving 3 + 1
// = 4 rows.
TEST_F(ProviderTest, UndoPutsBackARowInsertedEarlierAndDeletedInTheSameCall) {
  int errors = 0;
  DataPacket first = Delta();
  Add(first, {int64_t{20}, std::string("pending")}, record_status::kInserted);
  ASSERT_FALSE(provider_->ApplyUpdates(WritePacket(first), 0, errors).has_value());
  DataPacket second = Delta();
  Add(second, {int64_t{20}, std::monostate{}}, record_status::kDeleted);
  Add(second, {int64_t{99}, std::monostate{}}, record_status::kDeleted);  // fails: undo
  ASSERT_TRUE(provider_->ApplyUpdates(WritePacket(second), 0, errors).has_value());
  EXPECT_EQ(copy_->RecordCount(), 4);
  ASSERT_EQ(copy_->change_log().size(), 1u);
  int recs = 0;
  DataPacket all = ReadPacket(provider_->GetRecords(-1, 0, recs));
  EXPECT_EQ(recs, 4);
}

// With three rows, pages of two hold 2 rows, then 1, and the short page sends the next call back
// to the start. The position is then 2, so a plain call would return the one row left; kReset
// returns 2 because it starts from the first.
TEST_F(ProviderTest, PositiveCountsPageThroughTheRowsAndStartOverAtTheEnd) {
  int recs = 0;
  std::vector<int> pages;
  for (int i = 0; i < 3; ++i) {
    provider_->GetRecords(2, 0, recs);
    pages.push_back(recs);
  }
  EXPECT_EQ(pages, (std::vector<int>{2, 1, 2}));
  provider_->GetRecords(2, DataSetProvider::kReset, recs);
  EXPECT_EQ(recs, 2);
  EXPECT_THROW(provider_->GetRecords(-1, DataSetProvider::kXml, recs), DatabaseError);
}

TEST_F(ProviderTest, PagesAreTheBytesThePacketStructureWritesForTheirRows) {
  // Live rows 1, 3, 4 (null picture), 5 and 6 (started, posted by the first call); 2 is deleted.
  DataPacket p = Delta();
  Add(p, {int64_t{4}, std::monostate{}}, record_status::kInserted);
  Add(p, {int64_t{5}, std::string("five")}, record_status::kInserted);
  Add(p, {int64_t{2}, std::monostate{}}, record_status::kDeleted);
  int errors = 0;
  ASSERT_FALSE(provider_->ApplyUpdates(WritePacket(p), 0, errors).has_value());
  // Leaves a row started but not posted. The first GetRecords call posts it, even though that call
  // asks for no rows, and all later pages count it.
  copy_->Insert();
  copy_->SetField(0, int64_t{6});
  struct Case {
    int count;
    int options;
    // The position carries over from case to case, so their order matters. A page cut short by the
    // end sets it back to the first row, as does a request for all rows; a page ending exactly on
    // the last row does not, and an empty page follows.
    std::vector<size_t> live;  ///< which live rows the packet holds
  } cases[] = {
      {0, 0, {}},  // metadata only; the started row is posted first
      {3, 0, {0, 1, 2}},
      {3, 0, {3, 4}},  // the end: the next page starts at the first again
      {2, 0, {0, 1}},
      {0, 0, {}},         // does not move the position
      {3, 0, {2, 3, 4}},  // ends exactly at the last row ...
      {2, 0, {}},         // ... so the next page is empty, and the one after starts over
      {1, 0, {0}},
      {-1, 0, {0, 1, 2, 3, 4}},
      {1, 0, {0}},  // after all rows, from the first
      {1, DataSetProvider::kReset, {0}},
      {9, DataSetProvider::kMetaData, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " rows, options " + std::to_string(c.options));
    int recs = -1;
    const std::string written = provider_->GetRecords(c.count, c.options, recs);
    // Gathered after the call, since GetRecords may add the started row. Deleted rows stay in
    // rows() with a mark, so they are skipped here to get the numbering that `live` uses.
    std::vector<const Row*> live;
    for (const Row& r : copy_->rows()) {
      if (!r.deleted) live.push_back(&r);
    }
    ASSERT_EQ(live.size(), 5u);
    DataPacket expected = TablePacket(copy_->columns());
    for (size_t i : c.live) AppendRow(expected, copy_->columns(), live[i]->values);
    EXPECT_EQ(recs, static_cast<int>(c.live.size()));
    EXPECT_EQ(packet_test::ToHex(written), packet_test::ToHex(WritePacket(expected)));
  }
}

// The request carries the key with a null picture, and the row is found by the key alone. A key
// that is not there still gets an answer, a packet with metadata and no records.
TEST_F(ProviderTest, ARowRequestAnswersWithTheLocatedRowsBytes) {
  struct Case {
    int64_t key;
    std::vector<db::Value> answer;  ///< empty: no row
  } cases[] = {{3, {int64_t{3}, std::string("row3")}}, {9, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    DataPacket request = TablePacket(copy_->columns());
    AppendRow(request, copy_->columns(), {c.key, std::monostate{}});
    const auto written = provider_->RowRequest(WritePacket(request), 1);
    ASSERT_TRUE(written.has_value());
    DataPacket expected = TablePacket(copy_->columns());
    if (!c.answer.empty()) AppendRow(expected, copy_->columns(), c.answer);
    EXPECT_EQ(packet_test::ToHex(*written), packet_test::ToHex(WritePacket(expected)));
  }
}

TEST_F(ProviderTest, APacketOfOtherFieldsIsRefusedBeforeItsRecordsAreRead) {
  // A third field, then 4 MiB of records: refused for its fields at the cost of its metadata.
  DataPacket shape = TablePacket(copy_->columns());
  shape.fields.push_back(shape.fields.front());
  shape.fields.back().name = "Extra";
  // 2,097,152 records of 2 bytes make the 4 MiB.
  const size_t count = size_t{2} << 20;
  std::string packet = WritePacketHead(shape, count);
  // The second byte holds two bits a field: 0x15 is 01 01 01, null for all three fields, so no
  // cell data follows.
  for (size_t i = 0; i < count; ++i) packet += std::string("\x04\x15", 2);
  const std::function<void()> calls[] = {
      [&] {
        int errors = 0;
        provider_->ApplyUpdates(packet, -1, errors);
      },
      [&] { provider_->RowRequest(packet, 1); },
  };
  for (const auto& call : calls) {
    std::string error;
    // Starts counting after the packet is built, so the peak covers the call alone. 64 KiB is a
    // 64th of the packet and leaves no room for reading its records.
    testing_support::AllocationMeter meter;
    try {
      call();
    } catch (const DatabaseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "The packet's fields do not match the table's");
    EXPECT_LT(meter.peak(), size_t{64} << 10);
  }
  EXPECT_EQ(copy_->change_log().size(), 0u);
}

TEST_F(ProviderTest, FurtherColumnsAreDescribedAndStoringWritesOnlyTheTwoFixedOnes) {
  admin_->Execute(
      "ALTER TABLE `pictures` ADD COLUMN `Label` VARCHAR(20) NULL, ADD COLUMN `Taken` DATETIME "
      "NULL, ADD COLUMN `Price` DECIMAL(8,2) NOT NULL DEFAULT 0",
      {});
  try {
    // Opens a fresh copy, since the one from SetUp was described before the columns were added.
    Open();
    int recs = 0;
    DataPacket packet = ReadPacket(provider_->GetRecords(-1, 0, recs));
    ASSERT_EQ(packet.fields.size(), 5u);
    EXPECT_EQ(packet.fields[2].name, "Label");
    DataPacket p = Delta();
    Add(p,
        {int64_t{4}, std::string("img"), std::string("caf\xC3\xA9"),
         std::string("2024-02-29 13:45:00"), std::string("12.50")},
        record_status::kInserted);
    int errors = 0;
    EXPECT_FALSE(provider_->ApplyUpdates(WritePacket(p), -1, errors).has_value());
    copy_->Insert();
    // Only the key is given, so the server's defaults have to fill the rest: null for Label and
    // Taken, 0.00 for Price.
    copy_->SetField(0, int64_t{5});
    EXPECT_EQ(copy_->ApplyUpdates().refused(), 0);
    // Sorted by Label, and MySQL puts nulls first in ascending order, so rows[0] is key 5 and
    // rows[1] is key 4.
    db::Table t = admin_->Select(
        "SELECT `Label`, `Taken`, `Price` FROM `pictures` WHERE `Primary_key` >= 4 ORDER BY 1");
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0][0], db::Value{});  // defaults for the row giving no value
    EXPECT_EQ(t.rows[0][2], db::Value{std::string("0.00")});
    EXPECT_EQ(t.rows[1][0], db::Value{std::string("caf\xC3\xA9")});
    EXPECT_EQ(t.rows[1][1], db::Value{std::string("2024-02-29 13:45:00")});
    EXPECT_EQ(t.rows[1][2], db::Value{std::string("12.50")});
  } catch (...) {
    // The table outlives this test, so an exception has to drop the added columns before it
    // travels on; otherwise the next test would find five columns.
    admin_->Execute("ALTER TABLE `pictures` DROP `Label`, DROP `Taken`, DROP `Price`", {});
    throw;
  }
  admin_->Execute("ALTER TABLE `pictures` DROP `Label`, DROP `Taken`, DROP `Price`", {});
}

// Deltas of thousands of changes, each finding its row through the copy's index: the copy ends
// as a plain map of key to picture given the same changes says, with MaxErrors undoing a whole
// delta; a delta of more changes than one may hold is refused before any is applied.
TEST(ProviderManyChanges, TheCopyEndsAsTheChangesSay) {
  struct Change {
    char kind;  ///< 'I'nsert key, 'M'odify the row of key to `to`, 'D'elete the row of key
    int64_t key;
    int64_t to = 0;
  };
  using Changes = std::vector<Change>;
  // Makes `count` changes of one kind, `step` apart. range('M', 1, 5000, 2, 20000) moves the odd
  // keys 1 to 9999 to 20001 to 29999; inserts and deletes ignore the shifted key.
  auto range = [](char kind, int64_t first, int64_t count, int64_t step, int64_t shift) {
    Changes out;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t key = first + i * step;
      out.push_back({kind, key, key + shift});
    }
    return out;
  };
  auto join = [](Changes a, const Changes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Changes spread;  // 10,000 modifies, every row once, in no order of the rows
  for (int64_t j = 0; j < 10000; ++j) {
    // 7919 shares no factor with 10000, so the products pass through every remainder once: keys 1,
    // 7920, 5839 and so on, none of them twice.
    const int64_t key = j * 7919 % 10000 + 1;
    spread.push_back({'M', key, key});
  }
  struct Case {
    const char* name;
    int64_t rows;
    std::vector<Changes> deltas;
    int max_errors;
    std::vector<int> errors;  ///< per delta; -1: refused whole
    // Counts changes after merging, not those sent. Deleting a row inserted earlier leaves nothing
    // pending, so 3,000 inserts with 1,500 deleted again leave 1,500; deleting a moved row leaves
    // one change, so 5,000 moves and 2,500 deletes leave 5,000.
    size_t pending;
  } cases[] = {
      {"9,999 inserts, then a modify that finds nothing: undone",
       10,
       {join(range('I', 11, 9999, 1, 0), {{'M', 99999, 5}})},
       0,
       {1},
       0},
      {"the same kept, but for the failed modify",
       10,
       {join(range('I', 11, 9999, 1, 0), {{'M', 99999, 5}})},
       -1,
       {1},
       9999},
      {"10,000 modifies spread over 10,000 rows", 10000, {spread}, 0, {0}, 10000},
      {"keys moved, then found by the new ones; an undone delete of them and a kept one",
       10000,
       {range('M', 1, 5000, 2, 20000),
        join(range('D', 20001, 2500, 4, 0), {{'D', 5, 0}}),  // 5 moved away: undone
        range('D', 20003, 2500, 4, 0)},
       0,
       {0, 1, 0},
       5000},
      {"10,000 deletes of every other row", 20000, {range('D', 2, 10000, 2, 0)}, 0, {0}, 10000},
      {"inserted, modified and deleted again within one delta",
       100,
       {join(join(range('I', 101, 3000, 1, 0), range('M', 101, 3000, 1, 10000)),
             range('D', 10101, 1500, 2, 0))},
       0,
       {0},
       1500},
      {"10,001 changes: refused whole", 10, {range('I', 11, 10001, 1, 0)}, -1, {-1}, 0},
  };
  // The sample table's columns as the server describes them: INT primary key, LONGBLOB.
  const std::vector<db::Column> columns = {
      db::Column{"Primary_key", 3, 1 | 2, 11, 0, 63},
      db::Column{"Picture", 252, 16 | 128, 4294967295u, 0, 63}};
  auto picture = [](int64_t key) { return "p" + std::to_string(key); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Table t;
    t.columns = columns;
    std::map<int64_t, std::string> model;
    for (int64_t k = 1; k <= c.rows; ++k) {
      t.rows.push_back({k, std::string("row")});
      model[k] = "row";
    }
    TableCopy copy("SimpleDataSet1", "pictures", std::move(t));
    DataSetProvider provider("DataSetProvider1", copy);
    for (size_t d = 0; d < c.deltas.size(); ++d) {
      DataPacket p = TablePacket(columns);
      p.properties.push_back(Property::MakeInteger("DATASET_DELTA", 1, 4, 1));
      // Kept so that the model can go back as a whole, in the same way as the copy undoes a delta.
      auto before = model;
      int failed = 0;
      for (const Change& ch : c.deltas[d]) {
        if (ch.kind == 'I') {
          AppendRow(p, columns, {ch.key, picture(ch.key)}, record_status::kInserted);
          model[ch.key] = picture(ch.key);
          continue;
        }
        // A modify takes two records, the original row and then its new values, but counts as one
        // change: 10,000 of them are accepted under the limit of 10000. The original needs only
        // its key.
        AppendRow(p, columns, {ch.key, std::monostate{}},
                  ch.kind == 'M' ? record_status::kOriginal : record_status::kDeleted);
        if (ch.kind == 'M')
          AppendRow(p, columns, {ch.to, picture(ch.to)}, record_status::kModified);
        // erase returns 0 for a key that is not there, which is the case where the provider
        // reports an error. A modify removes the old key first and enters the new one after, so a
        // row can also keep its key.
        if (!model.erase(ch.key)) {
          ++failed;
        } else if (ch.kind == 'M') {
          model[ch.to] = picture(ch.to);
        }
      }
      // Applies the provider's own rule to the model: a refused delta changes nothing, and neither
      // does one with more failures than a limit of zero or above allows.
      if (c.errors[d] < 0 || (c.max_errors >= 0 && failed > c.max_errors)) model = before;
      int errors = 0;
      if (c.errors[d] < 0) {
        try {
          provider.ApplyUpdates(WritePacket(p), c.max_errors, errors);
          ADD_FAILURE() << "applied";
        } catch (const PacketError& e) {
          EXPECT_NE(std::string(e.what()).find("a delta holds at most 10000 changes"),
                    std::string::npos)
              << e.what();
        }
        continue;
      }
      EXPECT_EQ(provider.ApplyUpdates(WritePacket(p), c.max_errors, errors).has_value(),
                c.errors[d] > 0);
      EXPECT_EQ(errors, c.errors[d]) << "delta " << d;
    }
    std::map<int64_t, std::string> held;
    for (const Row& r : copy.rows()) {
      if (!r.deleted) held[std::get<int64_t>(r.values[0])] = std::get<std::string>(r.values[1]);
    }
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not thousands of
    // entries.
    EXPECT_TRUE(held == model) << held.size() << " rows held, " << model.size() << " expected";
    EXPECT_EQ(copy.RecordCount(), static_cast<int>(model.size()));
    EXPECT_EQ(copy.change_log().size(), c.pending);
    // Every held row is found by its values, and none by a key it no longer has.
    for (const auto& [key, pic] : model) {
      const Row* r = copy.Locate({key, std::monostate{}});
      ASSERT_NE(r, nullptr) << key;
      EXPECT_EQ(std::get<std::string>(r->values[1]), pic);
    }
    for (const Change& ch : c.deltas.back()) {
      // A key from the last delta may still be held, for instance after an undone call or a modify
      // that kept its key; only those gone from the model must not be found.
      if (!model.contains(ch.key)) {
        EXPECT_EQ(copy.Locate({ch.key, std::monostate{}}), nullptr) << ch.key;
      }
    }
  }
}

}  // namespace
