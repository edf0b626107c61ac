#include "platform/methods/Json.Reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/web/Web.Errors.h"

namespace json = boost::json;

namespace {

// Builds the value as Boost.JSON's own parser does, and on the way counts
// the outermost object's member names (or, when asked, notes them, to find
// one that repeats, which the parsed value no longer shows), and reads the
// strings bound for string parameters as text of their own.
class TRequestJsonHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  TRequestJsonHandler(unsigned char* aBuffer, std::size_t aSize, std::span<const TParameterDescriptor> aTextParameters,
                      bool aFindRepeated)
      : Values({}, aBuffer, aSize),
        Texts(aTextParameters.size()),
        FTextParameters(aTextParameters),
        FFindRepeated(aFindRepeated) {}

  json::value_stack Values;
  std::size_t OuterMembers = 0;  // member names of the outermost object, repeats included
  std::optional<std::string> RepeatedMember;
  std::vector<std::optional<std::string>> Texts;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return ++FDepth, true; }
  bool on_object_end(std::size_t aCount, json::error_code&) {
    --FDepth;
    Values.push_object(aCount);
    return ValueRead();
  }
  bool on_array_begin(json::error_code&) {
    if (++FDepth == 1) FOuterIsArray = true;
    return true;
  }
  bool on_array_end(std::size_t aCount, json::error_code&) {
    --FDepth;
    Values.push_array(aCount);
    return ValueRead();
  }
  bool on_key_part(json::string_view aPart, std::size_t, json::error_code&) {
    if (FDepth == 1) AppendToKey(aPart);
    Values.push_chars(aPart);
    return true;
  }
  bool on_key(json::string_view aLastPart, std::size_t, json::error_code&) {
    if (FDepth == 1) {
      AppendToKey(aLastPart);
      FKeyDone = true;
      ++OuterMembers;
      if (FFindRepeated && !FOuterMembers.insert(FKey).second && !RepeatedMember) RepeatedMember = FKey;
    }
    Values.push_key(aLastPart);
    return true;
  }
  bool on_string_part(json::string_view aPart, std::size_t, json::error_code&) {
    if (!FInString) StartString();
    if (FText != nullptr) {
      FText->append(aPart);
    } else {
      Values.push_chars(aPart);
    }
    return true;
  }
  bool on_string(json::string_view aLastPart, std::size_t, json::error_code&) {
    if (!FInString) StartString();
    FInString = false;
    if (FText != nullptr) {
      FText->append(aLastPart);
      FText = nullptr;
      Values.push_null();
    } else {
      Values.push_string(aLastPart);
    }
    return ValueRead();
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t aNumber, json::string_view, json::error_code&) {
    Values.push_int64(aNumber);
    return ValueRead();
  }
  bool on_uint64(std::uint64_t aNumber, json::string_view, json::error_code&) {
    Values.push_uint64(aNumber);
    return ValueRead();
  }
  bool on_double(double aNumber, json::string_view, json::error_code&) {
    Values.push_double(aNumber);
    return ValueRead();
  }
  bool on_bool(bool aValue, json::error_code&) {
    Values.push_bool(aValue);
    return ValueRead();
  }
  bool on_null(json::error_code&) {
    Values.push_null();
    return ValueRead();
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A value has been read; one directly in the outermost array moves its
  // position on.
  bool ValueRead() {
    if (FDepth == 1) ++FOuterPosition;
    return true;
  }
  void AppendToKey(json::string_view aPart) {
    if (FKeyDone) FKey.clear();
    FKeyDone = false;
    FKey.append(aPart);
  }
  // Where the string that starts now goes: the text slot of its parameter,
  // or the value stack.
  void StartString() {
    FInString = true;
    FText = nullptr;
    if (FDepth != 1) return;
    std::size_t slot = FOuterPosition;
    if (!FOuterIsArray) {
      const auto named = [this](const TParameterDescriptor& aParameter) { return aParameter.Name == FKey; };
      slot = static_cast<std::size_t>(std::find_if(FTextParameters.begin(), FTextParameters.end(), named) -
                                      FTextParameters.begin());
    }
    if (slot >= FTextParameters.size() || FTextParameters[slot].Type != TValueType::String) return;
    FText = &Texts[slot].emplace();
  }

  std::span<const TParameterDescriptor> FTextParameters;
  bool FFindRepeated;              // whether to note the outermost names, to find a repeat
  std::size_t FDepth = 0;          // objects and arrays open
  bool FOuterIsArray = false;      // whether the outermost value is an array
  std::size_t FOuterPosition = 0;  // values the outermost array has given so far
  std::string FKey;                // the outermost object's member name, the last read or being read
  bool FKeyDone = false;           // whether FKey is whole
  std::unordered_set<std::string> FOuterMembers;
  bool FInString = false;          // whether parts of a string have been read
  std::string* FText = nullptr;    // where the string being read goes, or nullptr for the value stack
};

