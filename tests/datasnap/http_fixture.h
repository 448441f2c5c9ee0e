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

inline std::string Utf8(const Value& v) { return rtl::TextToUtf8(std::get<rtl::Text>(v)); }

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

inline Param P(std::string name, DbxType type, Direction dir = Direction::kIn, int sub = 0) {
  return Param{std::move(name), type, sub, dir};
}

/// The fake TServerMethods1.
inline datasnap::ServerClass FakeClass(FakeState& state) {
  datasnap::ServerClass cls;
  cls.name = "TServerMethods1";
  cls.create = [&state]() -> std::shared_ptr<void> {
    if (state.fail_create) throw rtl::Exception("EDatabaseError", "Can't connect to MySQL");
    return std::make_shared<FakeModule>(state);
  };
  auto method = [&](std::string name, std::vector<Param> params,
                    std::function<void(FakeState&, std::vector<Value>&)> body) {
    datasnap::Method m;
    m.class_name = "TServerMethods1";
    m.method_name = std::move(name);
    m.params = std::move(params);
    m.invoke = [body](void* instance, std::vector<Value>& args) {
      FakeState& s = static_cast<FakeModule*>(instance)->state;
      int now = ++s.running;
      for (int seen = s.max_running;
           now > seen && !s.max_running.compare_exchange_weak(seen, now);) {
      }
      if (int d = s.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      try {
        body(s, args);
      } catch (...) {
        --s.running;
        throw;
      }
      --s.running;
    };
    cls.methods.push_back(std::move(m));
  };
  method("Hello", {P("s", DbxType::kWideString)},
         [](FakeState& s, std::vector<Value>& a) { s.Record("Hello:" + Utf8(a[0])); });
  method("ApplyUpdates", {}, [](FakeState& s, std::vector<Value>&) { s.Record("ApplyUpdates"); });
  method("DataInsert", {P("V", DbxType::kVariant)}, [](FakeState& s, std::vector<Value>& a) {
    s.Record("DataInsert:" + Describe(std::get<rtl::OleVariant>(a[0])));
  });
  method("GetstreamByPackets",
         {P("stream", DbxType::kBinaryBlob, Direction::kIn, 40), P("packetsize", DbxType::kInt64)},
         [](FakeState& s, std::vector<Value>& a) {
           const auto* stream = std::get_if<datasnap::Stream>(&a[0]);
           if (!stream) throw rtl::Exception("EAccessViolation", "No stream");
           int64_t size = std::get<int64_t>(a[1]);
           std::string bytes = stream->bytes;
           s.Record("GetstreamByPackets:" +
                    (bytes.size() > 64 ? std::to_string(bytes.size()) + " bytes" : Hex(bytes)) +
                    "/" + std::to_string(size));
         });
  method("Fail", {P("s", DbxType::kWideString)},
         [](FakeState&, std::vector<Value>& a) { throw rtl::Exception("EFake", Utf8(a[0])); });
  // Outputs: the in/out and out values, then the return value.
  method("Mix",
         {P("a", DbxType::kWideString), P("b", DbxType::kInt64, Direction::kInOut),
          P("c", DbxType::kWideString, Direction::kOut),
          P("ReturnParameter", DbxType::kBoolean, Direction::kReturn)},
         [](FakeState&, std::vector<Value>& a) {
           a[1] = std::get<int64_t>(a[1]) * 2;
           a[2] = rtl::Utf8ToText(Utf8(a[0]) + "!");
           a[3] = true;
         });
  method("Add",
         {P("a", DbxType::kInt64), P("b", DbxType::kInt64),
          P("ReturnParameter", DbxType::kInt64, Direction::kReturn)},
         [](FakeState&, std::vector<Value>& a) {
           a[2] = std::get<int64_t>(a[0]) + std::get<int64_t>(a[1]);
         });
  method("Echo",
         {P("V", DbxType::kVariant), P("ReturnParameter", DbxType::kVariant, Direction::kReturn)},
         [](FakeState&, std::vector<Value>& a) { a[1] = a[0]; });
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
