// REST calls end to end: request in, status, body and what the method received out.

#include <gtest/gtest.h>

#include "datasnap/admin/builtin_classes.h"
#include "datasnap/http/rest_handler.h"
#include "http_fixture.h"

namespace {

using http_fixture::HttpTest;

// Has no trailing slash, so targets write it themselves, as in "~/Hello". Rows that need another
// letter case, an escaped class name or another class spell the whole path out instead.
constexpr std::string_view kBase = "/datasnap/rest/TServerMethods1";

// Rows fill these fields by position, so a field added or moved here shifts the values in every
// table below. All but the status are strings, so a swap of two of them still compiles.
struct Case {
  std::string method;
  std::string target;  ///< "~" stands for kBase
  std::string body;
  int status;
  std::string answer;
  /// What the fake recorded; "" for "no call".
  std::string call;
};

// Replaces only a leading "~": "~/Hello/x/" becomes "/datasnap/rest/TServerMethods1/Hello/x/".
// Escapes in the target are left as written, because how the service decodes them is part of what
// the rows check.
std::string Expand(const std::string& target) {
  return target.starts_with("~") ? std::string(kBase) + target.substr(1) : target;
}

// The name goes into the JSON text unescaped, so callers pass it the way the answer spells it.
// That is why the long-name row passes a backslash and "u2026" rather than the ellipsis itself.
std::string NotFound(std::string_view name) {
  return R"({"error":")" + std::string(name) + R"( method not found in the server method list"})";
}

const std::string kEmpty = R"({"result":[]})";
const std::string kTypecast = R"({"error":"Invalid class typecast"})";

// The service starts anew for each test, since GoogleTest builds a fresh fixture every time. Tests
// therefore share no recorded calls and can run in any order.
class RestRouting : public HttpTest {
 protected:
  void SetUp() override { StartService(BaseOptions()); }

  // Sends the rows one after another to the same service and compares status, whole body and
  // recorded calls. The checks are EXPECTs, so one failing row does not hide the ones after it,
  // and the trace tells which row failed.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      // Without this the calls of earlier rows would still be in the record, and the comparisons
      // below would fail from the second recorded call on.
      state_.Clear();
      auto r = Call(c.method, Expand(c.target), c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.answer);
      auto calls = state_.Calls();
      // An empty call means that nothing was recorded, not that nothing ran: the Add, Echo and Mix
      // rows succeed with 200 and still leave no record.
      if (c.call.empty()) {
        // The streamed part is evaluated only when the check fails, which is when there is at
        // least one call, so front() is never taken from an empty list.
        EXPECT_TRUE(calls.empty()) << calls.front();
      } else {
        // Compares the whole list, so a method that ran twice for one request fails too.
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
      }
    }
  }
};

