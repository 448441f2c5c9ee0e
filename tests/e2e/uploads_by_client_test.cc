// Uploads in pieces from two clients at once, interleaved call by call, over every pairing of
// the ways in (TCP/IP, a REST session, a tunnel session), with the accumulators the process's
// (the default) and each client's: the rows stored, the interleavings the metrics count, and
// the accumulators a client's end releases.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dbx_client.h"
#include "support/http_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DbxClient;
using testing_support::Eventually;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::ReadPictures;
using testing_support::Sandbox;
using testing_support::ServerProcess;
using testing_support::TunnelChannel;

/// One client of the upload methods, whichever way it comes.
class Uploader {
 public:
  virtual ~Uploader() = default;
  /// Runs `method` (ZeroGlobalBuffer, GlobalBufferToMySQL, ZeroGlobalString,
  /// GlobalStringToMySQL); false when it failed.
  virtual bool Call(const std::string& method) = 0;
  /// GetstreamByPackets with all of `piece`.
  virtual bool Piece(const std::string& piece) = 0;
  /// BuildGlobalString with `piece` as a byte array.
  virtual bool Text(const std::string& piece) = 0;
  /// Ends the connection or session.
  virtual void End() = 0;
};

class DbxUploader : public Uploader {
 public:
  explicit DbxUploader(std::unique_ptr<DbxClient> client) : client_(std::move(client)) {
    client_->Start();
  }
  bool Call(const std::string& method) override {
    return client_->Call("TServerMethods1." + method, {}).ok;
  }
  bool Piece(const std::string& piece) override {
    return client_
        ->Call("TServerMethods1.GetstreamByPackets",
               {datasnap::Stream{piece}, int64_t{static_cast<int64_t>(piece.size())}})
        .ok;
  }
  bool Text(const std::string& piece) override {
    return client_->Call("TServerMethods1.BuildGlobalString", {rtl::OleVariant::ByteArray(piece)})
        .ok;
  }
  void End() override { client_->Disconnect(); }

 private:
  std::unique_ptr<DbxClient> client_;
};

/// A REST client that keeps the session its first answer names (or, `sessionless`, never
/// names one).
class RestUploader : public Uploader {
 public:
  RestUploader(uint16_t port, bool sessionless) : http_(port), sessionless_(sessionless) {
    // A call that makes no instance opens the session the others name.
    if (!sessionless) Send("GET", "/datasnap/rest/DSAdmin/GetPlatformName", {});
  }
  bool Call(const std::string& method) override {
    return Send("GET", "/datasnap/rest/TServerMethods1/" + method, {});
  }
  bool Piece(const std::string& piece) override {
    return Send("POST", "/datasnap/rest/TServerMethods1/%22GetstreamByPackets%22",
                "{\"_parameters\":[" + Array(piece) + "," + std::to_string(piece.size()) + "]}");
  }
  bool Text(const std::string& piece) override {
    return Send("POST", "/datasnap/rest/TServerMethods1/%22BuildGlobalString%22",
                "{\"_parameters\":[" + Array(piece) + "]}");
  }
  void End() override {
    if (!session_.empty()) Send("GET", "/datasnap/rest/CloseSession", {});
    session_.clear();
  }

 private:
  static std::string Array(const std::string& bytes) {
    std::string a = "[";
    for (unsigned char c : bytes) a += std::to_string(c) + ",";
    a.back() = ']';
    return a;
  }
  bool Send(const char* verb, const std::string& target, const std::string& body) {
    testing_support::HttpHeaders headers;
    if (!session_.empty()) headers.push_back({"Pragma", "dssession=" + session_});
    HttpResponse r = http_.Request(verb, target, body, headers);
    if (!sessionless_ && session_.empty()) {
      const std::string pragma = r.Header("Pragma");
      const size_t at = pragma.find("dssession=");
      if (at != std::string::npos)
        session_ = pragma.substr(at + 10, pragma.find(',', at) - at - 10);
    }
    return r.status == 200;
  }
  HttpClient http_;
  const bool sessionless_;
  std::string session_;
};

enum class Way { kTcp, kRest, kTunnel, kRestWithoutSession };
const char* NameOf(Way w) {
  switch (w) {
    case Way::kTcp:
      return "TCP/IP";
    case Way::kRest:
      return "REST session";
    case Way::kTunnel:
      return "tunnel session";
    case Way::kRestWithoutSession:
      return "REST without a session";
  }
  return "?";
}

