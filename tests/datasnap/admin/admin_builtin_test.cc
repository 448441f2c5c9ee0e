// DSAdmin and DSMetadata over REST (and what of them TCP/IP offers): they describe the method
// table they are registered in.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "datasnap/admin/admin_policy.h"
#include "datasnap/admin/builtin_classes.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/tcp/tcp_server_transport.h"
#include "http_fixture.h"
#include "support/dbx_client.h"

namespace {

namespace json = boost::json;
using http_fixture::HttpTest;

// The names stand in the order the listings give them. The text is compared both as parsed JSON
// and, inside the DescribeClass answer, as raw body text, so it must hold no spaces between
// elements. Its eight names are also the 8 in the GetServerMethods row count, and its last name,
// Echo, is that table's last row.
const std::string kFakeMethods =
    R"(["Hello","ApplyUpdates","DataInsert","GetstreamByPackets","Fail","Mix","Add","Echo"])";

class AdminBuiltins : public HttpTest {
 protected:
  // The built-in classes are built over table_, the table they then describe, so DSAdmin and
  // DSMetadata show up in their own listings beside TServerMethods1.
  void SetUp() override { StartService(BaseOptions(), datasnap::admin::BuiltinClasses(table_)); }

  /// The one result element of a successful GET.
  json::value Result(const std::string& path) {
    auto r = Get("/datasnap/rest/" + path);
    // A wrong status does not stop here: the body is printed, and at("result") then throws if the
    // answer is an error object, which also fails the test.
    EXPECT_EQ(r.status, 200) << r.body;
    json::value v = json::parse(r.body);
    return v.at("result").as_array().at(0);
  }