// An unquoted name gets a prefix from the verb: POST looks for updateHello, PUT for acceptHello,
// DELETE for cancelHello, and GET adds none. A name in %22 quotes is looked up as it stands under
// each verb tried here.
TEST_F(RestRouting, PathsVerbsAndNames) {
  // The path is split before it is decoded, so a%2Fb arrives as the single parameter "a/b" while
  // a/b counts as two. Malformed escapes stay as text, and a byte that is not UTF-8 becomes
  // U+FFFD. In the long-name row "TServerMethods1." takes 16 characters, which leaves 240 of the
  // 256 for the M's.
  Check({
      {"GET", "~/Hello/abc/", "", 200, kEmpty, "Hello:abc"},
      {"GET", "~/Hello/abc", "", 200, kEmpty, "Hello:abc"},
      {"GET", "/datasnap/rest/tservermethods1/HELLO/abc/", "", 200, kEmpty, "Hello:abc"},
      {"GET", "/DataSnap/REST/TServerMethods1/Hello/abc/", "", 200, kEmpty, "Hello:abc"},
      {"GET", "/datasnap/rest/%54ServerMethods1/%48ello/abc/", "", 200, kEmpty, "Hello:abc"},
      {"GET", "~/Hello//", "", 200, kEmpty, "Hello:"},
      {"GET", "~/Hello/", "", 200, kEmpty, "Hello:"},
      {"GET", "~/Hello", "", 200, kEmpty, "Hello:"},
      {"GET", "~/Hello/a+b%20c%C3%A9/", "", 200, kEmpty, "Hello:a+b c\xC3\xA9"},
      {"GET", "~/Hello/a%2Fb/", "", 200, kEmpty, "Hello:a/b"},
      {"GET", "~/Hello/a?b/c", "", 200, kEmpty, "Hello:a"},
      {"GET", "~/Hello/100%/", "", 200, kEmpty, "Hello:100%"},
      {"GET", "~/Hello/%zz%4/", "", 200, kEmpty, "Hello:%zz%4"},
      {"GET", "~/Hello/%FFx/", "", 200, kEmpty, "Hello:\xEF\xBF\xBDx"},
      {"GET", "~/Hello/x/?sid=&json=true&ss.r=1", "", 200, kEmpty, "Hello:x"},
      {"GET", "~/Hello/a/b/", "", 500,
       R"({"error":"Server method TServerMethods1.Hello consumed only 1 input parameters out of 2. Either call with more parameters or change method definition."})",
       ""},
      {"POST", "~/Hello/x/", "", 500, NotFound("TServerMethods1.updateHello"), ""},
      {"PUT", "~/Hello/x/", "", 500, NotFound("TServerMethods1.acceptHello"), ""},
      {"DELETE", "~/Hello/x/", "", 500, NotFound("TServerMethods1.cancelHello"), ""},
      {"POST", "~/%22Hello%22/x/", "", 200, kEmpty, "Hello:x"},
      {"PUT", "~/%22Hello%22/", R"("abc")", 200, kEmpty, "Hello:abc"},
      {"GET", "~/%22Hello%22/x/", "", 200, kEmpty, "Hello:x"},
      {"POST", "~/%22Hello%22/", R"("abc")", 200, kEmpty, "Hello:abc"},
      {"POST", "~/%22Hello%22/", R"({"_parameters":["abc"]})", 200, kEmpty, "Hello:abc"},
      {"POST", "~/%22Hello%22/", "abc", 500, R"({"error":"Invalid JSON format"})", ""},
      {"POST", "~/%22Hello%22/", R"("a" "b")", 500, R"({"error":"Invalid JSON format"})", ""},
      {"POST", "~/%22Hello%22/", "5", 500, kTypecast, ""},
      {"POST", "~/%22Hello%22/x/", R"("y")", 500,
       R"({"error":"Server method TServerMethods1.Hello consumed only 1 input parameters out of 2. Either call with more parameters or change method definition."})",
       ""},
      {"GET", "~/Hello/", "ignored", 200, kEmpty, "Hello:"},
      {"GET", "~/NoSuch/", "", 500, NotFound("TServerMethods1.NoSuch"), ""},
      {"GET", "/datasnap/rest/Nobody/Hello/", "", 500, NotFound("Nobody.Hello"), ""},
      // a long name is repeated only as far as its first 256 characters
      {"GET", "~/" + std::string(1000, 'M') + "/", "", 500,
       NotFound("TServerMethods1." + std::string(240, 'M') + "\\u2026"), ""},
      {"GET", "~/ApplyUpdates/", "", 200, kEmpty, "ApplyUpdates"},
  });
}

