#include "clients.h"

#include <stdexcept>

namespace bench {
namespace {

void Check(const testing_support::DbxResult& r, const char* what) {
  if (!r.ok) throw std::runtime_error(std::string(what) + ": " + r.error.message);
}

testing_support::DbxCommand Prepared(testing_support::DbxClient& c, std::string_view name) {
  testing_support::DbxCommand cmd = c.Prepare(name);
  if (!cmd.ok())
    throw std::runtime_error("prepare " + std::string(name) + ": " + cmd.error.message);
  return cmd;
}

}  // namespace

TcpHelloClient::TcpHelloClient(uint16_t port, std::u16string text)
    : client_(port), text_(std::move(text)) {
  client_.Start();
  hello_ = Prepared(client_, "TServerMethods1.Hello");
}

void TcpHelloClient::Call() { Check(client_.Execute(hello_, {datasnap::Value(text_)}), "Hello"); }

TcpUploadClient::TcpUploadClient(uint16_t port, std::string payload)
    : client_(port), payload_(std::move(payload)) {
  client_.Start();
  zero_ = Prepared(client_, "TServerMethods1.ZeroGlobalBuffer");
  packets_ = Prepared(client_, "TServerMethods1.GetstreamByPackets");
  store_ = Prepared(client_, "TServerMethods1.GlobalBufferToMySQL");
}

void TcpUploadClient::Upload() {
  Check(client_.Execute(zero_, {}), "ZeroGlobalBuffer");
  Check(client_.Execute(packets_, {datasnap::Value(datasnap::Stream{payload_}),
                                   datasnap::Value(static_cast<int64_t>(payload_.size()))}),
        "GetstreamByPackets");
  Check(client_.Execute(store_, {}), "GlobalBufferToMySQL");
}

RestClient::RestClient(uint16_t port) : http_(port) { http_.Connect(); }

std::string RestClient::Get(std::string_view target) {
  testing_support::HttpHeaders headers;
  if (!session_.empty()) headers.emplace_back("Pragma", "dssession=" + session_);
  testing_support::HttpResponse r = http_.Request("GET", target, {}, headers);
  if (r.status != 200) {
    throw std::runtime_error("HTTP " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
  }
  const std::string pragma = r.Header("Pragma");
  if (const size_t at = pragma.find("dssession="); at != std::string::npos) {
    const size_t from = at + 10;
    session_ = pragma.substr(from, pragma.find(',', from) - from);
  }
  return std::move(r.body);
}

}  // namespace bench
