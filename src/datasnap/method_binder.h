#pragma once

// Builds method-table rows from typed C++ functions: a row names the method, declares its
// parameters and gives the function; the binder checks at registration that the two agree, and
// at each call converts the arguments and writes the out, in/out and return slots itself.
//
// C++ types by declared DBX type (a parameter's direction follows from how the function takes it:
// by value, const reference or pointer for in; non-const reference for out and in/out; the
// function's result for the return value):
//   WideString, AnsiString   rtl::Text
//   Int32                    int32_t (an integer argument is cut to 32 bits)
//   Int64                    int64_t
//   Boolean                  bool
//   Double                   double
//   Variant                  rtl::OleVariant
//   BinaryBlob (in)          const rtl::Bytes*, null when the caller sent none; rtl::Bytes*
//                            for a function that takes the bytes (moves them out)
//   Table, JsonValue         Stream (results), holding the JSON text
// A null argument where a value belongs is that type's empty value (a variant's is Null); an
// argument of another type is refused with InvalidParameterError() before the function runs. What
// an out or return slot holds on the way in is not read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "datasnap/client.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/declared_types.h"
#include "datasnap/method_table.h"
#include "datasnap/value.h"

namespace datasnap {

/// Parameter declarations for rows.
inline Param In(std::string name, const DeclaredType& type, int sub_type = 0) {
  return Param{std::move(name), type.type, sub_type, Direction::kIn, type.name};
}
inline Param Out(std::string name, const DeclaredType& type) {
  return Param{std::move(name), type.type, 0, Direction::kOut, type.name};
}
inline Param InOut(std::string name, const DeclaredType& type) {
  return Param{std::move(name), type.type, 0, Direction::kInOut, type.name};
}
/// The return value, named as the platform names it.
inline Param Result(const DeclaredType& type) {
  return Param{"ReturnParameter", type.type, 0, Direction::kReturn, type.name};
}

/// How a row is offered beside its parameters.
struct RowFlags {
  /// Offered over the DBX protocol (TCP and the tunnel) as well as over REST.
  bool offered_over_tcp = true;
};

namespace binder {

/// How one C++ value type travels in a Value: the DBX types it serves, and its empty value.
template <typename T>
struct Slot {
  static_assert(sizeof(T) == 0, "no DBX type travels as this C++ type");
};

template <>
struct Slot<rtl::Text> {
  using Stored = rtl::Text;
  static constexpr const char* kName = "rtl::Text";
  static bool Serves(DbxType t) { return t == DbxType::kWideString || t == DbxType::kAnsiString; }
  static Stored Empty() { return {}; }
};
template <>
struct Slot<int64_t> {
  using Stored = int64_t;
  static constexpr const char* kName = "int64_t";
  static bool Serves(DbxType t) { return t == DbxType::kInt64; }
  static Stored Empty() { return 0; }
};
template <>
struct Slot<int32_t> {
  using Stored = int64_t;
  static constexpr const char* kName = "int32_t";
  static bool Serves(DbxType t) { return t == DbxType::kInt32; }
  static Stored Empty() { return 0; }
};
template <>
struct Slot<bool> {
  using Stored = bool;
  static constexpr const char* kName = "bool";
  static bool Serves(DbxType t) { return t == DbxType::kBoolean; }
  static Stored Empty() { return false; }
};
template <>
struct Slot<double> {
  using Stored = double;
  static constexpr const char* kName = "double";
  static bool Serves(DbxType t) { return t == DbxType::kDouble; }
  static Stored Empty() { return 0.0; }
};
template <>
struct Slot<rtl::OleVariant> {
  using Stored = rtl::OleVariant;
  static constexpr const char* kName = "rtl::OleVariant";
  static bool Serves(DbxType t) { return t == DbxType::kVariant; }
  static Stored Empty() { return rtl::OleVariant::Null(); }
};
template <>
struct Slot<Stream> {
  using Stored = Stream;
  static constexpr const char* kName = "Stream";
  static bool Serves(DbxType t) { return t == DbxType::kTable || t == DbxType::kJsonValue; }
  static Stored Empty() { return {}; }
};

/// The value of `v` as `Stored`, made so in place: a null becomes the empty value, another
/// alternative is refused.
template <typename T>
typename Slot<T>::Stored& Normalize(Value& v) {
  using Stored = typename Slot<T>::Stored;
  if (auto* s = std::get_if<Stored>(&v)) return *s;
  if (!IsNull(v)) throw InvalidParameterError();
  return std::get<Stored>(v = Slot<T>::Empty());
}

/// One argument of the function: how it is taken from its slot, and written back.
template <typename A>
struct Arg {
  static_assert(!std::is_rvalue_reference_v<A>, "take arguments by value or reference");
  using T = std::remove_cvref_t<A>;
  using Stored = typename Slot<T>::Stored;
  static constexpr bool kOutput =
      std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;
  static constexpr const char* kName = Slot<T>::kName;
  static bool Serves(DbxType t) { return Slot<T>::Serves(t); }

