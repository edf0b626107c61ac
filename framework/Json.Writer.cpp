#include "framework/Json.Writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence that aText starts with (its
// first byte lies beyond ASCII), or 0 when it is ill-formed, aIllFormed then
// holding the length of its maximal ill-formed part. The ranges are those
// of the Unicode standard's table of well-formed byte sequences, which leave
// out overlong forms, surrogates and code points beyond U+10FFFF.
std::size_t SequenceLength(std::string_view aText, std::size_t& aIllFormed) {
  const auto byteAt = [&](std::size_t aIndex) { return static_cast<unsigned char>(aText[aIndex]); };
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    aIllFormed = 1;
    return 0;
  }
  for (std::size_t index = 1; index < length; ++index) {
    const unsigned char low = index == 1 ? secondLow : 0x80;
    const unsigned char high = index == 1 ? secondHigh : 0xBF;
    if (index >= aText.size() || byteAt(index) < low || byteAt(index) > high) {
      aIllFormed = index;
      return 0;
    }
  }
  return length;
}

// How many bytes from aPosition on are ASCII, counted eight at a time, so
// that long answers, which are mostly ASCII, are checked quickly.
std::size_t AsciiRun(std::string_view aText, std::size_t aPosition) {
  std::size_t end = aPosition;
  for (std::uint64_t word = 0; end + sizeof word <= aText.size(); end += sizeof word) {
    std::memcpy(&word, aText.data() + end, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (end < aText.size() && static_cast<unsigned char>(aText[end]) < 0x80) ++end;
  return end - aPosition;
}

// Whether a JSON string writes aByte as it is: not a control character, a
// quote, a backslash or part of a multi-byte sequence.
constexpr bool IsPlain(unsigned char aByte) {
  return aByte >= 0x20 && aByte < 0x80 && aByte != '"' && aByte != '\\';
}

// How many bytes from aPosition on a JSON string writes as they are. Where
// the compiler targets SSE2 (every x86-64 build), sixteen at a time: taken
// as signed, the bytes below 0x20 and those from 0x80 on are exactly those
// less than 0x20. Loops over IsPlain do not vectorize as well.
std::size_t PlainRun(std::string_view aText, std::size_t aPosition) {
  std::size_t end = aPosition;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end + sizeof(__m128i) <= aText.size(); end += sizeof(__m128i)) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText.data() + end));
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(special) != 0) break;
  }
#endif
  while (end < aText.size() && IsPlain(static_cast<unsigned char>(aText[end]))) ++end;
  return end - aPosition;
}

// The escape of an ASCII byte that JSON does not take as it is, as
// Boost.JSON's serializer writes it.
void AppendEscaped(std::string& aText, unsigned char aByte) {
  switch (aByte) {
    case '"': aText.append("\\\""); return;
    case '\\': aText.append("\\\\"); return;
    case '\b': aText.append("\\b"); return;
    case '\t': aText.append("\\t"); return;
    case '\n': aText.append("\\n"); return;
    case '\f': aText.append("\\f"); return;
    case '\r': aText.append("\\r"); return;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', hex[aByte >> 4], hex[aByte & 15]};
      aText.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& aText, std::string_view aValue) {
  // At least doubling, so that appending string after string stays linear.
  const std::size_t needed = aText.size() + aValue.size() + 2;
  if (needed > aText.capacity()) aText.reserve(std::max(needed, 2 * aText.capacity()));
  aText.push_back('"');
  std::size_t position = 0;
  while (position < aValue.size()) {
    const std::size_t run = PlainRun(aValue, position);
    aText.append(aValue.data() + position, run);
    position += run;
    if (position == aValue.size()) break;
    const auto byte = static_cast<unsigned char>(aValue[position]);
    if (byte < 0x80) {
      AppendEscaped(aText, byte);
      ++position;
      continue;
    }
    std::size_t illFormed = 0;
    const std::size_t length = SequenceLength(aValue.substr(position), illFormed);
    if (length > 0) {
      aText.append(aValue.data() + position, length);
      position += length;
    } else {
      aText.append(ReplacementCharacter);
      position += illFormed;
    }
  }
  aText.push_back('"');
}

std::size_t FindInvalidUtf8(std::string_view aText) {
  std::size_t position = 0;
  while (position < aText.size()) {
    position += AsciiRun(aText, position);
    if (position == aText.size()) break;
    std::size_t illFormed = 0;
    const std::size_t length = SequenceLength(aText.substr(position), illFormed);
    if (length == 0) return position;
    position += length;
  }
  return std::string_view::npos;
}

void AppendJsonNumber(std::string& aText, double aValue) {
  if (!std::isfinite(aValue)) {
    aText.append("null");
    return;
  }
  // The shortest digits that read back to aValue, as "-d.ddde+XX".
  char buffer[32];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, aValue, std::chars_format::scientific).ptr;
  std::string_view written(buffer, static_cast<std::size_t>(end - buffer));
  if (written.front() == '-') {
    aText.push_back('-');
    written.remove_prefix(1);
  }
  const std::size_t e = written.find('e');
  std::string digits(written.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  // aValue is 0.<digits> times ten to the power point, as JavaScript's
  // Number::toString reasons.
  std::string_view exponentText = written.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (count <= point && point <= 21) {
    aText.append(digits).append(static_cast<std::size_t>(point - count), '0');
  } else if (0 < point && point <= 21) {
    aText.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  } else if (-6 < point && point <= 0) {
    aText.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else {
    aText.push_back(digits.front());
    if (count > 1) aText.append(".").append(digits, 1);
    aText.append(point > 0 ? "e+" : "e-").append(std::to_string(std::abs(point - 1)));
  }
}

void AppendJson(std::string& aText, const boost::json::value& aValue) {
  switch (aValue.kind()) {
    case boost::json::kind::null: aText.append("null"); return;
    case boost::json::kind::bool_: aText.append(aValue.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: aText.append(std::to_string(aValue.get_int64())); return;
    case boost::json::kind::uint64: aText.append(std::to_string(aValue.get_uint64())); return;
    case boost::json::kind::double_: AppendJsonNumber(aText, aValue.get_double()); return;
    case boost::json::kind::string: AppendJsonString(aText, aValue.get_string()); return;
    case boost::json::kind::array: {
      aText.push_back('[');
      const char* separator = "";
      for (const boost::json::value& element : aValue.get_array()) {
        aText.append(std::exchange(separator, ","));
        AppendJson(aText, element);
      }
      aText.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      aText.push_back('{');
      const char* separator = "";
      for (const boost::json::key_value_pair& member : aValue.get_object()) {
        aText.append(std::exchange(separator, ","));
        AppendJsonString(aText, member.key());
        aText.push_back(':');
        AppendJson(aText, member.value());
      }
      aText.push_back('}');
      return;
    }
  }
}

std::string SerializeJson(const boost::json::value& aValue) {
  std::string text;
  AppendJson(text, aValue);
  return text;
}

std::string ErrorBody(std::string_view aMessage) { return SerializeJson(boost::json::object{{"error", aMessage}}); }
