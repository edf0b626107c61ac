// Reading JSON from requests: bytes taken as they are (no UTF-8 validation
// here; a call checks the text of its arguments, CallAndAnswer),
// a small nesting limit because the parser recurses, numbers that must be
// finite, and the member names that the outermost object repeats. Shared by
// the REST and tunnel paths and the dispatcher module.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Server.Class.Descriptor.h"

// The nesting depth a request's JSON may reach.
inline constexpr std::size_t RequestJsonMaxDepth = 64;

// A request's JSON as read.
struct TRequestJson {
  boost::json::value Value;
  // Why the text is refused, worded to follow the name of what was read
  // ("is not valid JSON: ..."); empty when it is accepted.
  std::string Refusal;
  // The first member name that the outermost object gives twice, when it
  // does. JSON leaves repeated names open and Value keeps the last; the
  // protocols refuse them where they read members by name, so that no proxy
  // in front can read another member than the one served.
  std::optional<std::string> RepeatedMember;
  // The strings read as text alone, one slot per parameter given to the
  // reader; each one's place in Value holds null.
  std::vector<std::optional<std::string>> Texts;
};

// Reads aText as one JSON value without raising. A string that the
// outermost array holds at position i, or the outermost object under the
// name of aTextParameters[i], is read into Texts[i] when that parameter
// takes a string: arguments bound for a method come out as the text it takes,
// never built as JSON strings first. Value's memory comes from aStorage.
TRequestJson ReadRequestJson(std::string_view aText, std::span<const TParameterDescriptor> aTextParameters = {},
                             boost::json::storage_ptr aStorage = {});

// The same, raising EMalformedRequest naming aWhat ("the request body") and
// the reason when the text is refused.
TRequestJson ParseRequestJson(std::string_view aText, std::string_view aWhat,
                              std::span<const TParameterDescriptor> aTextParameters = {});

// Whether every number in aValue is finite: JSON text has no infinities
// and no NaN.
bool AllNumbersFinite(const boost::json::value& aValue);

// The text of a value: a string's content, the literal of a number, true,
// false or null; empty for an object, an array or no value (nullptr).
std::string JsonText(const boost::json::value* aValue);