  /// The function gets the slot's value itself when it is of the function's type, else a
  /// converted local that is written back for an output.
  Arg(Value& slot, Direction direction) : slot_(&slot) {
    if (direction == Direction::kOut) slot = Slot<T>::Empty();
    Stored& stored = Normalize<T>(slot);
    if constexpr (std::is_same_v<T, Stored>) {
      stored_ = &stored;
    } else {
      local_ = static_cast<T>(stored);
    }
  }
  T& get() {
    if constexpr (std::is_same_v<T, Stored>) {
      return *stored_;
    } else {
      return local_;
    }
  }
  void WriteBack() {
    if constexpr (kOutput && !std::is_same_v<T, Stored>) *slot_ = Stored(local_);
  }

 private:
  Value* slot_;
  Stored* stored_ = nullptr;
  T local_{};
};

/// A stream argument, as `Pointer` to the bytes the caller sent, null when none.
template <class Pointer>
struct StreamArg {
  static constexpr bool kOutput = false;
  static bool Serves(DbxType t) { return t == DbxType::kBinaryBlob; }
  explicit StreamArg(Value& slot) {
    if (auto* s = std::get_if<Stream>(&slot)) {
      bytes_ = &s->bytes;
    } else if (!IsNull(slot)) {
      throw InvalidParameterError();
    }
  }
  Pointer get() { return bytes_; }
  void WriteBack() {}

 private:
  Pointer bytes_ = nullptr;
};

/// A stream argument the function only reads.
template <>
struct Arg<const rtl::Bytes*> : StreamArg<const rtl::Bytes*> {
  static constexpr const char* kName = "const rtl::Bytes*";
  Arg(Value& slot, Direction) : StreamArg(slot) {}
};

/// A stream argument whose bytes the function may take (move out): an in parameter's value is
/// not used after the call.
template <>
struct Arg<rtl::Bytes*> : StreamArg<rtl::Bytes*> {
  static constexpr const char* kName = "rtl::Bytes*";
  Arg(Value& slot, Direction) : StreamArg(slot) {}
};

/// Refuses at registration a parameter list that does not match the function's arguments
/// `Args` and result `R`.
template <typename R, typename... Args>
void Check(const std::string& remote_name, const std::vector<Param>& params) {
  auto fail = [&](const std::string& why) {
    throw std::logic_error("method row " + remote_name + ": " + why);
  };
  constexpr size_t kArgs = sizeof...(Args);
  constexpr bool kReturns = !std::is_void_v<R>;
  if (params.size() != kArgs + (kReturns ? 1 : 0)) {
    fail("declares " + std::to_string(params.size()) + " parameters, the function takes " +
         std::to_string(kArgs) + (kReturns ? " and returns a value" : ""));
  }
  const char* names[] = {Arg<Args>::kName..., ""};
  bool outputs[] = {Arg<Args>::kOutput..., false};
  bool (*serves[])(DbxType) = {Arg<Args>::Serves..., nullptr};
  for (size_t i = 0; i < kArgs; ++i) {
    const Param& p = params[i];
    std::string which = "parameter " + std::to_string(i) + " (" + p.name + ")";
    if (p.direction == Direction::kReturn) fail(which + " is a return value but not the last");
    bool output = p.direction != Direction::kIn;
    if (output != outputs[i]) {
      fail(which + (output ? " is out or in/out: take it by non-const reference"
                           : " is in: take it by value, const reference or pointer"));
    }
    if (!serves[i](p.type)) {
      fail(which + " has DBX type " + std::to_string(static_cast<int>(p.type)) +
           ", which does not travel as " + names[i]);
    }
  }
  if constexpr (kReturns) {
    const Param& p = params.back();
    if (p.direction != Direction::kReturn) fail("the last parameter is not the return value");
    if (!Slot<std::remove_cvref_t<R>>::Serves(p.type)) {
      fail("the return value has DBX type " + std::to_string(static_cast<int>(p.type)) +
           ", which does not travel as " + Slot<std::remove_cvref_t<R>>::kName);
    }
  }
}

/// Converts the arguments, runs `call(args...)`, and writes the outputs.
template <typename R, typename... Args, size_t... I, typename Call>
void Run(const std::vector<Param>& params, std::vector<Value>& values, Call& call,
         std::index_sequence<I...>) {
  (void)params;
  // Braced, so the arguments are taken in ordinal order.
  std::tuple<Arg<Args>...> args{Arg<Args>(values[I], params[I].direction)...};
  if constexpr (std::is_void_v<R>) {
    call(std::get<I>(args).get()...);
  } else {
    using Stored = typename Slot<std::remove_cvref_t<R>>::Stored;
    values[sizeof...(Args)] = Stored(call(std::get<I>(args).get()...));
  }
  (std::get<I>(args).WriteBack(), ...);
}

template <typename... A>
struct Types {};

/// The arguments and result of a member function of `Module`.
template <typename Module, typename F>
struct MemberSignature;
template <typename Module, typename R, typename... A>
struct MemberSignature<Module, R (Module::*)(A...)> {
  using Result = R;
  using Args = Types<A...>;
};
template <typename Module, typename R, typename... A>
struct MemberSignature<Module, R (Module::*)(A...) const> {
  using Result = R;
  using Args = Types<A...>;
};

/// The arguments and result of a plain callable (a lambda or a function pointer).
template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename R, typename L, typename... A>
struct Signature<R (L::*)(A...) const> {
  using Result = R;
  using Args = Types<A...>;
};
template <typename R, typename L, typename... A>
struct Signature<R (L::*)(A...)> {
  using Result = R;
  using Args = Types<A...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = Types<A...>;
};

/// The invoke of a row calling `call(args...)`, after checking the parameter list.
template <typename R, typename... Args, typename Call>
std::function<void(void*, std::vector<Value>&)> Bind(const std::string& remote_name,
                                                     const std::vector<Param>& params,
                                                     Types<Args...>, Call call) {
  Check<R, Args...>(remote_name, params);
  return [params, call = std::move(call)](void* instance, std::vector<Value>& values) mutable {
    if (values.size() != params.size()) throw InvalidParameterError();
    auto bound = [&](auto&&... args) -> R { return call(instance, args...); };
    Run<R, Args...>(params, values, bound, std::index_sequence_for<Args...>{});
  };
}

/// The arguments after the instance, for a callable taking `Module&` first.
template <typename Module, typename Args>
struct DropModule;
template <typename Module, typename First, typename... A>
struct DropModule<Module, Types<First, A...>> {
  static_assert(std::is_same_v<First, Module&>, "the function's first argument is the instance");
  using Args = Types<A...>;
};

}  // namespace binder

/// Builds a remote class whose sessions make one `Module` per connection, or, with `void`, a
/// class without instances. Rows of a class with instances may block; the others may not.
template <typename Module>
class ClassBuilder {
 public:
  /// A class with instances made by `create` (which throws when construction fails).
  ClassBuilder(std::string name,
               std::function<std::shared_ptr<Module>()> create) requires(!std::is_void_v<Module>) {
    cls_.name = std::move(name);
    cls_.create = [create = std::move(create)](Client&) -> std::shared_ptr<void> {
      return create();
    };
  }
  /// A class whose instances are made for the client they serve.
  ClassBuilder(std::string name, std::function<std::shared_ptr<Module>(Client&)> create) requires(
      !std::is_void_v<Module>) {
    cls_.name = std::move(name);
    cls_.create = [create = std::move(create)](Client& client) -> std::shared_ptr<void> {
      return create(client);
    };
  }
  /// A class without instances.
  explicit ClassBuilder(std::string name) requires std::is_void_v<Module> {
    cls_.name = std::move(name);
  }