// Elements from -128 to 255 are taken as bytes, negative ones modulo 256: -1 is recorded as ff and
// -128 as 80. One element outside that range, or written as a fraction like 2.0, refuses the whole
// array. A missing second parameter counts as 0.
TEST_F(RestRouting, StreamsAreByteArrays) {
  // Quoted because a plain name under POST would be looked up with the "update" prefix.
  const std::string stream = "~/%22GetstreamByPackets%22/";
  Check({
      {"POST", stream, R"({"_parameters":[[1,2,255,-1],3]})", 200, kEmpty,
       "GetstreamByPackets:0102ffff/3"},
      {"POST", stream, R"({"_parameters":[[-128,127,0],3]})", 200, kEmpty,
       "GetstreamByPackets:807f00/3"},
      {"POST", stream, R"({"_parameters":[[],1]})", 200, kEmpty, "GetstreamByPackets:/1"},
      {"POST", stream, R"({"_parameters":[[1,2,3]]})", 200, kEmpty, "GetstreamByPackets:010203/0"},
      {"POST", stream, R"({"_parameters":[[1,2,300],3]})", 500, kTypecast, ""},
      {"POST", stream, R"({"_parameters":[[1,-129],3]})", 500, kTypecast, ""},
      {"POST", stream, R"({"_parameters":[[1,2.0],3]})", 500, kTypecast, ""},
      {"POST", stream, R"({"_parameters":["AQI=",3]})", 500, kTypecast, ""},
      {"POST", stream, R"({"_parameters":[null,0]})", 500, R"({"error":"No stream"})", ""},
      {"POST", stream, R"({"_parameters":[[1],"x"]})", 500,
       R"({"error":"'x' is not a valid integer value"})", ""},
      {"POST", "~/%22GetstreamByPackets%22/abc/", "3", 500, kTypecast, ""},
      {"GET", "~/GetstreamByPackets/abc/3/", "", 500, kTypecast, ""},
      {"GET", "~/GetstreamByPackets/", "", 500, R"({"error":"No stream"})", ""},
  });
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold. Rounded to 9007199254740992 it would
// give a sum ending in 993 instead of the expected 994. A parameter left out counts as 0, but one
// present and empty, as in "~/Add//", is refused. Path parameters come before those of the body.
TEST_F(RestRouting, IntegersAreReadAsSixtyFourBitsNeverThroughADouble) {
  auto result = [](std::string v) { return R"({"result":[)" + v + "]}"; };
  // The message quotes the text after decoding, so %205 shows up as ' 5' with its blank.
  auto invalid = [](std::string v) {
    return R"({"error":"')" + v + R"(' is not a valid integer value"})";
  };
  Check({
      {"GET", "~/Add/5/-7/", "", 200, result("-2"), ""},
      {"GET", "~/Add/+5/", "", 200, result("5"), ""},
      {"GET", "~/Add/9223372036854775807/0/", "", 200, result("9223372036854775807"), ""},
      {"GET", "~/Add/-9223372036854775808/", "", 200, result("-9223372036854775808"), ""},
      {"GET", "~/Add/", "", 200, result("0"), ""},
      {"GET", "~/Add/9223372036854775808/", "", 500, invalid("9223372036854775808"), ""},
      {"GET", "~/Add/1.5/", "", 500, invalid("1.5"), ""},
      {"GET", "~/Add/%205/", "", 500, invalid(" 5"), ""},
      {"GET", "~/Add//", "", 500, invalid(""), ""},
      {"POST", "~/%22Add%22/", R"({"_parameters":[9007199254740993,1]})", 200,
       result("9007199254740994"), ""},
      {"POST", "~/%22Add%22/2/", R"({"_parameters":[3]})", 200, result("5"), ""},
      {"POST", "~/%22Add%22/", R"({"_parameters":["12",1]})", 200, result("13"), ""},
      {"POST", "~/%22Add%22/", R"({"_parameters":[1.5]})", 500, invalid("1.5"), ""},
      {"POST", "~/%22Add%22/", R"({"_parameters":[1e3]})", 500, invalid("1e3"), ""},
      {"POST", "~/%22Add%22/", R"({"_parameters":[true]})", 500, kTypecast, ""},
  });
}

// The JSON form picks the variant's type: 7 fits 32 bits and is an int, 3000000000 is above
// 2147483647 and becomes an int64. A parameter left out is "empty", which differs from an explicit
// null. An array must consist of byte values, and an empty one gives zero bytes.
TEST_F(RestRouting, VariantsInAndOut) {
  auto echo = [](std::string v) { return R"({"result":[)" + v + "]}"; };
  // Echo shows what a round trip changes: -1 comes back as 255, 1.25e-400 underflows to 0, and
  // 1e400, too large for a double, is written as null. Strings return with uppercase hex escapes
  // and an escaped slash.
  Check({
      {"POST", "~/%22DataInsert%22/", "[104,105]", 200, kEmpty, "DataInsert:bytes 6869"},
      {"POST", "~/%22DataInsert%22/", "[200,-56]", 200, kEmpty, "DataInsert:bytes c8c8"},
      {"POST", "~/%22DataInsert%22/", "[]", 200, kEmpty, "DataInsert:bytes "},
      {"GET", "~/DataInsert/abc/", "", 200, kEmpty, "DataInsert:string abc"},
      {"GET", "~/DataInsert/", "", 200, kEmpty, "DataInsert:empty"},
      {"POST", "~/%22DataInsert%22/", "null", 200, kEmpty, "DataInsert:null"},
      {"POST", "~/%22DataInsert%22/", "7", 200, kEmpty, "DataInsert:int 7"},
      {"POST", "~/%22DataInsert%22/", "3000000000", 200, kEmpty, "DataInsert:int64 3000000000"},
      {"POST", "~/%22DataInsert%22/", "true", 200, kEmpty, "DataInsert:bool true"},
      {"POST", "~/%22DataInsert%22/", "[1,\"a\"]", 500, kTypecast, ""},
      {"POST", "~/%22DataInsert%22/", "[1,[2]]", 500, kTypecast, ""},
      {"POST", "~/%22DataInsert%22/", R"({"a":1})", 500, kTypecast, ""},
      {"POST", "~/%22DataInsert%22/", R"({"_parameters":5})", 500, kTypecast, ""},
      {"POST", "~/%22Echo%22/", "[1,2,255,-1]", 200, echo("[1,2,255,255]"), ""},
      {"POST", "~/%22Echo%22/", "1.5", 200, echo("1.5"), ""},
      {"POST", "~/%22Echo%22/", "1.25e-400", 200, echo("0"), ""},
      {"POST", "~/%22Echo%22/", "1e400", 200, echo("null"), ""},
      // Beyond 64 bits: a double, which writes its shortest exact form.
      {"POST", "~/%22Echo%22/", "18446744073709551616", 200, echo("18446744073709551616"), ""},
      {"POST", "~/%22Echo%22/", R"("\u00e9\/")", 200, echo(R"("\u00E9\/")"), ""},
      {"GET", "~/Echo/", "", 200, echo("null"), ""},
  });
}

// The inputs are "hi" and then 21, yet 42 comes before "hi!", so the answer does not follow the
// order of the inputs. The return value true is last.
TEST_F(RestRouting, OutputsComeInDeclarationOrderThenTheReturnValue) {
  Check({{"GET", "~/Mix/hi/21/", "", 200, R"({"result":[42,"hi!",true]})", ""}});
}

TEST_F(RestRouting, ErrorMessagesAreWrittenInPureAscii) {
  // Bild "é/€" and a character outside the basic plane.
  auto r = Get(std::string(kBase) + "/Fail/Bild%20%22%C3%A9%2F%E2%82%AC%22%F0%9F%98%80/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Bild \"\u00E9\/\u20AC\"\uD83D\uDE00"})");
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // pass the comparison.
  for (char c : r.body) EXPECT_LT(static_cast<unsigned char>(c), 0x7F);
}

