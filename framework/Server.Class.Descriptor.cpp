/*
 * Names the value types and looks up a method in a class's table by a linear, case-sensitive
 * search.
 */
#include "framework/Server.Class.Descriptor.h"

std::string_view ValueTypeName(TValueType aType) {
  switch (aType) {
    case TValueType::Void: return "void";
    case TValueType::Bool: return "bool";
    case TValueType::Integer: return "integer";
    case TValueType::Double: return "double";
    case TValueType::String: return "string";
    case TValueType::Json: return "json";
  }
  return "unknown";
}

const TMethodDescriptor* TServerClassDescriptor::FindMethod(std::string_view aName) const {
  for (const auto& method : Methods) {
    // The pointer leads into Methods, so changing that vector can leave it dangling.
    if (method.Name == aName) return &method;
  }
  return nullptr;
}