  /// A table answer as rows of column name to value, checking its layout on the way.
  std::vector<json::object> Rows(const std::string& path, size_t columns) {
    // A table answer is column-wise. "table" holds one descriptor per column, and a further member
    // named after each column holds that column's values, so a table of 4 columns has 5 members.
    json::object table = Result(path).as_object();
    const json::array& descriptors = table.at("table").as_array();
    EXPECT_EQ(descriptors.size(), columns);
    EXPECT_EQ(table.size(), columns + 1);
    // The first column sets the row count that the other columns are checked against. With no
    // descriptors at all, at(0) throws.
    size_t count = table.at(descriptors.at(0).as_array().at(0).as_string()).as_array().size();
    std::vector<json::object> rows(count);
    for (size_t i = 0; i < descriptors.size(); ++i) {
      const json::array& d = descriptors[i].as_array();
      EXPECT_EQ(d.size(), 13u);
      EXPECT_EQ(d.at(2).as_int64(), static_cast<int64_t>(i));  // ordinal
      const json::array& values = table.at(d.at(0).as_string()).as_array();
      EXPECT_EQ(values.size(), count) << d.at(0);
      // The second bound matters when a column is shorter than the first: the check above reports
      // it but carries on, and the loop must not read past the column's end.
      for (size_t r = 0; r < count && r < values.size(); ++r) {
        rows[r][d.at(0).as_string()] = values[r];
      }
    }
    return rows;
  }
};

/// What one DSAdmin operation answers over each transport when called without arguments.
enum class Answer {
  kValue,         // a result: over REST the value given, over TCP/IP that value too
  kRestValue,     // a table or JSON value: over REST a result, over TCP/IP "not found"
  kNotSupported,  // on both, the error naming it as not supported here
};
struct Operation {
  const char* name;
  Answer answer;
  /// The REST result element, JSON; null when only its being a table is checked.
  const char* rest = nullptr;
};
// The order is that of DSAdmin's own listing, which is compared with this table index by index,
// and the table's length goes into the GetServerMethods row count. A new operation therefore needs
// its entry at the same place here. A kValue entry must have its JSON text, because the TCP/IP
// check parses it without testing for null.
const Operation kOperations[] = {
    {"GetPlatformName", Answer::kValue, R"("Linux")"},
    {"GetDSServerName", Answer::kValue, R"("DSServer1")"},
    {"ClearResources", Answer::kValue, "true"},
    {"FindPackages", Answer::kRestValue,
     R"({"table":[["PackageName",26,0,0,0,256,255,0,)"
     R"(false,false,0,false,false]],"PackageName":[]})"},
    {"FindClasses", Answer::kRestValue},
    {"FindMethods", Answer::kRestValue},
    {"GetServerClasses", Answer::kRestValue},
    {"GetServerMethods", Answer::kRestValue},
    {"GetServerMethodParameters", Answer::kRestValue},
    {"ListClasses", Answer::kRestValue, R"(["DSAdmin","DSMetadata","TServerMethods1"])"},
    {"ListMethods", Answer::kRestValue, "[]"},
    {"DescribeClass", Answer::kRestValue, "null"},
    {"DescribeMethod", Answer::kRestValue, "null"},
    {"CreateServerClasses", Answer::kNotSupported},
    {"DropServerClasses", Answer::kNotSupported},
    {"CreateServerMethods", Answer::kNotSupported},
    {"DropServerMethods", Answer::kNotSupported},
    {"GetDatabaseConnectionProperties", Answer::kNotSupported},
    {"ConsumeClientChannel", Answer::kNotSupported},
    {"ConsumeClientChannelTimeout", Answer::kNotSupported},
    {"CloseClientChannel", Answer::kNotSupported},
    {"RegisterClientCallbackServer", Answer::kNotSupported},
    {"UnregisterClientCallback", Answer::kNotSupported},
    {"BroadcastToChannel", Answer::kNotSupported},
    {"BroadcastObjectToChannel", Answer::kNotSupported},
    {"NotifyCallback", Answer::kNotSupported},
    {"NotifyObject", Answer::kNotSupported},
};

TEST_F(AdminBuiltins, PlatformNameAndClassListings) {
  EXPECT_EQ(Result("DSAdmin/GetPlatformName/"), json::value(datasnap::admin::PlatformName()));
  EXPECT_EQ(datasnap::admin::PlatformName(), "Linux");
  EXPECT_EQ(Result("DSAdmin/ListClasses/"),
            json::parse(R"(["DSAdmin","DSMetadata","TServerMethods1"])"));
  EXPECT_EQ(Result("DSAdmin/ListMethods/TServerMethods1/"), json::parse(kFakeMethods));
  // Class and method names are found whatever their case, and the slash at the end of the path may
  // be left out.
  EXPECT_EQ(Result("dsadmin/listmethods/tservermethods1"), json::parse(kFakeMethods));
  EXPECT_EQ(Result("DSAdmin/ListMethods/DSMetadata/"), json::parse(R"(["GetDatabase"])"));
  // An unknown class is no error: ListMethods gives an empty array for it, and DescribeClass below
  // gives null.
  EXPECT_EQ(Result("DSAdmin/ListMethods/Nobody/"), json::array());

  auto r = Get("/datasnap/rest/DSAdmin/DescribeClass/TServerMethods1/");
  // Comparing the raw body also fixes the order of the members and the absence of spaces, which a
  // comparison of parsed objects would let pass.
  EXPECT_EQ(r.body, R"({"result":[{"ClassName":"TServerMethods1","LifeCycle":"Session",)"
                    R"("RoleName":"","Methods":)" +
                        kFakeMethods + "}]}");
  EXPECT_EQ(Result("DSAdmin/DescribeClass/DSAdmin/").at("LifeCycle"), "Server");
  EXPECT_TRUE(Result("DSAdmin/DescribeClass/Nobody/").is_null());
}

TEST_F(AdminBuiltins, DescribeMethodGivesTypesAndDirections) {
  auto r = Get("/datasnap/rest/DSAdmin/DescribeMethod/TServerMethods1.GetstreamByPackets/");
  EXPECT_EQ(
      r.body,
      R"({"result":[{"MethodAlias":"TServerMethods1.GetstreamByPackets",)"
      R"("ServerClassName":"TServerMethods1","MethodName":"GetstreamByPackets","RoleName":"",)"
      R"("Parameters":[{"Name":"stream","DBXType":33,"DBXSubType":40,"Direction":1,)"
      R"("TypeName":"TMemoryStream"},{"Name":"packetsize","DBXType":18,"DBXSubType":0,)"
      R"("Direction":1,"TypeName":"Int64"}]}]})");
  // Mix declares three parameters and a result. The result is described as a fourth entry, last in
  // the list, under the name ReturnParameter and with direction 4. GetstreamByPackets above
  // returns nothing and so has no such entry.
  json::value mix = Result("DSAdmin/DescribeMethod/tservermethods1.MIX/");
  EXPECT_EQ(mix.at("Parameters").as_array().size(), 4u);
  EXPECT_EQ(mix.at("Parameters").at(3).at("Name"), "ReturnParameter");
  EXPECT_EQ(mix.at("Parameters").at(3).at("Direction"), 4);
  EXPECT_EQ(
      Result("DSAdmin/DescribeMethod/DSAdmin.ListMethods/").at("Parameters").at(1).at("TypeName"),
      "TJSONArray");
  EXPECT_TRUE(Result("DSAdmin/DescribeMethod/TServerMethods1.NoSuch/").is_null());
}

TEST_F(AdminBuiltins, TablesDescribeTheTableTheyAreRegisteredIn) {
  auto classes = Rows("DSAdmin/GetServerClasses/", 4);
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0], json::parse(R"({"PackageName":"","ClassName":"DSAdmin","RoleName":"",)"
                                    R"("LifeCycle":"Server"})"));
  EXPECT_EQ(classes[2].at("ClassName"), "TServerMethods1");
  EXPECT_EQ(classes[2].at("LifeCycle"), "Session");

  auto methods = Rows("DSAdmin/GetServerMethods/", 4);
  // The count covers all three classes: 27 operations of DSAdmin, GetDatabase of DSMetadata and
  // the 8 methods of TServerMethods1, 36 rows in all.
  EXPECT_EQ(methods.size(), std::size(kOperations) + 1u + 8u);
  EXPECT_EQ(methods.back(), json::parse(R"({"MethodAlias":"TServerMethods1.Echo",)"
                                        R"("ServerClassName":"TServerMethods1",)"
                                        R"("MethodName":"Echo","RoleName":""})"));

  auto params = Rows("DSAdmin/GetServerMethodParameters/", 10);
  // Looks a row up by method and parameter name, so the checks do not depend on row order. A
  // missing row is reported and gives an empty object, on which a following at() throws.
  auto find = [&](std::string alias, std::string name) -> json::object {
    for (const auto& row : params) {
      if (row.at("MethodAlias") == alias.c_str() && row.at("Name") == name.c_str()) return row;
    }
    ADD_FAILURE() << "no row " << alias << " " << name;
    return {};
  };
  // Builds a whole expected row. The direction goes into two columns, and the class name is the
  // part of the alias before the dot: "TServerMethods1.Hello" gives "TServerMethods1".
  auto row = [](std::string alias, std::string method, std::string name, int dir, int type, int sub,
                std::string type_name, std::string unit) {
    json::object o;
    o["MethodAlias"] = alias;
    o["ServerClassName"] = alias.substr(0, alias.find('.'));
    o["MethodName"] = method;
    o["Name"] = name;
    o["ParameterDirection"] = dir;
    o["DBXType"] = type;
    o["DBXSubType"] = sub;
    o["DBXParameterDirection"] = dir;
    o["ParameterTypeName"] = type_name;
    o["ParameterTypeUnit"] = unit;
    return o;
  };
  EXPECT_EQ(find("TServerMethods1.Hello", "s"),
            row("TServerMethods1.Hello", "Hello", "s", 1, 26, 0, "string", "System"));
  // A method without parameters still has one row, with an empty parameter name, zeros and empty
  // type names, so it does not vanish from the table.
  EXPECT_EQ(find("TServerMethods1.ApplyUpdates", ""),
            row("TServerMethods1.ApplyUpdates", "ApplyUpdates", "", 0, 0, 0, "", ""));
  EXPECT_EQ(find("TServerMethods1.DataInsert", "V"),
            row("TServerMethods1.DataInsert", "DataInsert", "V", 1, 35, 0, "OleVariant", "System"));
  EXPECT_EQ(find("TServerMethods1.GetstreamByPackets", "stream"),
            row("TServerMethods1.GetstreamByPackets", "GetstreamByPackets", "stream", 1, 33, 40,
                "TMemoryStream", "System.Classes"));
  EXPECT_EQ(find("TServerMethods1.Mix", "b").at("DBXParameterDirection"), 3);
  EXPECT_EQ(find("TServerMethods1.Mix", "c").at("DBXParameterDirection"), 2);
  EXPECT_EQ(find("DSAdmin.GetServerClasses", "ReturnParameter"),
            row("DSAdmin.GetServerClasses", "GetServerClasses", "ReturnParameter", 4, 23, 0,
                "TDBXReader", "Data.DBXCommon"));
  // Built-in operations never make a module instance.
  EXPECT_EQ(state_.created, 0);
}

