// Reading JSON from requests: bytes taken as they are (no UTF-8 validation),
// a small nesting limit because the parser recurses, and numbers that must
// be finite. Shared by the REST and tunnel paths and the dispatcher module.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

// The nesting depth a request's JSON may reach.
inline constexpr std::size_t RequestJsonMaxDepth = 64;

// Parses aText as one JSON value. Raises EMalformedRequest naming aWhat
// ("the request body") and the reason when it is not JSON or holds a number
// too large to be finite.
boost::json::value ParseRequestJson(std::string_view aText, std::string_view aWhat);

// The same rules without raising: why aText is refused, worded to follow the
// name of what was read ("is not valid JSON: ..."), or an empty text when it
// is accepted, aValue then holding it.
std::string ReadRequestJson(std::string_view aText, boost::json::value& aValue);

// The text of a value: a string's content, the literal of a number, true,
// false or null; empty for an object, an array or no value (nullptr).
std::string JsonText(const boost::json::value* aValue);
