// The request JSON reader against Boost.JSON's own parser with the same
// options: both accept the same texts (but for numbers too large, which the
// reader refuses), read the same value, and name a repeated member only
// where the outermost object has one. What the reader accepts, the JSON
// writer turns into valid UTF-8 JSON that reads back to the same value when
// the text was valid UTF-8, and JsonText takes any of its values.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "framework/Json.Writer.h"
#include "fuzz/Fuzz.Checks.h"
#include "platform/methods/Json.Reader.h"

namespace json = boost::json;

namespace {

// Equal, but for doubles a few units in the last place apart: Boost.JSON
// reads long numbers imprecisely, so a double written with the digits that
// name it exactly may read back one step away. A whole double is written
// without a fraction, as JavaScript writes it (2, -0), and reads back as an
// integer: a double equals an integer of its value.
bool NearlyEqual(const json::value& aLeft, const json::value& aRight) {
  if (aLeft.is_number() && aRight.is_number() && (aLeft.is_double() || aRight.is_double())) {
    const double left = aLeft.to_number<double>();
    const double right = aRight.to_number<double>();
    return std::fabs(left - right) <= 1e-15 * std::max(std::fabs(left), std::fabs(right));
  }
  if (aLeft.kind() != aRight.kind()) return false;
  if (const auto* left = aLeft.if_array()) {
    const auto& right = aRight.get_array();
    if (left->size() != right.size()) return false;
    for (std::size_t index = 0; index < left->size(); ++index) {
      if (!NearlyEqual((*left)[index], right[index])) return false;
    }
    return true;
  }
  if (const auto* left = aLeft.if_object()) {
    const auto& right = aRight.get_object();
    if (left->size() != right.size()) return false;
    for (std::size_t index = 0; index < left->size(); ++index) {
      const auto& leftMember = *(left->begin() + index);
      const auto& rightMember = *(right.begin() + index);
      if (leftMember.key() != rightMember.key() || !NearlyEqual(leftMember.value(), rightMember.value())) return false;
    }
    return true;
  }
  return aLeft == aRight;
}

void TakeEveryText(const json::value& aValue) {
  (void)JsonText(&aValue);
  if (const auto* array = aValue.if_array()) {
    for (const auto& element : *array) TakeEveryText(element);
  } else if (const auto* object = aValue.if_object()) {
    for (const auto& member : *object) TakeEveryText(member.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  const TRequestJson read = ReadRequestJson(text);

  json::parse_options options;
  options.max_depth = RequestJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  json::error_code error;
  const json::value expected = json::parse(text, error, {}, options);
  const bool acceptable = !text.empty() && !error && AllNumbersFinite(expected);
  FuzzRequire(read.Refusal.empty() == acceptable,
              read.Refusal.empty() ? "the reader accepts what Boost.JSON refuses" : "the reader refuses: " + read.Refusal,
              text);
  if (!acceptable) return 0;
  FuzzRequire(read.Value == expected, "the reader reads another value than Boost.JSON", text);
  if (read.RepeatedMember) {
    FuzzRequire(read.Value.is_object() && read.Value.get_object().contains(*read.RepeatedMember),
                "a repeated member that the outermost object does not have", text);
  }
  TakeEveryText(read.Value);

  const std::string written = SerializeJson(read.Value);
  CheckJsonBody(written, true);
  json::parse_options strict;
  strict.max_depth = RequestJsonMaxDepth;
  json::error_code strictError;
  json::parse(text, strictError, {}, strict);
  if (!strictError) {
    FuzzRequire(NearlyEqual(json::parse(written, {}, strict), read.Value), "written JSON reads back to another value", text);
  }
  return 0;
}