TEST_F(AdminBuiltins, GetDatabaseIsOneRowOfTheDbxMetadata) {
  auto rows = Rows("DSMetadata/GetDatabase/", 17);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("QuoteChar"), "\"");
  EXPECT_EQ(rows[0].at("MaxCommands"), 0);
  EXPECT_EQ(rows[0].at("ProductName"), "DataSnap");
  EXPECT_EQ(rows[0].at("ProductVersion"), "1.0.0");
  EXPECT_EQ(rows[0].at("SupportsTransactions"), false);
  EXPECT_EQ(rows[0].at("SupportsParameterMetadata"), true);
  auto r = Get("/datasnap/rest/DSMetadata/GetDatabase/");
  // Rows checks only the name, length and ordinal of a descriptor. These texts fix the other
  // elements for three column types: the third element is the ordinal, here 0, 2 and 3.
  EXPECT_NE(r.body.find(R"(["QuoteChar",26,0,0,0,256,255,0,false,false,0,false,false])"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"(["MaxCommands",6,2,0,0,4,4,0,false,false,0,false,false])"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"(["SupportsTransactions",4,3,0,0,2,2,0,false,false,0,false,false])"),
            std::string::npos);
}

TEST_F(AdminBuiltins, OperationsNotOfferedAreNotFound) {
  // The names cover an unknown method in each built-in class and one that differs from ListMethods
  // in its last letter only, so a near match must not be accepted.
  for (std::string name :
       {"DSAdmin.ClearSession", "DSMetadata.GetProcedures", "DSAdmin.ListMethodz"}) {
    SCOPED_TRACE(name);
    std::string path = name;
    // The path needs a slash where the error text has the dot: "DSAdmin.ClearSession" is requested
    // as DSAdmin/ClearSession.
    path[path.find('.')] = '/';
    auto r = Get("/datasnap/rest/" + path + "/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":")" + name + R"( method not found in the server method list"})");
  }
}

