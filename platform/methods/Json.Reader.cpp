#include "platform/methods/Json.Reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>

#include "platform/web/Web.Errors.h"

namespace {

boost::json::parse_options RequestParseOptions() {
  boost::json::parse_options options;
  options.max_depth = RequestJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// Depth is bounded by the parser's limit, so the recursion is too.
bool AllNumbersFinite(const boost::json::value& aValue) {
  switch (aValue.kind()) {
    case boost::json::kind::double_: return std::isfinite(aValue.get_double());
    case boost::json::kind::array:
      for (const auto& element : aValue.get_array()) {
        if (!AllNumbersFinite(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : aValue.get_object()) {
        if (!AllNumbersFinite(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::string ReadRequestJson(std::string_view aText, boost::json::value& aValue) {
  if (aText.empty()) return "is empty; it must be JSON";
  boost::system::error_code error;
  aValue = boost::json::parse(aText, error, {}, RequestParseOptions());
  if (error) return "is not valid JSON: " + error.message();
  if (!AllNumbersFinite(aValue)) return "holds a number too large to represent";
  return {};
}

boost::json::value ParseRequestJson(std::string_view aText, std::string_view aWhat) {
  boost::json::value value;
  const std::string refusal = ReadRequestJson(aText, value);
  if (!refusal.empty()) throw EMalformedRequest(std::string(aWhat) + " " + refusal);
  return value;
}

std::string JsonText(const boost::json::value* aValue) {
  if (aValue == nullptr) return {};
  switch (aValue->kind()) {
    case boost::json::kind::string: return std::string(aValue->get_string());
    case boost::json::kind::object:
    case boost::json::kind::array: return {};
    default: return boost::json::serialize(*aValue);
  }
}
