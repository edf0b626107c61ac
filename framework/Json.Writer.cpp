#include "framework/Json.Writer.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstring>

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

}  // namespace

void ReplaceInvalidUtf8(std::string& aText) {
  std::string repaired;         // built only once an ill-formed sequence turns up
  std::size_t uncopied = 0;     // where the valid text not yet in repaired starts
  std::size_t position = 0;
  while (position < aText.size()) {
    position += AsciiRun(aText, position);
    if (position == aText.size()) break;
    std::size_t illFormed = 0;
    const std::size_t length = SequenceLength(std::string_view(aText).substr(position), illFormed);
    if (length > 0) {
      position += length;
      continue;
    }
    repaired.append(aText, uncopied, position - uncopied).append(ReplacementCharacter);
    position += illFormed;
    uncopied = position;
  }
  if (uncopied == 0) return;
  repaired.append(aText, uncopied);
  aText = std::move(repaired);
}

std::string SerializeJson(const boost::json::value& aValue) {
  // The serializer copies the bytes of strings as they are and escapes only
  // ASCII, and a continuation byte is never ASCII: replacing in the whole
  // text changes exactly the strings, never a quote or a bracket around them.
  std::string text = boost::json::serialize(aValue);
  ReplaceInvalidUtf8(text);
  return text;
}