TEST_F(AdminBuiltins, EveryOperationOfTheListingAnswersOverRestAndTcp) {
  datasnap::tcp::TcpOptions tcp_options;
  // Port 0 lets the system pick a free port, so the client can ask for the bound port only after
  // Start.
  tcp_options.port = 0;
  tcp_options.address = "127.0.0.1";
  datasnap::tcp::TcpServerTransport tcp(tcp_options, datasnap::tcp::DbxProtocol());
  // Both transports serve the same table_, so differences between their answers come from the
  // transport and not from what is registered.
  tcp.Start(table_);
  testing_support::DbxClient dbx(tcp.bound_port(), std::chrono::seconds(10));
  dbx.Start();

  // The table covers the listing exactly, in its order.
  json::array listed = Result("DSAdmin/ListMethods/DSAdmin/").as_array();
  // This has to stop the test on a mismatch, since the loop below indexes kOperations by the
  // listing's length.
  ASSERT_EQ(listed.size(), std::size(kOperations)) << listed;
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], kOperations[i].name);

  for (const Operation& op : kOperations) {
    const std::string remote = std::string("DSAdmin.") + op.name;
    SCOPED_TRACE(remote);
    // Only the start of the message is fixed. Finding this text at position 0 leaves the reason
    // after the colon free to differ between operations.
    const std::string not_supported = remote + " is not supported by this server: ";
    auto rest = Get("/datasnap/rest/DSAdmin/" + std::string(op.name) + "/");
    if (op.answer == Answer::kNotSupported) {
      EXPECT_EQ(rest.status, 500);
      EXPECT_EQ(json::parse(rest.body).at("error").as_string().find(not_supported), 0u)
          << rest.body;
    } else {
      ASSERT_EQ(rest.status, 200) << rest.body;
      json::value result = json::parse(rest.body).at("result").as_array().at(0);
      if (op.rest) {
        EXPECT_EQ(result, json::parse(op.rest));
      } else {
        EXPECT_TRUE(result.as_object().contains("table")) << rest.body;
      }
    }
    // Listed and described alike.
    json::value described = Result("DSAdmin/DescribeMethod/" + remote + "/");
    ASSERT_TRUE(described.is_object()) << remote;
    EXPECT_EQ(described.at("MethodName"), op.name);

    testing_support::DbxCommand command = dbx.Prepare(remote);
    // An operation with a table or JSON result is already turned down at the prepare. That leaves
    // no command to execute or close, so the rest of the round is skipped.
    if (op.answer == Answer::kRestValue) {
      EXPECT_FALSE(command.ok());
      EXPECT_EQ(command.error.code, datasnap::dbx_code::kServerMethodMissing);
      continue;
    }
    ASSERT_TRUE(command.ok()) << command.raw;
    // The prepare declares what DescribeMethod does.
    EXPECT_EQ(command.params.size(), described.at("Parameters").as_array().size());
    // One default value is sent for each declared parameter, the return value's slot included,
    // which makes this the call without arguments that the table describes.
    testing_support::DbxResult r =
        dbx.Execute(command, std::vector<datasnap::Value>(command.params.size()));
    // Unlike the REST-only operations, these prepare normally and fail only when executed. The
    // client sees the same text as over REST, behind "Remote error: ".
    if (op.answer == Answer::kNotSupported) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.code, datasnap::dbx_code::kInvalidOperation);
      EXPECT_EQ(r.error.message.find("Remote error: " + not_supported), 0u) << r.error.message;
    } else {
      ASSERT_TRUE(r.ok) << r.raw;
      // The return value is the last parameter. GetPlatformName gives text here and ClearResources
      // a boolean; a value of another type makes std::get throw.
      const datasnap::Value& v = r.values.back();
      if (const auto* text = std::get_if<rtl::Text>(&v)) {
        EXPECT_EQ(json::value(rtl::TextToUtf8(*text)), json::parse(op.rest));
      } else {
        EXPECT_EQ(json::value(std::get<bool>(v)), json::parse(op.rest));
      }
    }
    // Reached after refused executions too, so each prepared command is closed before the next is
    // prepared.
    dbx.CommandClose(command.handle);
  }
  tcp.Stop();
  EXPECT_EQ(state_.created, 0);
}