json::parse_options RequestParseOptions() {
  json::parse_options options;
  options.max_depth = RequestJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// aText read whole by aParser, its values made in aStorage.
json::error_code Parse(json::basic_parser<TRequestJsonHandler>& aParser, std::string_view aText,
                       json::storage_ptr aStorage = {}) {
  aParser.handler().Values.reset(std::move(aStorage));
  json::error_code error;
  const std::size_t used = aParser.write_some(false, aText.data(), aText.size(), error);
  if (!error && used < aText.size()) error = json::error::extra_data;
  return error;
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

TRequestJson ReadRequestJson(std::string_view aText, std::span<const TParameterDescriptor> aTextParameters,
                             json::storage_ptr aStorage) {
  // Made in aStorage from the start: an assignment keeps the storage of its
  // target and would copy the value read into another.
  TRequestJson read{json::value(aStorage), {}, {}, {}};
  if (aText.empty()) {
    read.Refusal = "is empty; it must be JSON";
    return read;
  }
  // A first block on the stack, as Boost.JSON's own parse takes.
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<TRequestJsonHandler> parser(RequestParseOptions(), buffer, sizeof buffer, aTextParameters, false);
  if (const json::error_code error = Parse(parser, aText, std::move(aStorage))) {
    read.Refusal = "is not valid JSON: " + error.message();
    return read;
  }
  read.Value = parser.handler().Values.release();
  if (!AllNumbersFinite(read.Value)) {
    read.Value = nullptr;
    read.Refusal = "holds a number too large to represent";
    return read;
  }
  read.Texts = std::move(parser.handler().Texts);
  // The object has fewer members than the text names only when a name
  // repeats, which few requests do: only then is the text read again,
  // noting the names, to find the first that repeats.
  if (const json::object* object = read.Value.if_object();
      object != nullptr && object->size() < parser.handler().OuterMembers) {
    unsigned char againBuffer[BOOST_JSON_STACK_BUFFER_SIZE];
    json::basic_parser<TRequestJsonHandler> again(RequestParseOptions(), againBuffer, sizeof againBuffer,
                                                  std::span<const TParameterDescriptor>(), true);
    (void)Parse(again, aText);
    read.RepeatedMember = std::move(again.handler().RepeatedMember);
  }
  return read;
}

TRequestJson ParseRequestJson(std::string_view aText, std::string_view aWhat,
                              std::span<const TParameterDescriptor> aTextParameters) {
  TRequestJson read = ReadRequestJson(aText, aTextParameters);
  if (!read.Refusal.empty()) throw EMalformedRequest(std::string(aWhat) + " " + read.Refusal);
  return read;
}

std::string JsonText(const json::value* aValue) {
  if (aValue == nullptr) return {};
  switch (aValue->kind()) {
    case json::kind::string: return std::string(aValue->get_string());
    case json::kind::object:
    case json::kind::array: return {};
    default: return json::serialize(*aValue);
  }
}