// The blocking decision and the handler read one routed request, so a name that only its
// decoding makes a method's cannot be found by one and missed by the other: a call that blocks
// would then run on a socket thread, or one that cannot would wait for a call thread.
TEST(RoutedRequest, TheBlockingDecisionAndTheHandlerSeeTheSameMethod) {
  using datasnap::http::Verb;
  // Declared before the table, so it is destroyed after the classes built from it.
  http_fixture::FakeState state;
  datasnap::MethodTable table;
  for (auto& c : datasnap::admin::BuiltinClasses(table)) table.AddClass(std::move(c));
  table.AddClass(http_fixture::FakeClass(state));
  datasnap::http::RestSessions sessions(datasnap::http::Clock::Steady(), std::chrono::minutes(20));
  // Gets the same table that RouteRequest searches below, so both work on one set of methods.
  datasnap::http::RestHandler handler(table, sessions);

  struct {
    Verb verb;
    std::string target;
    /// The registered remote name found; "" for none.
    std::string method;
    // True for the Hello rows that find their method. It is false for GetPlatformName although
    // that is found, and for every row that finds no method.
    bool may_block;
    // Finding no method does not settle the status: an unknown name gives 500, a path without a
    // method name or outside rest gives 404, and CloseSession answers 200.
    int status;
  } cases[] = {
      {Verb::kGet, "/datasnap/rest/%54ServerMethods1/Hello/x", "TServerMethods1.Hello", true, 200},
      {Verb::kGet, "/datasnap/rest/tservermethods1/%48ELLO/x", "TServerMethods1.Hello", true, 200},
      {Verb::kPost, "/datasnap/rest/TServerMethods1/%22Hello%22/x", "TServerMethods1.Hello", true,
       200},
      {Verb::kPost, "/datasnap/rest/TServerMethods1/Hello/x", "", false, 500},
      {Verb::kGet, "/datasnap/rest/%44SAdmin/GetPlatformName", "DSAdmin.GetPlatformName", false,
       200},
      {Verb::kGet, "/datasnap/rest/TServerMethods1/NoSuch?x=1", "", false, 500},
      {Verb::kGet, "/datasnap/rest/TServerMethods1/", "", false, 404},
      {Verb::kGet, "/datasnap/rest/CloseSession", "", false, 200},
      {Verb::kGet, "/datasnap/cache/TServerMethods1/Hello", "", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Routed once per row, and the same object then goes to MayBlock and to Handle, so a mismatch
    // cannot come from routing twice.
    datasnap::http::RoutedRequest routed = datasnap::http::RouteRequest(table, c.verb, c.target);
    EXPECT_EQ(routed.method ? routed.method->remote_name() : "", c.method);
    EXPECT_EQ(datasnap::http::MayBlock(routed), c.may_block);
    EXPECT_EQ(handler.Handle(routed, {}).status, c.status);
  }
  // The record is not cleared between rows, so this covers the whole table: the three Hello rows
  // with status 200 ran once each, and the unquoted POST left nothing.
  EXPECT_EQ(state.Calls(), (std::vector<std::string>{"Hello:x", "Hello:x", "Hello:x"}));
}

}  // namespace
