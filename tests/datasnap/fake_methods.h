#pragma once

// A small server class standing in for the real one in the DBX tests: each method logs what it
// got, and a few raise the kinds of failure the error replies must tell apart.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "datasnap/method_binder.h"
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

/// A failure as the database layer raises it: its own class name, the database origin.
inline rtl::Exception DatabaseFailure(const std::string& message) {
  return rtl::Exception("EMySQLError", message, rtl::ErrorOrigin::kDatabase);
}

/// A small server class standing in for the real one: each method logs what it got.
inline MethodTable FakeTable(Probe& probe) {
  ClassBuilder<Module> c("TFake", [&probe] {
    if (probe.fail_construction) throw DatabaseFailure("Can't connect to MySQL");
    return std::make_shared<Module>(probe);
  });
  c.Add("Hello", {In("s", declared::kString)}, [](Module& m, const rtl::Text& s) {
    m.probe.calls.push_back("Hello " + rtl::TextToUtf8(s));
  });
  c.Add("Nothing", {}, [](Module& m) { m.probe.calls.push_back("Nothing"); });
  c.Add(
      "GetstreamByPackets",
      {In("stream", declared::kMemoryStream, 40), In("packetsize", declared::kInt64)},
      [](Module& m, const rtl::Bytes* s, int64_t size) {
        m.probe.calls.push_back("Stream " + (s ? ToHex(*s) : "null") + " " + std::to_string(size));
        if (s && static_cast<int64_t>(s->size()) < size) {
          throw rtl::Exception("EReadError", "Stream read error");
        }
      });
  c.Add("DataInsert", {In("V", declared::kOleVariant)}, [](Module& m, const rtl::OleVariant& v) {
    if (!v.is_array()) {
      m.probe.calls.push_back("DataInsert vt" + std::to_string(v.type));
      return;
    }
    size_t sum = 0;
    for (unsigned char b : v.array->bytes) sum += b;
    m.probe.calls.push_back("DataInsert " + std::to_string(v.array->size()) + " sum " +
                            std::to_string(sum));
  });
  c.Add("Download",
        {In("Name", declared::kString), Out("Count", declared::kInteger),
         Result(declared::kOleVariant)},
        [](Module& m, const rtl::Text&, int32_t& count) {
          count = 1000;
          return rtl::OleVariant::ByteArray(m.probe.download);
        });
  c.Add("Nested", {}, [](Module&) {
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
  c.Add("Database", {},
        [](Module&) { throw DatabaseFailure("Duplicate entry '1' for key 'PRIMARY'"); });
  c.Add("Framework", {},
        [](Module&) { throw DbxError(dbx_code::kInvalidArgument, "Invalid argument"); });
  c.Add("Plain", {}, [](Module&) { throw std::logic_error("plain \"/\""); });
  c.Add("Odd", {}, [](Module&) { throw 42; });
  MethodTable table;
  table.AddClass(std::move(c).Build());

  ClassBuilder<void> admin("DSAdmin");
  admin.Add("GetPlatformName", {Result(declared::kString)},
            [] { return rtl::Utf8ToText("Linux"); });
  admin.Add("GetServerMethods", {Result(declared::kString)},
            [] { return rtl::Utf8ToText("Linux"); }, {.offered_over_tcp = false});
  table.AddClass(std::move(admin).Build());
  return table;
}

}  // namespace datasnap::testing
