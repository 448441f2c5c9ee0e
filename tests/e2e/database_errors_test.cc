// What a client is told when the database cannot be reached: the failure, never where the
// database is; the server's log has the whole text.
#include <gtest/gtest.h>

#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/spawn.h"

namespace {

using testing_support::DbxClient;
using testing_support::HttpClient;
using testing_support::ServerProcess;

TEST(DatabaseErrors, AnUnreachableDatabaseIsReportedWithoutItsAddress) {
  const uint16_t nowhere = testing_support::FreePort();  // nothing listens there
  ServerProcess server("", "[database]\nhost = 127.0.0.1\nport = " + std::to_string(nowhere) +
                               "\npassword = x\nuser = vornhold_app\n");
  const std::string port = std::to_string(nowhere);

  HttpClient http(server.http_port());
  testing_support::HttpResponse rest =
      http.Request("GET", "/datasnap/rest/TServerMethods1/Hello/x");
  EXPECT_NE(rest.status, 200);
  EXPECT_NE(rest.body.find("The database is not available"), std::string::npos) << rest.body;

  DbxClient dbx(server.tcp_port());
  dbx.Start();
  testing_support::DbxResult call = dbx.Call("TServerMethods1.Hello", {rtl::Text(u"x")});
  ASSERT_FALSE(call.ok);
  EXPECT_NE(call.error.message.find("The database is not available"), std::string::npos)
      << call.raw;
  for (const std::string& told : {rest.body, call.raw}) {
    EXPECT_EQ(told.find("127.0.0.1"), std::string::npos) << told;
    EXPECT_EQ(told.find(port), std::string::npos) << told;
    EXPECT_EQ(told.find("vornhold_app"), std::string::npos) << told;
  }
  EXPECT_EQ(server.Stop(), 0);
  // The operator sees where it tried.
  EXPECT_NE(server.Output().find("127.0.0.1"), std::string::npos) << server.Output();
}

}  // namespace