/// The number of the series `series` on a metrics page; -1 when it is not there.
double Sample(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

/// A program with the admin listener and `uploads` as its [uploads] section's accumulators.
class UploadsByClient : public ::testing::Test {
 protected:
  void Start(const std::string& mode, const std::string& limits = "") {
    admin_port_ = testing_support::FreePort();
    server_ =
        std::make_unique<ServerProcess>("[admin]\nport = " + std::to_string(admin_port_) +
                                        "\n[uploads]\naccumulators = " + mode + "\n" + limits);
    ASSERT_TRUE(Eventually([&] { return testing_support::Accepts(admin_port_); }))
        << server_->Output();
    db_ = Sandbox::Get().Connect();
    testing_support::ResetPictures(*db_, {});
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
  }
  std::unique_ptr<Uploader> New(Way way) {
    switch (way) {
      case Way::kTcp:
        return std::make_unique<DbxUploader>(std::make_unique<DbxClient>(server_->tcp_port(), 30s));
      case Way::kTunnel:
        return std::make_unique<DbxUploader>(
            std::make_unique<DbxClient>(TunnelChannel(server_->http_port()), 30s));
      case Way::kRest:
        return std::make_unique<RestUploader>(server_->http_port(), false);
      case Way::kRestWithoutSession:
        return std::make_unique<RestUploader>(server_->http_port(), true);
    }
    return nullptr;
  }
  std::string Metrics() { return HttpClient(admin_port_).Request("GET", "/metrics").body; }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (const auto& [key, picture] : ReadPictures(*db_)) rows.push_back(picture.value_or("NULL"));
    return rows;
  }

  uint16_t admin_port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<db::Connection> db_;
};

struct Pairing {
  Way a, b;
};
const Pairing kPairings[] = {
    {Way::kTcp, Way::kTcp},
    {Way::kTcp, Way::kRest},
    {Way::kRest, Way::kRest},
    {Way::kTunnel, Way::kTcp},
};

/// A and B each upload bytes then text, call by call in turn: zero, zero, two pieces each
/// alternating, A stores, B stores.
void Interleave(Uploader& a, Uploader& b) {
  ASSERT_TRUE(a.Call("ZeroGlobalBuffer"));
  ASSERT_TRUE(b.Call("ZeroGlobalBuffer"));
  ASSERT_TRUE(a.Piece("A1"));
  ASSERT_TRUE(b.Piece("B1"));
  ASSERT_TRUE(a.Piece("A2"));
  ASSERT_TRUE(b.Piece("B2"));
  ASSERT_TRUE(a.Call("GlobalBufferToMySQL"));
  ASSERT_TRUE(b.Call("GlobalBufferToMySQL"));
  ASSERT_TRUE(a.Call("ZeroGlobalString"));
  ASSERT_TRUE(b.Call("ZeroGlobalString"));
  ASSERT_TRUE(a.Text("a1"));
  ASSERT_TRUE(b.Text("b1"));
  ASSERT_TRUE(a.Text("a2"));
  ASSERT_TRUE(b.Text("b2"));
  ASSERT_TRUE(a.Call("GlobalStringToMySQL"));
  ASSERT_TRUE(b.Call("GlobalStringToMySQL"));
}

TEST_F(UploadsByClient, EachClientsRowsAreItsOwnBytesWithAccumulatorsPerClient) {
  Start("client");
  for (const Pairing& p : kPairings) {
    SCOPED_TRACE(std::string(NameOf(p.a)) + " and " + NameOf(p.b));
    testing_support::ResetPictures(*db_, {});
    auto a = New(p.a);
    auto b = New(p.b);
    Interleave(*a, *b);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"A1A2", "B1B2", "a1a2", "b1b2"}));
    const std::string m = Metrics();
    EXPECT_EQ(Sample(m, "vornhold_upload_interleavings_total"), 0) << m;
    // Each client holds its pair until it ends; then it is released.
    EXPECT_EQ(Sample(m, "vornhold_accumulators{scope=\"process\"}"), 1) << m;
    a->End();
    b->End();
    EXPECT_TRUE(Eventually([&] {
      const std::string after = Metrics();
      for (const char* scope : {"tcp", "rest", "tunnel"}) {
        const std::string s = std::string("{scope=\"") + scope + "\"}";
        if (Sample(after, "vornhold_accumulators" + s) != 0) return false;
        if (Sample(after, "vornhold_accumulator_bytes" + s) != 0) return false;
      }
      return true;
    })) << Metrics();
  }
}

