// DSAdmin and DSMetadata over REST: they describe the method table they are registered in.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "datasnap/admin/builtin_classes.h"
#include "http_fixture.h"

namespace {

namespace json = boost::json;
using http_fixture::HttpTest;

const std::string kFakeMethods =
    R"(["Hello","ApplyUpdates","DataInsert","GetstreamByPackets","Fail","Mix","Add","Echo"])";

class AdminBuiltins : public HttpTest {
 protected:
  void SetUp() override { StartService(BaseOptions(), datasnap::admin::BuiltinClasses(table_)); }

  /// The one result element of a successful GET.
  json::value Result(const std::string& path) {
    auto r = Get("/datasnap/rest/" + path);
    EXPECT_EQ(r.status, 200) << r.body;
    json::value v = json::parse(r.body);
    return v.at("result").as_array().at(0);
  }

  /// A table answer as rows of column name to value, checking its layout on the way.
  std::vector<json::object> Rows(const std::string& path, size_t columns) {
    json::object table = Result(path).as_object();
    const json::array& descriptors = table.at("table").as_array();
    EXPECT_EQ(descriptors.size(), columns);
    EXPECT_EQ(table.size(), columns + 1);
    size_t count = table.at(descriptors.at(0).as_array().at(0).as_string()).as_array().size();
    std::vector<json::object> rows(count);
    for (size_t i = 0; i < descriptors.size(); ++i) {
      const json::array& d = descriptors[i].as_array();
      EXPECT_EQ(d.size(), 13u);
      EXPECT_EQ(d.at(2).as_int64(), static_cast<int64_t>(i));  // ordinal
      const json::array& values = table.at(d.at(0).as_string()).as_array();
      EXPECT_EQ(values.size(), count) << d.at(0);
      for (size_t r = 0; r < count && r < values.size(); ++r) {
        rows[r][d.at(0).as_string()] = values[r];
      }
    }
    return rows;
  }
};

TEST_F(AdminBuiltins, PlatformNameAndClassListings) {
  EXPECT_EQ(Result("DSAdmin/GetPlatformName/"), json::value(datasnap::admin::PlatformName()));
  EXPECT_EQ(datasnap::admin::PlatformName(), "Linux");
  EXPECT_EQ(Result("DSAdmin/ListClasses/"),
            json::parse(R"(["DSAdmin","DSMetadata","TServerMethods1"])"));
  EXPECT_EQ(Result("DSAdmin/ListMethods/TServerMethods1/"), json::parse(kFakeMethods));
  EXPECT_EQ(Result("dsadmin/listmethods/tservermethods1"), json::parse(kFakeMethods));
  EXPECT_EQ(Result("DSAdmin/ListMethods/DSMetadata/"), json::parse(R"(["GetDatabase"])"));
  EXPECT_EQ(Result("DSAdmin/ListMethods/Nobody/"), json::array());

  auto r = Get("/datasnap/rest/DSAdmin/DescribeClass/TServerMethods1/");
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
  EXPECT_EQ(methods.size(), 8u + 1u + 8u);
  EXPECT_EQ(methods.back(), json::parse(R"({"MethodAlias":"TServerMethods1.Echo",)"
                                        R"("ServerClassName":"TServerMethods1",)"
                                        R"("MethodName":"Echo","RoleName":""})"));

  auto params = Rows("DSAdmin/GetServerMethodParameters/", 10);
  auto find = [&](std::string alias, std::string name) -> json::object {
    for (const auto& row : params) {
      if (row.at("MethodAlias") == alias.c_str() && row.at("Name") == name.c_str()) return row;
    }
    ADD_FAILURE() << "no row " << alias << " " << name;
    return {};
  };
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
  EXPECT_NE(r.body.find(R"(["QuoteChar",26,0,0,0,256,255,0,false,false,0,false,false])"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"(["MaxCommands",6,2,0,0,4,4,0,false,false,0,false,false])"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"(["SupportsTransactions",4,3,0,0,2,2,0,false,false,0,false,false])"),
            std::string::npos);
}

TEST_F(AdminBuiltins, OperationsNotOfferedAreNotFound) {
  for (std::string name : {"DSAdmin.ClearResources", "DSAdmin.GetDSServerName",
                           "DSMetadata.GetProcedures", "DSAdmin.ListMethodz"}) {
    SCOPED_TRACE(name);
    std::string path = name;
    path[path.find('.')] = '/';
    auto r = Get("/datasnap/rest/" + path + "/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":")" + name + R"( method not found in the server method list"})");
  }
}

TEST(AdminBuiltinRows, OnlyThePlatformNameIsOfferedOverTcpAndNoneBlocks) {
  datasnap::MethodTable table;
  for (const datasnap::ServerClass& cls : datasnap::admin::BuiltinClasses(table)) {
    for (const datasnap::Method& m : cls.methods) {
      EXPECT_EQ(m.offered_over_tcp, m.remote_name() == "DSAdmin.GetPlatformName")
          << m.remote_name();
      EXPECT_FALSE(m.may_block) << m.remote_name();
    }
  }
}

}  // namespace
