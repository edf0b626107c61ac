// The implementing class of a server class, as the method server sees it:
// a name, a way to create and destroy instances, and a method table whose
// invokers take JSON arguments and return a JSON result. The method server
// calls server methods only through this descriptor.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/Export.h"

// The types a server method may take and return.
enum class TValueType : std::uint8_t { Void, Bool, Integer, Double, String, Json };

// "void", "bool", "integer", "double", "string" or "json".
APPSERVER_FRAMEWORK_API std::string_view ValueTypeName(TValueType aType);

// The C++ type of an integer parameter, which gives the range its
// arguments are checked against: int8_t is {8, true}, uint64_t {64, false}.
struct TIntegerType {
  std::uint8_t Bits = 64;
  bool Signed = true;
};

struct TParameterDescriptor {
  std::string Name;
  TValueType Type = TValueType::Json;
  TIntegerType Integer;  // for an integer parameter
};

// An argument or a result of a server method: a JSON value, or the bare text
// of a string. A string argument read from a request goes to the method as
// the std::string it takes, and a string result to the answer, without a
// JSON string between them: long strings are copied once each way.
using TMethodValue = std::variant<boost::json::value, std::string>;

// An instance of an implementing class. Its deleter lives in the package that
// created it, so every instance must be gone before that package unloads.
using TServerInstance = std::shared_ptr<void>;

struct TMethodDescriptor {
  std::string Name;
  std::vector<TParameterDescriptor> Parameters;
  TValueType ResultType = TValueType::Void;
  // Calls the method on an instance created by the same descriptor, with
  // exactly one value per parameter, which it may move from. Raises
  // EArgumentError for a wrong count or a value of the wrong type, and passes
  // on what the method raises. A method without result yields JSON null; a
  // method returning a string yields its text.
  std::function<TMethodValue(void* aInstance, std::span<TMethodValue> aArguments)> Invoke;
};

struct TServerClassDescriptor {
  std::string ClassName;
  std::function<TServerInstance()> CreateInstance;
  std::vector<TMethodDescriptor> Methods;

  // The method of that exact name, or nullptr.
  APPSERVER_FRAMEWORK_API const TMethodDescriptor* FindMethod(std::string_view aName) const;
};