TEST_F(UploadsByClient, SharedAccumulatorsMixThePiecesAndCountEachMixedUploadOnce) {
  Start("process");
  double counted = 0;
  for (const Pairing& p : kPairings) {
    SCOPED_TRACE(std::string(NameOf(p.a)) + " and " + NameOf(p.b));
    testing_support::ResetPictures(*db_, {});
    auto a = New(p.a);
    auto b = New(p.b);
    Interleave(*a, *b);
    // One buffer for both: each store writes all four pieces; the text is emptied by A's store,
    // so B's stores nothing.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"A1B1A2B2", "A1B1A2B2", "a1b1a2b2"}));
    // B's first piece landed amid A's upload: counted once for the bytes, once for the text.
    counted += 2;
    EXPECT_EQ(Sample(Metrics(), "vornhold_upload_interleavings_total"), counted);
    a->End();
    b->End();
  }
  const std::string log = server_->Output();
  EXPECT_NE(log.find("uploads mix"), std::string::npos) << log;
  EXPECT_NE(log.find("accumulators = client"), std::string::npos) << log;
}

// A REST request that names no session gathers in the process's pair whatever the mode, so
// calls sent without a session keep gathering across requests; none of them counts as mixing.
TEST_F(UploadsByClient, RequestsWithoutASessionGatherInTheProcessPairInEitherMode) {
  for (const char* mode : {"process", "client"}) {
    SCOPED_TRACE(mode);
    Start(mode);
    auto first = New(Way::kRestWithoutSession);
    auto second = New(Way::kRestWithoutSession);
    ASSERT_TRUE(first->Call("ZeroGlobalBuffer"));
    ASSERT_TRUE(first->Piece("one,"));
    ASSERT_TRUE(second->Piece("two"));
    ASSERT_TRUE(first->Call("GlobalBufferToMySQL"));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"one,two"}));
    const std::string m = Metrics();
    EXPECT_EQ(Sample(m, "vornhold_accumulator_bytes{scope=\"process\"}"), 7) << m;
    EXPECT_EQ(Sample(m, "vornhold_upload_interleavings_total"), 0) << m;
    ASSERT_TRUE(first->Call("ZeroGlobalBuffer"));
    EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    server_.reset();
  }
}

// Beyond the total cap a piece is refused as one beyond a full accumulator is, and nothing any
// accumulator holds changes: the clients' uploads go on once room is made.
TEST_F(UploadsByClient, ThePiecesBeyondTheTotalCapAreRefusedAndChangeNothing) {
  Start("client", "[limits]\naccumulator_bytes = 8\naccumulator_total_bytes = 12\n");
  auto a = New(Way::kTcp);
  auto b = New(Way::kRest);
  ASSERT_TRUE(a->Piece("aaaaaaaa"));  // 8: a full accumulator
  EXPECT_FALSE(a->Piece("x"));        // beyond its own cap
  ASSERT_TRUE(b->Piece("bbbb"));      // 12: every byte the total allows
  EXPECT_FALSE(b->Piece("c"));        // beyond the total
  EXPECT_FALSE(b->Text("c"));         // text counts two bytes a character
  auto c = New(Way::kTunnel);
  EXPECT_FALSE(c->Piece("c"));  // a new client's first piece as well
  std::string m = Metrics();
  EXPECT_EQ(Sample(m, "vornhold_accumulators{scope=\"tunnel\"}"), 0) << m;
  EXPECT_EQ(Sample(m, "vornhold_accumulator_bytes{scope=\"tcp\"}"), 8) << m;
  EXPECT_EQ(Sample(m, "vornhold_accumulator_bytes{scope=\"rest\"}"), 4) << m;
  ASSERT_TRUE(a->Call("GlobalBufferToMySQL"));
  ASSERT_TRUE(b->Call("GlobalBufferToMySQL"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"aaaaaaaa", "bbbb"}));
  a->End();  // its 8 bytes are given back
  ASSERT_TRUE(Eventually(
      [&] { return Sample(Metrics(), "vornhold_accumulator_bytes{scope=\"tcp\"}") == 0; }));
  EXPECT_TRUE(c->Piece("cccc"));
  EXPECT_TRUE(c->Call("GlobalBufferToMySQL"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"aaaaaaaa", "bbbb", "cccc"}));
}

}  // namespace