  /// Adds the row `method_name` with `params`, calling `fn`: a member function of Module, or a
  /// callable taking the instance (`Module&`) and then the arguments; for a class without
  /// instances, a callable taking the arguments. Throws std::logic_error when `params` does not
  /// match the function (count, directions, types).
  template <typename Fn>
  ClassBuilder& Add(std::string method_name, std::vector<Param> params, Fn fn,
                    RowFlags flags = {}) {
    Method m;
    m.class_name = cls_.name;
    m.method_name = std::move(method_name);
    m.offered_over_tcp = flags.offered_over_tcp;
    m.may_block = !std::is_void_v<Module>;
    const std::string remote_name = m.remote_name();
    if constexpr (std::is_member_function_pointer_v<Fn>) {
      static_assert(!std::is_void_v<Module>, "a class without instances has no member functions");
      using Sig = binder::MemberSignature<Module, Fn>;
      m.invoke = binder::Bind<typename Sig::Result>(
          remote_name, params, typename Sig::Args{}, [fn](void* instance, auto&&... args) {
            return (static_cast<Module*>(instance)->*fn)(std::forward<decltype(args)>(args)...);
          });
    } else if constexpr (std::is_void_v<Module>) {
      using Sig = binder::Signature<Fn>;
      m.invoke = binder::Bind<typename Sig::Result>(
          remote_name, params, typename Sig::Args{}, [fn](void*, auto&&... args) mutable {
            return fn(std::forward<decltype(args)>(args)...);
          });
    } else {
      using Sig = binder::Signature<Fn>;
      using Args = typename binder::DropModule<Module, typename Sig::Args>::Args;
      m.invoke = binder::Bind<typename Sig::Result>(
          remote_name, params, Args{}, [fn](void* instance, auto&&... args) mutable {
            return fn(*static_cast<Module*>(instance), std::forward<decltype(args)>(args)...);
          });
    }
    m.params = std::move(params);
    cls_.methods.push_back(std::move(m));
    return *this;
  }

  ServerClass Build() && { return std::move(cls_); }

 private:
  ServerClass cls_;
};

}  // namespace datasnap
