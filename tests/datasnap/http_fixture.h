#pragma once

// An HTTP service on a free loopback port with a small method table of fakes, for the HTTP, REST,
// tunnel and admin tests. The fake class is called TServerMethods1 and has the real class's
// parameter shapes, plus a few functions with outputs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/http/http_service.h"
#include "datasnap/method_binder.h"
#include "datasnap/method_table.h"
#include "rtl/ansi_code_page.h"
#include "support/http_client.h"

namespace http_fixture {

using datasnap::DbxType;
using datasnap::Direction;
using datasnap::Param;
using datasnap::Value;

/// A clock the test moves by hand.
class ManualClock : public datasnap::http::Clock {
 public:
  TimePoint Now() const override { return start_ + std::chrono::milliseconds(offset_ms_.load()); }
  void Advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

 private:
  TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ms_{0};
};

/// What the fakes saw, shared by every instance.
struct FakeState {
  std::atomic<int> created{0};
  std::atomic<int> released{0};
  /// Set: constructing an instance fails.
  std::atomic<bool> fail_create{false};
  /// Every call sleeps this long first.
  std::atomic<int> delay_ms{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::mutex mutex;
  /// "<what>" per call, in order.
  std::vector<std::string> calls;

  void Record(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
};

/// One module instance of the fake class.
struct FakeModule {
  explicit FakeModule(FakeState& s) : state(s) { ++state.created; }
  ~FakeModule() { ++state.released; }
  FakeState& state;
};

inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

/// How a variant argument looked: "empty", "null", "string <text>", "int <n>", "int64 <n>",
/// "double <d>", "bool <b>", "bytes <hex>".
inline std::string Describe(const rtl::OleVariant& v) {
  if (v.is_array()) return "bytes " + Hex(v.array->bytes);
  switch (v.type) {
    case rtl::varEmpty:
      return "empty";
    case rtl::varNull:
      return "null";
    case rtl::varOleStr:
      return "string " + rtl::TextToUtf8(v.text);
    case rtl::varInteger:
      return "int " + std::to_string(v.integer);
    case rtl::varInt64:
      return "int64 " + std::to_string(v.integer);
    case rtl::varDouble:
      return "double " + std::to_string(v.real);
    case rtl::varBoolean:
      return std::string("bool ") + (v.integer ? "true" : "false");
    default:
      return "other";
  }
}

/// The fake TServerMethods1.
inline datasnap::ServerClass FakeClass(FakeState& state) {
  using namespace datasnap;
  using rtl::Text;
  using rtl::TextToUtf8;
  ClassBuilder<FakeModule> c("TServerMethods1", [&state] {
    if (state.fail_create) throw rtl::Exception("EDatabaseError", "Can't connect to MySQL");
    return std::make_shared<FakeModule>(state);
  });
  const Param s = In("s", declared::kString);
  c.Add("Hello", {s},
        [](FakeModule& m, const Text& text) { m.state.Record("Hello:" + TextToUtf8(text)); });
  c.Add("ApplyUpdates", {}, [](FakeModule& m) { m.state.Record("ApplyUpdates"); });
  c.Add(
      "DataInsert", {In("V", declared::kOleVariant)},
      [](FakeModule& m, const rtl::OleVariant& v) { m.state.Record("DataInsert:" + Describe(v)); });
  c.Add(
      "GetstreamByPackets",
      {In("stream", declared::kMemoryStream, 40), In("packetsize", declared::kInt64)},
      [](FakeModule& m, const rtl::Bytes* stream, int64_t size) {
        if (!stream) throw rtl::Exception("EAccessViolation", "No stream");
        const std::string& bytes = *stream;
        m.state.Record("GetstreamByPackets:" +
                       (bytes.size() > 64 ? std::to_string(bytes.size()) + " bytes" : Hex(bytes)) +
                       "/" + std::to_string(size));
      });
  c.Add("Fail", {s}, [](FakeModule&, const Text& text) -> void {
    throw rtl::Exception("EFake", TextToUtf8(text));
  });
  // Outputs: the in/out and out values, then the return value.
  c.Add("Mix",
        {In("a", declared::kString), InOut("b", declared::kInt64), Out("c", declared::kString),
         Result(declared::kBoolean)},
        [](FakeModule&, const Text& a, int64_t& b, Text& c) {
          b *= 2;
          c = rtl::Utf8ToText(TextToUtf8(a) + "!");
          return true;
        });
  c.Add("Add", {In("a", declared::kInt64), In("b", declared::kInt64), Result(declared::kInt64)},
        [](FakeModule&, int64_t a, int64_t b) { return a + b; });
  c.Add("Echo", {In("V", declared::kOleVariant), Result(declared::kOleVariant)},
        [](FakeModule&, const rtl::OleVariant& v) { return v; });
  ServerClass cls = std::move(c).Build();
  // Every call counts itself running and first sleeps the state's delay.
  for (Method& m : cls.methods) {
    m.invoke = [&state, inner = std::move(m.invoke)](void* instance, std::vector<Value>& args) {
      int now = ++state.running;
      for (int seen = state.max_running;
           now > seen && !state.max_running.compare_exchange_weak(seen, now);) {
      }
      if (int d = state.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      try {
        inner(instance, args);
      } catch (...) {
        --state.running;
        throw;
      }
      --state.running;
    };
  }
  return cls;
}

/// A running service over the fake table, with a clock the test moves.
class HttpTest : public ::testing::Test {
 protected:
  /// Options tests start from: any free port, the manual clock.
  datasnap::http::HttpOptions BaseOptions() {
    datasnap::http::HttpOptions o;
    o.port = 0;
    o.clock = clock_;
    return o;
  }

  /// Builds the table (the fake class plus `extra` classes first) and starts the service.
  void StartService(datasnap::http::HttpOptions options,
                    std::vector<datasnap::ServerClass> extra = {}) {
    for (auto& c : extra) table_.AddClass(std::move(c));
    table_.AddClass(FakeClass(state_));
    service_ = std::make_unique<datasnap::http::HttpService>(table_, std::move(options));
    service_->Start();
  }

  void SetUp() override {}
  void TearDown() override {
    if (service_) service_->Stop();
  }

  uint16_t port() const { return service_->port(); }

  testing_support::HttpResponse Call(std::string_view method, std::string_view target,
                                     std::string_view body = {},
                                     const testing_support::HttpHeaders& headers = {}) {
    testing_support::HttpClient client(port());
    return client.Request(method, target, body, headers);
  }
  testing_support::HttpResponse Get(std::string_view target,
                                    const testing_support::HttpHeaders& headers = {}) {
    return Call("GET", target, {}, headers);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakeState state_;
  datasnap::MethodTable table_;
  std::unique_ptr<datasnap::http::HttpService> service_;
};

/// The id a Pragma session header announces ("" when there is none).
inline std::string SessionOf(const testing_support::HttpResponse& r) {
  std::string pragma = r.Header("Pragma");
  const std::string key = "dssession=";
  size_t at = pragma.find(key);
  if (at == std::string::npos) return {};
  std::string id = pragma.substr(at + key.size());
  return id.substr(0, id.find(','));
}

}  // namespace http_fixture
