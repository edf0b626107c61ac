/*
 * Parses request text into a JSON value and reports why it was refused instead of raising.
 * ReadRequestJson drives Boost.JSON's push parser over the whole text; the handler feeds a value
 * stack and records a repeated outer member name, and a last walk over the value refuses numbers
 * that became infinite. ParseRequestJson turns a refusal into an exception, while JsonText gives a
 * single value as plain text.
 */
#include "platform/methods/Json.Reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <cmath>
#include <unordered_set>

#include "platform/web/Web.Errors.h"

namespace json = boost::json;

namespace {

// Builds the value as Boost.JSON's own parser does, and on the way notes the
// outermost object's member names, which the parsed value no longer shows
// when one repeats.
class TRequestJsonHandler {
 public:
  // basic_parser requires these limits of its handler; they are set to what Boost.JSON's own
  // containers can hold.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  TRequestJsonHandler(unsigned char* aBuffer, std::size_t aSize) : Values({}, aBuffer, aSize) {}

  json::value_stack Values;
  std::optional<std::string> RepeatedMember;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return ++FDepth, true; }
  // The members are already on the stack as keys and values; push_object folds the top aCount
  // pairs into one object.
  bool on_object_end(std::size_t aCount, json::error_code&) {
    --FDepth;
    Values.push_object(aCount);
    return true;
  }
  bool on_array_begin(json::error_code&) { return ++FDepth, true; }
  bool on_array_end(std::size_t aCount, json::error_code&) {
    --FDepth;
    Values.push_array(aCount);
    return true;
  }
  // A key may arrive in pieces, the last one through on_key, so FKey gathers them until then.
  // Depth 1 means directly inside the outermost container: in {"a": {"b": 1, "b": 2}} the repeated
  // "b" sits at depth 2 and is not noted.
  bool on_key_part(json::string_view aPart, std::size_t, json::error_code&) {
    if (FDepth == 1) FKey.append(aPart);
    Values.push_chars(aPart);
    return true;
  }
  bool on_key(json::string_view aLastPart, std::size_t, json::error_code&) {
    if (FDepth == 1) {
      FKey.append(aLastPart);
      if (!FOuterMembers.insert(FKey).second && !RepeatedMember) RepeatedMember = FKey;
      FKey.clear();
    }
    Values.push_key(aLastPart);
    return true;
  }
  bool on_string_part(json::string_view aPart, std::size_t, json::error_code&) {
    Values.push_chars(aPart);
    return true;
  }
  bool on_string(json::string_view aLastPart, std::size_t, json::error_code&) {
    Values.push_string(aLastPart);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t aNumber, json::string_view, json::error_code&) {
    Values.push_int64(aNumber);
    return true;
  }
  bool on_uint64(std::uint64_t aNumber, json::string_view, json::error_code&) {
    Values.push_uint64(aNumber);
    return true;
  }
  bool on_double(double aNumber, json::string_view, json::error_code&) {
    Values.push_double(aNumber);
    return true;
  }
  bool on_bool(bool aValue, json::error_code&) {
    Values.push_bool(aValue);
    return true;
  }
  bool on_null(json::error_code&) {
    Values.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::size_t FDepth = 0;  // objects and arrays open
  std::string FKey;        // the outermost object's member name being read
  std::unordered_set<std::string> FOuterMembers;
};

json::parse_options RequestParseOptions() {
  json::parse_options options;
  // Nesting beyond this makes the parser fail, which ReadRequestJson reports as a refusal.
  options.max_depth = RequestJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

// A request's depth is bounded by the parser's limit, so the recursion is
// too; a result is as deep as its package built it, and Boost.JSON's
// destructors recurse as deep.
bool AllNumbersFinite(const json::value& aValue) {
  switch (aValue.kind()) {
    case json::kind::double_: return std::isfinite(aValue.get_double());
    case json::kind::array:
      for (const auto& element : aValue.get_array()) {
        if (!AllNumbersFinite(element)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : aValue.get_object()) {
        if (!AllNumbersFinite(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

TRequestJson ReadRequestJson(std::string_view aText) {
  TRequestJson read;
  if (aText.empty()) {
    read.Refusal = "is empty; it must be JSON";
    return read;
  }
  // A first block on the stack, as Boost.JSON's own parse takes.
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<TRequestJsonHandler> parser(RequestParseOptions(), buffer, sizeof buffer);
  // The value stack must be reset before anything is pushed onto it.
  parser.handler().Values.reset();
  json::error_code error;
  // false says that no more text follows, so a truncated document is an error. The parser stops
  // after one document: for "{} x" used falls short of the size, and the leftover becomes
  // extra_data.
  const std::size_t used = parser.write_some(false, aText.data(), aText.size(), error);
  if (!error && used < aText.size()) error = json::error::extra_data;
  if (error) {
    read.Refusal = "is not valid JSON: " + error.message();
    return read;
  }
  read.Value = parser.handler().Values.release();
  // A number such as 1e999 parses without error but becomes infinity; the value is dropped so that
  // a refused read carries none.
  if (!AllNumbersFinite(read.Value)) {
    read.Value = nullptr;
    read.Refusal = "holds a number too large to represent";
    return read;
  }
  read.RepeatedMember = std::move(parser.handler().RepeatedMember);
  return read;
}

TRequestJson ParseRequestJson(std::string_view aText, std::string_view aWhat) {
  TRequestJson read = ReadRequestJson(aText);
  // A repeated member is not a refusal here; the caller gets it in RepeatedMember and decides.
  if (!read.Refusal.empty()) throw EMalformedRequest(std::string(aWhat) + " " + read.Refusal);
  return read;
}

// Strings come back without quotes, other scalars as JSON writes them: 7 as "7", null as "null".
// nullptr, objects and arrays all give an empty text, so the caller cannot tell them from an empty
// string.
std::string JsonText(const json::value* aValue) {
  if (aValue == nullptr) return {};
  switch (aValue->kind()) {
    case json::kind::string: return std::string(aValue->get_string());
    case json::kind::object:
    case json::kind::array: return {};
    default: return json::serialize(*aValue);
  }
}
