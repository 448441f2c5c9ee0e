// The rows of TServerMethods1 bound to a stand-in with the module's signatures: every input
// reaches the argument its parameter names, and every output lands in its declared slot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_methods_class.h"

namespace server {
namespace {

using datasnap::Direction;
using datasnap::Value;
using rtl::OleVariant;
using rtl::Text;

// A type other than string or integer shows as its number, so a variant of an unexpected type
// appears in the failure message instead of passing for an empty text.
std::string Show(const OleVariant& v) {
  if (v.type == rtl::varOleStr) return rtl::TextToUtf8(v.text);
  if (v.type == rtl::varInteger) return std::to_string(v.integer);
  return "vt" + std::to_string(v.type);
}
std::string Show(const Text& t) { return rtl::TextToUtf8(t); }

// The prefix tells which alternative the slot holds, so the text "t0" and a variant containing
// "t0" don't compare equal. An output slot that was never written stays "null".
std::string Show(const Value& v) {
  if (datasnap::IsNull(v)) return "null";
  if (const auto* t = std::get_if<Text>(&v)) return "text " + Show(*t);
  if (const auto* i = std::get_if<int64_t>(&v)) return "int " + std::to_string(*i);
  if (const auto* o = std::get_if<OleVariant>(&v)) return "variant " + Show(*o);
  return "other";
}

OleVariant Str(const std::string& s) { return OleVariant::String(rtl::Utf8ToText(s)); }

/// The picture module's signatures; each call records its inputs, and marks each in/out value
/// and returns one naming the method.
struct StandIn {
  // Stays empty until a method with inputs runs. The refusal test below uses that to show the
  // method was never entered.
  std::string seen;

  // No case below calls the methods from here to GlobalBufferToMySQL, so they record nothing.
  void Hello(const Text&) {}
  void ApplyUpdates() {}
  void DataInsert(const OleVariant&) {}
  void GetBytes(const Text&) {}
  void ZeroGlobalString() {}
  void BuildGlobalString(const OleVariant&) {}
  void GlobalStringToMySQL() {}
  void ZeroGlobalBuffer() {}
  void GetstreamByPackets(rtl::Bytes*, int64_t) {}
  void GlobalBufferToMySQL() {}

  // Builds on the incoming value instead of replacing it: "v4" becomes "v4 out". One slot thus
  // shows both that the input arrived and that the change was carried back.
  static void Mark(OleVariant& v) { v = Str(Show(v) + " out"); }