TEST_F(AdminBuiltins, FindersMatchPatternsOverTheClassesAndMethods) {
  // Gives one column of a finder's answer in table order. The fixed 4 fits both finders, since
  // Rows checks the column count.
  auto names = [&](const std::string& path, const char* column) {
    json::array out;
    for (const json::object& row : Rows(path, 4)) out.push_back(row.at(column));
    return out;
  };
  // The first path segment is the package, left empty by the double slash, and %25 is the URL form
  // of the percent sign. So FindClasses//ds%25 asks for "ds%" in the unnamed package and finds
  // DSAdmin and DSMetadata, whatever the case. A pattern left empty matches everything, while a
  // package name that no class has finds nothing.
  struct Case {
    const char* path;
    const char* column;
    const char* expected;
  } cases[] = {
      {"DSAdmin/FindClasses//", "ClassName", R"(["DSAdmin","DSMetadata","TServerMethods1"])"},
      {"DSAdmin/FindClasses//ds%25", "ClassName", R"(["DSAdmin","DSMetadata"])"},
      {"DSAdmin/FindClasses//*methods1", "ClassName", R"(["TServerMethods1"])"},
      {"DSAdmin/FindClasses/SomePackage/", "ClassName", "[]"},
      {"DSAdmin/FindClasses//Nobody", "ClassName", "[]"},
      {"DSAdmin/FindMethods//TServerMethods1/Get%25", "MethodAlias",
       R"(["TServerMethods1.GetstreamByPackets"])"},
      {"DSAdmin/FindMethods//%25/*Platform*", "MethodAlias", R"(["DSAdmin.GetPlatformName"])"},
      {"DSAdmin/FindMethods//DSMetadata/", "MethodAlias", R"(["DSMetadata.GetDatabase"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(names(c.path, c.column), json::parse(c.expected));
  }
  EXPECT_EQ(Rows("DSAdmin/FindClasses//TServerMethods1", 4).at(0).at("LifeCycle"), "Session");
}

// Needs no running service: the classes are built over an empty table and only their declared
// flags are read.
TEST(AdminBuiltinRows, TablesAndJsonAreOfferedOverRestOnlyAndNoneBlocks) {
  datasnap::MethodTable table;
  for (const datasnap::ServerClass& cls : datasnap::admin::BuiltinClasses(table)) {
    for (const datasnap::Method& m : cls.methods) {
      // Stays false for a method that kOperations does not list, so DSMetadata.GetDatabase is
      // expected over REST only.
      bool over_tcp = false;
      for (const Operation& op : kOperations) {
        if (m.remote_name() == std::string("DSAdmin.") + op.name) {
          // Unsupported operations count as offered over TCP/IP, because their prepare has to
          // succeed before the execution can answer with the error.
          over_tcp = op.answer != Answer::kRestValue;
        }
      }
      EXPECT_EQ(m.offered_over_tcp, over_tcp) << m.remote_name();
      EXPECT_FALSE(m.may_block) << m.remote_name();
    }
  }
}

TEST(AdminPatterns, WildcardsStandForAnyRun) {
  using datasnap::admin::policy::MatchesPattern;
  // An empty pattern matches any name; one without wildcards must cover the whole name, so "Hell"
  // does not match "Hello". Both % and * stand for any run, even an empty one, as "Hello%%" shows.
  // "*ab" against "aab" needs a second try: taking the first a leaves "ab" facing "b", so the
  // wildcard has to take one letter more.
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"Hello", "", true},      {"Hello", "hello", true},
      {"Hello", "Hell", false}, {"Hello", "%", true},
      {"Hello", "H*o", true},   {"Hello", "*l*l*", true},
      {"Hello", "*x*", false},  {"", "%", true},
      {"", "a", false},         {"AS_GetRecords", "as_%", true},
      {"aab", "*ab", true},     {"Hello", "Hello%%", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
  }
}

}  // namespace
