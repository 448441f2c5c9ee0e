// Rows made from typed functions: what registration refuses, and how arguments reach the function.

#include "datasnap/method_binder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace datasnap {
namespace {

// Supplies the member functions for the refused rows. Their signatures are what matters, since
// registration throws before either body could run.
struct Module {
  std::string seen;
  void Takes(const rtl::Text&, int32_t) {}
  rtl::OleVariant Gives(int32_t& count) {
    count = 1;
    return rtl::OleVariant::Null();
  }
};

std::function<void()> Row(std::vector<Param> params,
                          void (Module::*fn)(const rtl::Text&, int32_t)) {
  // Registration is put off until the test calls the closure, so that the exception is raised
  // inside its try block. The parameters are captured by value because the closure outlives this
  // call.
  return [params, fn] {
    ClassBuilder<Module> c("TRows", [] { return std::make_shared<Module>(); });
    c.Add("Takes", params, fn);
  };
}

TEST(MethodBinder, RegistrationRefusesAParameterListThatDoesNotMatchTheFunction) {
  // Each refused row below breaks one rule, and the message gives the parameter's position,
  // counted from 0, with its name. With `count` placed first, for example, parameter 0 (n) has
  // type 6 where the function takes rtl::Text.
  const Param text = In("s", declared::kString);
  const Param count = In("n", declared::kInteger);
  struct Case {
    const char* name;
    std::function<void()> add;
    std::string message;
  } cases[] = {
      {"too few", Row({text}, &Module::Takes),
       "method row TRows.Takes: declares 1 parameters, the function takes 2"},
      {"too many", Row({text, count, count}, &Module::Takes),
       "method row TRows.Takes: declares 3 parameters, the function takes 2"},
      {"out taken by value", Row({text, Out("n", declared::kInteger)}, &Module::Takes),
       "method row TRows.Takes: parameter 1 (n) is out or in/out: take it by non-const reference"},
      {"types swapped", Row({count, text}, &Module::Takes),
       "method row TRows.Takes: parameter 0 (n) has DBX type 6, which does not travel as "
       "rtl::Text"},
      {"in taken by reference",
       [] {
         ClassBuilder<Module> c("TRows", [] { return std::make_shared<Module>(); });
         // The entry count is right, one argument plus the result. What fails is the direction:
         // Gives could write through its int32_t&, but an in parameter has nowhere to send a
         // changed value.
         c.Add("Gives", {In("n", declared::kInteger), Result(declared::kOleVariant)},
               &Module::Gives);
       },
       "method row TRows.Gives: parameter 0 (n) is in: take it by value, const reference or "
       "pointer"},
      {"result not declared",
       [] {
         ClassBuilder<void> c("TFree");
         // Two entries are the right number for one argument and a bool result, so the count check
         // passes and the refusal comes from `b` not being a return value.
         c.Add("F", {In("a", declared::kInt64), In("b", declared::kInt64)},
               [](int64_t a) { return a > 0; });
       },
       "method row TFree.F: the last parameter is not the return value"},
      {"result of another type",
       [] {
         ClassBuilder<void> c("TFree");
         c.Add("F", {Result(declared::kInt64)}, [] { return rtl::Text(); });
       },
       "method row TFree.F: the return value has DBX type 18, which does not travel as rtl::Text"},
      {"result declared for a function without one",
       [] {
         ClassBuilder<void> c("TFree");
         // A function returning void has no place for a result, so its single entry must describe
         // the int64_t argument.
         c.Add("F", {Result(declared::kInt64)}, [](int64_t) {});
       },
       "method row TFree.F: parameter 0 (ReturnParameter) is a return value but not the last"},
  };
  for (const Case& c : cases) {
    try {
      c.add();
      ADD_FAILURE() << c.name << ": registered";
    } catch (const std::logic_error& e) {
      // The whole text is compared, so a row refused for a different reason than the intended one
      // fails too.
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

/// A row over one function of every in type; `seen` tells what it got.
struct AllInputs {
  std::string seen;
  Method method;
  // The registered lambda keeps `this` and writes to `seen` through it. The object must therefore
  // stay where it was built while `method` is in use; a copy's method would still write to the
  // original.
  AllInputs() {
    ClassBuilder<void> c("TFree");
    c.Add("All",
          {In("t", declared::kString), In("i", declared::kInteger), In("l", declared::kInt64),
           In("b", declared::kBoolean), In("d", declared::kDouble), In("v", declared::kOleVariant),
           In("s", declared::kMemoryStream)},
          [this](const rtl::Text& t, int32_t i, int64_t l, bool b, double d,
                 const rtl::OleVariant& v, const rtl::Bytes* s) {
            // Puts all seven arguments into one line, so a single comparison covers them. The
            // stream comes as a pointer so that a null one can be told from an empty one: null
            // prints none, empty prints ''.
            seen = "'" + rtl::TextToUtf8(t) + "' " + std::to_string(i) + " " + std::to_string(l) +
                   " " + (b ? "true" : "false") + " " + std::to_string(d) + " vt" +
                   std::to_string(v.type) + " " + (s ? "'" + *s + "'" : "none");
          });
    method = std::move(c).Build().methods.at(0);
  }
};

TEST(MethodBinder, ArgumentsReachTheFunctionWithNullsAsEmptyValuesAndInt32Cut) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::string seen;
  } cases[] = {
      {"values",
       {rtl::Text(u"x"), int64_t{-7}, int64_t{1} << 40, true, 0.5, rtl::OleVariant::Integer(3),
        Stream{"ab"}},
       "'x' -7 1099511627776 true 0.500000 vt3 'ab'"},
      {"nulls", std::vector<Value>(7), "'' 0 0 false 0.000000 vt1 none"},
      {"int32 cut to its low 32 bits",
       {std::monostate{}, (int64_t{1} << 32) + 5, std::monostate{}, std::monostate{},
        std::monostate{}, std::monostate{}, std::monostate{}},
       "'' 5 0 false 0.000000 vt1 none"},
  };
  for (Case& c : cases) {
    // A fresh row for each case keeps an earlier result from passing for this one.
    AllInputs row;
    // The row wraps a free function, so there is no instance to pass. In the last case 4294967301,
    // which is 2^32 + 5, arrives as 5 without an error, while the nulls around it become empty
    // text, zeros, false, a variant of type 1 and a null pointer.
    row.method.invoke(nullptr, c.args);
    EXPECT_EQ(row.seen, c.seen) << c.name;
  }
}

TEST(MethodBinder, AnArgumentOfAnotherTypeIsInvalidParameterDataAndNothingRuns) {
  const std::vector<Value> good = {
      rtl::Text(u"x"), int64_t{1}, int64_t{2}, true, 0.5, rtl::OleVariant::Integer(3),
      Stream{"ab"}};
  // For each slot, a value of an alternative no parameter of that type takes.
  const std::vector<Value> wrong = {int64_t{1},  rtl::Text(u"1"), 2.0, int64_t{1}, true,
                                    Stream{"x"}, rtl::Text(u"ab")};
  for (size_t slot = 0; slot < good.size(); ++slot) {
    AllInputs row;
    std::vector<Value> args = good;
    // Only one slot is wrong at a time, so the error can come from nowhere else. Near matches are
    // refused as well: the text 1 is not parsed as an integer, 2.0 is not narrowed to int64, and
    // an integer 1 does not pass for true.
    args[slot] = wrong[slot];
    try {
      row.method.invoke(nullptr, args);
      ADD_FAILURE() << "slot " << slot << ": accepted";
    } catch (const DbxError& e) {
      EXPECT_EQ(e.code(), dbx_code::kInvalidArgument) << "slot " << slot;
      EXPECT_STREQ(e.what(), "Invalid parameter data") << "slot " << slot;
      EXPECT_EQ(e.class_name(), "TDBXError");
    }
    // An empty `seen` shows that the function never ran. This holds even for slot 6, where the six
    // arguments before it were good, so all conversions have to succeed before the call is made.
    EXPECT_EQ(row.seen, "") << "slot " << slot;
  }
}

}  // namespace
}  // namespace datasnap