  OleVariant AS_ApplyUpdates(const Text& provider, const OleVariant& delta, int32_t max_errors,
                             int32_t& error_count, OleVariant& owner_data) {
    // error_count is left out because it is output only; what it holds on entry is not part of the
    // contract being tested.
    seen = Show(provider) + " " + Show(delta) + " " + std::to_string(max_errors) + " " +
           Show(owner_data);
    // 11 here and 12 in AS_GetRecords differ from each other and from the 100 + slot inputs, so an
    // output count can't be mistaken for an input or for the other method's count.
    error_count = 11;
    // Has to follow the recording above, or seen would hold "v4 out" instead of the input "v4".
    Mark(owner_data);
    return Str("ApplyUpdates result");
  }
  OleVariant AS_GetRecords(const Text& provider, int32_t count, int32_t& recs_out, int32_t options,
                           const Text& command_text, OleVariant& params, OleVariant& owner_data) {
    seen = Show(provider) + " " + std::to_string(count) + " " + std::to_string(options) + " " +
           Show(command_text) + " " + Show(params) + " " + Show(owner_data);
    recs_out = 12;
    Mark(params);
    Mark(owner_data);
    return Str("GetRecords result");
  }
  OleVariant AS_DataRequest(const Text& provider, const OleVariant& data) {
    seen = Show(provider) + " " + Show(data);
    return Str("DataRequest result");
  }
  // Takes no parameters, so seen stays empty and its only slot is the return value.
  OleVariant AS_GetProviderNames() { return Str("GetProviderNames result"); }
  OleVariant AS_GetParams(const Text& provider, OleVariant& owner_data) {
    seen = Show(provider) + " " + Show(owner_data);
    Mark(owner_data);
    return Str("GetParams result");
  }
  OleVariant AS_RowRequest(const Text& provider, const OleVariant& row, int32_t request_type,
                           OleVariant& owner_data) {
    seen = Show(provider) + " " + Show(row) + " " + std::to_string(request_type) + " " +
           Show(owner_data);
    Mark(owner_data);
    return Str("RowRequest result");
  }
  // Returns nothing, so its row has no return slot: the expected slots are just the four
  // parameters.
  void AS_Execute(const Text& provider, const Text& command_text, OleVariant& params,
                  OleVariant& owner_data) {
    seen = Show(provider) + " " + Show(command_text) + " " + Show(params) + " " + Show(owner_data);
    Mark(params);
    Mark(owner_data);
  }
};

// Builds the class through the same AddTServerMethods1Rows under test, with StandIn as the
// instance type. The factory is there for the builder; the tests pass their own StandIn to invoke,
// so they can read seen afterwards.
datasnap::ServerClass StandInClass() {
  datasnap::ClassBuilder<StandIn> c("TServerMethods1", [] { return std::make_shared<StandIn>(); });
  AddTServerMethods1Rows(c);
  return std::move(c).Build();
}

// The reference points into cls, so the caller must keep the class alive while using it. A missing
// row throws, which fails the test with the row's name.
const datasnap::Method& Row(const datasnap::ServerClass& cls, const std::string& name) {
  for (const datasnap::Method& m : cls.methods) {
    if (m.method_name == name) return m;
  }
  throw std::runtime_error("no row " + name);
}

/// Distinct inputs: "t<slot>" for a string, 100 + slot for an integer, "v<slot>" for a variant;
/// out and return slots hold null.
std::vector<Value> Inputs(const datasnap::Method& m) {
  std::vector<Value> args;
  for (size_t i = 0; i < m.params.size(); ++i) {
    const datasnap::Param& p = m.params[i];
    std::string slot = std::to_string(i);
    if (p.direction == Direction::kOut || p.direction == Direction::kReturn) {
      args.emplace_back();
    } else if (p.type == datasnap::DbxType::kWideString) {
      args.emplace_back(rtl::Utf8ToText("t" + slot));
    } else if (p.type == datasnap::DbxType::kInt32) {
      // A 32-bit parameter still travels as int64_t, the integer type Show looks for in a Value.
      // Slot 2 holds 102.
      args.emplace_back(int64_t{100} + static_cast<int64_t>(i));
    } else {
      args.emplace_back(Str("v" + slot));
    }
  }
  return args;
}

// In AS_ApplyUpdates slot 3 is the error count and slot 5 the result, so seen is "t0 v1 102 v4",
// without a 3, while slots lists all six. Inputs carry their slot number, so a shifted or swapped
// argument shows at once.
struct Case {
  const char* method;
  /// What the function got, in its argument order.
  std::string seen;
  /// Every slot after the call, in ordinal order.
  std::vector<std::string> slots;
};

const Case kCases[] = {
    {"AS_ApplyUpdates",
     "t0 v1 102 v4",
     {"text t0", "variant v1", "int 102", "int 11", "variant v4 out",
      "variant ApplyUpdates result"}},
    {"AS_GetRecords",
     "t0 101 103 t4 v5 v6",
     {"text t0", "int 101", "int 12", "int 103", "text t4", "variant v5 out", "variant v6 out",
      "variant GetRecords result"}},
    {"AS_DataRequest", "t0 v1", {"text t0", "variant v1", "variant DataRequest result"}},
    {"AS_GetProviderNames", "", {"variant GetProviderNames result"}},
    {"AS_GetParams", "t0 v1", {"text t0", "variant v1 out", "variant GetParams result"}},
    {"AS_RowRequest",
     "t0 v1 102 v3",
     {"text t0", "variant v1", "int 102", "variant v3 out", "variant RowRequest result"}},
    {"AS_Execute", "t0 t1 v2 v3", {"text t0", "text t1", "variant v2 out", "variant v3 out"}},
};

TEST(TServerMethods1Rows, InputsReachTheirArgumentsAndOutputsLandInTheirDeclaredSlots) {
  datasnap::ServerClass cls = StandInClass();
  for (const Case& c : kCases) {
    const datasnap::Method& m = Row(cls, c.method);
    StandIn module;
    std::vector<Value> args = Inputs(m);
    // invoke writes the outputs into the same vector, so afterwards args holds both the untouched
    // inputs and the results.
    m.invoke(&module, args);
    EXPECT_EQ(module.seen, c.seen) << c.method;
    std::vector<std::string> slots;
    for (const Value& v : args) slots.push_back(Show(v));
    EXPECT_EQ(slots, c.slots) << c.method;
  }
}

TEST(TServerMethods1Rows, AnInputOfAnotherTypeInAnySlotIsInvalidParameterData) {
  datasnap::ServerClass cls = StandInClass();
  for (const Case& c : kCases) {
    const datasnap::Method& m = Row(cls, c.method);
    for (size_t i = 0; i < m.params.size(); ++i) {
      Direction d = m.params[i].direction;
      // An output slot's incoming value is not an input, so a wrong type there proves nothing.
      if (d == Direction::kOut || d == Direction::kReturn) continue;
      StandIn module;
      // Built afresh for each slot, so exactly one argument is wrong at a time.
      std::vector<Value> args = Inputs(m);
      args[i] = 0.5;  // no parameter of these rows takes a double
      try {
        m.invoke(&module, args);
        ADD_FAILURE() << c.method << " slot " << i << ": accepted";
      } catch (const datasnap::DbxError& e) {
        EXPECT_EQ(e.code(), datasnap::dbx_code::kInvalidArgument) << c.method << " slot " << i;
        EXPECT_STREQ(e.what(), "Invalid parameter data");
      }
      // Every method that reaches this point records its inputs, so an empty seen means the bad
      // value was refused before the call, not after it had taken effect.
      EXPECT_EQ(module.seen, "") << c.method << " slot " << i;
    }
  }
}

TEST(TServerMethods1Rows, EveryRowMayBlockAndIsOfferedOverTcp) {
  // Covers all rows of the class, also those without a case above. The loop binds to a data member
  // of the temporary, which keeps the whole class object alive until the loop ends.
  for (const datasnap::Method& m : StandInClass().methods) {
    EXPECT_TRUE(m.may_block) << m.method_name;
    EXPECT_TRUE(m.offered_over_tcp) << m.method_name;
  }
}

}  // namespace
}  // namespace server
