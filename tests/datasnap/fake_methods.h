#pragma once

// A small server class standing in for the real one in the DBX tests: each method logs what it
// got, and a few raise the kinds of failure the error replies must tell apart.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "datasnap/method_table.h"
#include "test_bytes.h"

namespace datasnap::testing {

/// What the fake methods saw, shared by the test and the module instances.
struct Probe {
  int constructed = 0;
  int destroyed = 0;
  bool fail_construction = false;
  std::vector<std::string> calls;
  /// What Download returns.
  rtl::Bytes download;
};

struct Module {
  explicit Module(Probe& p) : probe(p) { ++probe.constructed; }
  ~Module() { ++probe.destroyed; }
  Probe& probe;
};

inline Param P(std::string name, DbxType type, Direction dir = Direction::kIn, int sub_type = 0) {
  return Param{std::move(name), type, sub_type, dir};
}

inline std::string Utf8(const Value& v) {
  if (const auto* t = std::get_if<rtl::Text>(&v)) return rtl::TextToUtf8(*t);
  return "null";
}

/// A small server class standing in for the real one: each method logs what it got.
inline MethodTable FakeTable(Probe& probe) {
  ServerClass c;
  c.name = "TFake";
  c.create = [&probe]() -> std::shared_ptr<void> {
    if (probe.fail_construction) throw rtl::Exception("TDBXError", "Can't connect to MySQL");
    return std::make_shared<Module>(probe);
  };
  auto add = [&](std::string name, std::vector<Param> params,
                 std::function<void(Module&, std::vector<Value>&)> fn) {
    Method m;
    m.class_name = "TFake";
    m.method_name = std::move(name);
    m.params = std::move(params);
    m.invoke = [fn](void* instance, std::vector<Value>& args) {
      fn(*static_cast<Module*>(instance), args);
    };
    c.methods.push_back(std::move(m));
  };
  add("Hello", {P("s", DbxType::kWideString)},
      [](Module& m, std::vector<Value>& a) { m.probe.calls.push_back("Hello " + Utf8(a[0])); });
  add("Nothing", {}, [](Module& m, std::vector<Value>&) { m.probe.calls.push_back("Nothing"); });
  add("GetstreamByPackets",
      {P("stream", DbxType::kBinaryBlob, Direction::kIn, 40), P("packetsize", DbxType::kInt64)},
      [](Module& m, std::vector<Value>& a) {
        const auto* s = std::get_if<Stream>(&a[0]);
        int64_t size = std::get<int64_t>(a[1]);
        m.probe.calls.push_back("Stream " + (s ? ToHex(s->bytes) : "null") + " " +
                                std::to_string(size));
        if (s && static_cast<int64_t>(s->bytes.size()) < size) {
          throw rtl::Exception("EReadError", "Stream read error");
        }
      });
  add("DataInsert", {P("V", DbxType::kVariant)}, [](Module& m, std::vector<Value>& a) {
    const auto& v = std::get<rtl::OleVariant>(a[0]);
    if (!v.is_array()) {
      m.probe.calls.push_back("DataInsert vt" + std::to_string(v.type));
      return;
    }
    size_t sum = 0;
    for (unsigned char b : v.array->bytes) sum += b;
    m.probe.calls.push_back("DataInsert " + std::to_string(v.array->size()) + " sum " +
                            std::to_string(sum));
  });
  add("Download",
      {P("Name", DbxType::kWideString), P("Count", DbxType::kInt32, Direction::kOut),
       P("ReturnParameter", DbxType::kVariant, Direction::kReturn)},
      [](Module& m, std::vector<Value>& a) {
        a[1] = int64_t{1000};
        a[2] = rtl::OleVariant::ByteArray(m.probe.download);
      });
  add("Nested", {}, [](Module&, std::vector<Value>&) {
    try {
      try {
        throw std::runtime_error("disk full");
      } catch (...) {
        std::throw_with_nested(std::runtime_error("write failed"));
      }
    } catch (...) {
      std::throw_with_nested(rtl::Exception("EDatabaseError", "Apply failed"));
    }
  });
  add("Database", {}, [](Module&, std::vector<Value>&) {
    throw rtl::Exception("TDBXError", "Duplicate entry '1' for key 'PRIMARY'");
  });
  add("Framework", {}, [](Module&, std::vector<Value>&) {
    throw DbxError(dbx_code::kInvalidArgument, "Invalid argument");
  });
  add("Plain", {}, [](Module&, std::vector<Value>&) { throw std::logic_error("plain \"/\""); });
  add("Odd", {}, [](Module&, std::vector<Value>&) { throw 42; });
  MethodTable table;
  table.AddClass(std::move(c));

  ServerClass admin;
  admin.name = "DSAdmin";
  for (std::string name : {"GetPlatformName", "GetServerMethods"}) {
    Method m;
    m.class_name = "DSAdmin";
    m.method_name = name;
    m.params = {P("ReturnParameter", DbxType::kWideString, Direction::kReturn)};
    m.invoke = [](void*, std::vector<Value>& a) { a[0] = rtl::Utf8ToText("Linux"); };
    admin.methods.push_back(std::move(m));
  }
  table.AddClass(std::move(admin));
  return table;
}

}  // namespace datasnap::testing
