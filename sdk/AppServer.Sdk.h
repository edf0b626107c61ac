// The one header a catalog package needs. A server class is an ordinary C++
// class; the package describes which of its methods clients may call and
// registers it in its entry point:
//
//   APPSERVER_CATALOG_PACKAGE(aRegistrar) {
//     aRegistrar.Register(ServerClass<TEcho>("TEcho").Method("Echo", &TEcho::Echo, {"text"}));
//   }
//
// Methods take and return bool, integers, double, std::string and
// boost::json::value, or return nothing. A method may throw a std::exception;
// its message reaches the client.
#pragma once

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/Errors.h"
#include "framework/Export.h"
#include "framework/Package.Registrar.h"
#include "framework/Server.Class.Descriptor.h"

// How ServerClass converts and calls; packages need none of it directly.
namespace AppServerSdk {

// Strips reference and const, so a const std::string& parameter is described, converted and stored
// as a std::string of its own.
template <class T>
using TPlain = std::remove_cvref_t<T>;

// The language counts bool and char as integral, but std::in_range, which FromJson relies on,
// accepts neither. So bool has branches of its own, and a char parameter ends in the static_assert
// of ValueTypeOf.
template <class T>
constexpr bool IsInteger = std::integral<TPlain<T>> && !std::same_as<TPlain<T>, bool> &&
                           !std::same_as<TPlain<T>, char>;

// The sizeof test in the last branch depends on P, so the assertion fires only when a method
// really uses an unsupported type, such as const char*, and then stops the build.
template <class T>
constexpr TValueType ValueTypeOf() {
  using P = TPlain<T>;
  if constexpr (std::is_void_v<P>) return TValueType::Void;
  else if constexpr (std::same_as<P, bool>) return TValueType::Bool;
  else if constexpr (IsInteger<P>) return TValueType::Integer;
  else if constexpr (std::same_as<P, double> || std::same_as<P, float>) return TValueType::Double;
  else if constexpr (std::same_as<P, std::string>) return TValueType::String;
  else if constexpr (std::same_as<P, boost::json::value>) return TValueType::Json;
  else static_assert(sizeof(P) == 0, "server methods take and return bool, integers, double, std::string or boost::json::value");
}

// Width in bits and signedness: std::int32_t gives {32, true}, std::uint8_t gives {8, false}. A
// type that is no integer gets the default value.
template <class T>
constexpr TIntegerType IntegerTypeOf() {
  using P = TPlain<T>;
  if constexpr (IsInteger<P>) return {static_cast<std::uint8_t>(sizeof(P) * 8), std::is_signed_v<P>};
  else return {};
}

// Worded to follow "got " in the message of RaiseWrongType.
inline std::string_view JsonKindName(const boost::json::value& aValue) {
  switch (aValue.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "an integer";
    case boost::json::kind::double_: return "a number with a fraction";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

[[noreturn]] inline void RaiseWrongType(std::string_view aMethod, const TParameterDescriptor& aParameter,
                                        std::string_view aGiven) {
  throw EArgumentError(std::string(aMethod) + ": parameter \"" + aParameter.Name + "\" expects " +
                       std::string(ValueTypeName(aParameter.Type)) + ", got " + std::string(aGiven));
}

// Converts strictly: a value of another kind raises instead of being coerced, so null is not 0 and
// true is not 1. Only a boost::json::value parameter takes everything, null included.
template <class T>
TPlain<T> FromJson(std::string_view aMethod, const TParameterDescriptor& aParameter, const boost::json::value& aValue) {
  using P = TPlain<T>;
  if constexpr (std::same_as<P, bool>) {
    if (!aValue.is_bool()) RaiseWrongType(aMethod, aParameter, JsonKindName(aValue));
    return aValue.get_bool();
  } else if constexpr (IsInteger<P>) {
    if (aValue.is_int64()) {
      const std::int64_t v = aValue.get_int64();
      // std::in_range compares by value across signedness: for std::uint8_t, 255 passes, while 256
      // and -1 fall through to the range error below.
      if (std::in_range<P>(v)) return static_cast<P>(v);
    } else if (aValue.is_uint64()) {
      // Boost.JSON parses an integer as uint64 only when it is too large for int64:
      // 9223372036854775808 arrives here and fits a std::uint64_t, but raises for a std::int64_t.
      const std::uint64_t v = aValue.get_uint64();
      if (std::in_range<P>(v)) return static_cast<P>(v);
    } else {
      // A double is refused even when it is whole: Boost.JSON parses 2.0 as a double, so an
      // integer parameter does not take it.
      RaiseWrongType(aMethod, aParameter, JsonKindName(aValue));
    }
    throw EArgumentError(std::string(aMethod) + ": parameter \"" + aParameter.Name + "\" is out of range, " +
                         boost::json::serialize(aValue) + " does not fit between " +
                         std::to_string(std::numeric_limits<P>::min()) + " and " +
                         std::to_string(std::numeric_limits<P>::max()));
  } else if constexpr (std::same_as<P, double> || std::same_as<P, float>) {
    // Integers count as numbers too, so a double parameter accepts 3 as well as 3.0.
    if (!aValue.is_number()) RaiseWrongType(aMethod, aParameter, JsonKindName(aValue));
    const double v = aValue.to_number<double>();
    // A double beyond float's range would become an infinity, which JSON
    // cannot carry back.
    if (std::same_as<P, float> && std::fabs(v) > std::numeric_limits<float>::max()) {
      // The shortest form of a double takes at most 24 characters, so the buffer is large enough
      // and the error code of to_chars needs no check.
      char digits[32];
      const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      throw EArgumentError(std::string(aMethod) + ": parameter \"" + aParameter.Name + "\" is out of range, " +
                           std::string(digits, static_cast<std::size_t>(end - digits)) + " does not fit in a float");
    }
    return static_cast<P>(v);
  } else if constexpr (std::same_as<P, std::string>) {
    if (!aValue.is_string()) RaiseWrongType(aMethod, aParameter, JsonKindName(aValue));
    return std::string(aValue.get_string());
  } else {
    return aValue;
  }
}

// An argument as the parameter's type; a string given as its text moves
// into the method's std::string.
template <class T>
TPlain<T> FromArgument(std::string_view aMethod, const TParameterDescriptor& aParameter, TMethodValue& aArgument) {
  using P = TPlain<T>;
  // Plain text is never parsed: the text 42 given to an integer parameter raises as a string. A
  // boost::json::value parameter receives it as a JSON string.
  if (std::string* text = std::get_if<std::string>(&aArgument)) {
    // Leaves the caller's argument moved from, so the same arguments cannot serve a second call.
    if constexpr (std::same_as<P, std::string>) return std::move(*text);
    else if constexpr (std::same_as<P, boost::json::value>) return boost::json::string(*text);
    else RaiseWrongType(aMethod, aParameter, "a string");
  }
  // A string that arrives inside a JSON value takes this way and is copied by FromJson, not moved.
  return FromJson<T>(aMethod, aParameter, std::get<boost::json::value>(aArgument));
}

// A std::string result stays plain text in the variant; everything else becomes a JSON value.
// Forwarding keeps the value category: a result returned by value is moved, while one returned by
// reference is copied, so a method may return a reference to a member without losing its content.
template <class T>
TMethodValue ToResult(T&& aResult) {
  using P = TPlain<T>;
  if constexpr (std::same_as<P, float>) {
    // The shortest digits that read back to the float, read as a double: a
    // method's 0.1f answers 0.1, not the 0.10000000149011612 it widens to.
    char digits[32];
    const char* end = std::to_chars(digits, digits + sizeof digits, aResult).ptr;
    double widened = 0;
    std::from_chars(digits, end, widened);
    return boost::json::value(widened);
  } else if constexpr (std::same_as<P, std::string>) return TMethodValue(std::in_place_type<std::string>, std::forward<T>(aResult));
  else return boost::json::value(std::forward<T>(aResult));
}

// Index pairs each parameter type with its descriptor and its argument. The braces convert from
// left to right, so of several bad arguments the first is the one reported. aParameters must hold
// one entry per parameter; AddMethod sees to that, and it is not checked again here.
template <class Object, class Result, class... Args, class MemberFunction, std::size_t... Index>
TMethodValue Call(std::string_view aMethod, const std::vector<TParameterDescriptor>& aParameters,
                  MemberFunction aFunction, Object& aObject, std::span<TMethodValue> aArguments,
                  std::index_sequence<Index...>) {
  // Must come before the conversion, which indexes the span without a bounds check.
  if (aArguments.size() != sizeof...(Args)) {
    throw EArgumentError(std::string(aMethod) + " takes " + std::to_string(sizeof...(Args)) + " argument" +
                         (sizeof...(Args) == 1 ? "" : "s") + ", got " + std::to_string(aArguments.size()));
  }
  // Convert every argument before the call, so a bad one fails before the method runs.
  std::tuple<TPlain<Args>...> converted{FromArgument<Args>(aMethod, aParameters[Index], aArguments[Index])...};
  // The converted values are passed as rvalues, so a method that takes a parameter by non-const
  // lvalue reference does not compile. A void method answers JSON null, since the caller expects a
  // value either way.
  if constexpr (std::is_void_v<Result>) {
    (aObject.*aFunction)(std::move(std::get<Index>(converted))...);
    return boost::json::value(nullptr);
  } else {
    // The result is built before the converted arguments are destroyed, so a method may return a
    // reference to an argument it took by const reference.
    return ToResult((aObject.*aFunction)(std::move(std::get<Index>(converted))...));
  }
}

}  // namespace AppServerSdk

// Describes the server class T under an explicit name, method by method.
template <class T>
class ServerClass {
  // CreateInstance below constructs T without arguments.
  static_assert(std::is_default_constructible_v<T>, "a server class needs a default constructor");

 public:
  explicit ServerClass(std::string aClassName) {
    FDescriptor.ClassName = std::move(aClassName);
    // Every call makes a new object. The lambda captures nothing, so it outlives this builder
    // without holding on to it.
    FDescriptor.CreateInstance = [] { return TServerInstance(std::make_shared<T>()); };
  }

  // Adds a method under aName; aParameterNames names each parameter in order.
  template <class Result, class... Args>
  ServerClass&& Method(std::string aName, Result (T::*aFunction)(Args...),
                       std::initializer_list<std::string_view> aParameterNames = {}) && {
    // Returns this same builder as an rvalue, so that calls chain on the temporary. The reference
    // is valid only until the end of the full expression: convert the chain to a descriptor there
    // rather than storing the reference.
    return std::move(AddMethod<Result, Args...>(std::move(aName), aFunction, aParameterNames));
  }
  // A pointer to a const method is a type of its own and needs this overload. Both overloads pass
  // the pointer on as MemberFunction, so everything after this is shared.
  template <class Result, class... Args>
  ServerClass&& Method(std::string aName, Result (T::*aFunction)(Args...) const,
                       std::initializer_list<std::string_view> aParameterNames = {}) && {
    return std::move(AddMethod<Result, Args...>(std::move(aName), aFunction, aParameterNames));
  }

  // Implicit, so a finished chain can be given directly where a TServerClassDescriptor is wanted.
  // It moves the descriptor out, which leaves the builder spent.
  operator TServerClassDescriptor() && { return std::move(FDescriptor); }

 private:
  template <class Result, class... Args, class MemberFunction>
  ServerClass& AddMethod(std::string aName, MemberFunction aFunction,
                         std::initializer_list<std::string_view> aParameterNames) {
    // Fails while the class is being described, not at the first call. A method with two
    // parameters and one name raises, and so does one whose names were left out. The check also
    // keeps the index into the type arrays below, and into the parameters in Call, within bounds.
    if (aParameterNames.size() != sizeof...(Args)) {
      throw EAppServerError(FDescriptor.ClassName + "." + aName + " has " + std::to_string(sizeof...(Args)) +
                            " parameters but " + std::to_string(aParameterNames.size()) + " parameter names");
    }
    TMethodDescriptor method;
    method.Name = std::move(aName);
    // The extra last entry keeps the array from being empty for a method without parameters, which
    // C++ does not allow. For (const std::string&, int) the types are String, Integer, Void, and
    // the loop reads only the first two.
    constexpr TValueType types[] = {AppServerSdk::ValueTypeOf<Args>()..., TValueType::Void};
    constexpr TIntegerType integerTypes[] = {AppServerSdk::IntegerTypeOf<Args>()..., TIntegerType{}};
    std::size_t index = 0;
    for (std::string_view parameterName : aParameterNames) {
      method.Parameters.push_back({std::string(parameterName), types[index], integerTypes[index]});
      ++index;
    }
    method.ResultType = AppServerSdk::ValueTypeOf<Result>();
    // The lambda holds its own copies of the name and the parameters, because method is moved into
    // the vector below and the builder is gone by the time of a call. Both are copied here, after
    // the parameters are filled in; entries added later would not reach Call.
    method.Invoke = [qualifiedName = FDescriptor.ClassName + "." + method.Name, parameters = method.Parameters,
                     aFunction](void* aInstance, std::span<TMethodValue> aArguments) {
      // The cast from void* checks nothing: aInstance must point to a T, as the objects from this
      // descriptor's CreateInstance do.
      return AppServerSdk::Call<T, Result, Args...>(qualifiedName, parameters, aFunction, *static_cast<T*>(aInstance),
                                                    aArguments, std::index_sequence_for<Args...>{});
    };
    FDescriptor.Methods.push_back(std::move(method));
    return *this;
  }

  // ClassName is set by the constructor before any method is added, since AddMethod builds each
  // qualified name, such as TEcho.Echo, from it.
  TServerClassDescriptor FDescriptor;
};

// Defines the package's entry point; the body registers the package's server
// classes through the TCatalogRegistrar& named by the argument.
#define APPSERVER_CATALOG_PACKAGE(aRegistrarName)                                                           \
  static void AppServerRegisterServerClasses(TCatalogRegistrar& aRegistrarName);                             \
  extern "C" APPSERVER_PACKAGE_EXPORT std::uint32_t AppServerCatalogPackageEntry(TCatalogRegistrar* aRegistrar, \
                                                                                std::uint32_t aFrameworkAbi) { \
    if (aRegistrar != nullptr && aFrameworkAbi == APPSERVER_FRAMEWORK_ABI) {                                  \
      AppServerRegisterServerClasses(*aRegistrar);                                                           \
    }                                                                                                        \
    return APPSERVER_FRAMEWORK_ABI;                                                                          \
  }                                                                                                          \
  static void AppServerRegisterServerClasses(TCatalogRegistrar& aRegistrarName)
