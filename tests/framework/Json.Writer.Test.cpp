// The JSON writer for answers: invalid UTF-8 becomes U+FFFD, one per
// maximal ill-formed part, and valid text passes unchanged.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "framework/Json.Writer.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(JsonWriter, ReplacesEachMaximalIllFormedPart) {
  struct {
    const char* Name;
    std::string Input;
    std::string Expected;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain text, long enough to be read eight bytes at a time", "plain text, long enough to be read eight bytes at a time"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"bytes that start nothing", "\xFF\xFE", R + R},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"character cut short", "\xE2\x82", R},
      {"character cut short before ASCII", "\xF0\x9F\x98z", R + "z"},
      {"character cut short before another", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead byte beyond F4", "\xF5\x80", R + R},
      {"last valid code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid byte after eight ASCII", "12345678\xFF", "12345678" + R},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    std::string text = testCase.Input;
    ReplaceInvalidUtf8(text);
    EXPECT_EQ(text, testCase.Expected);
  }
}

TEST(JsonWriter, SerializesStringsAndNamesAsValidUtf8) {
  const boost::json::value value = boost::json::object{{"na\xFFme", boost::json::array{"\xC3", "\"quoted\"", 5}}};
  const std::string text = SerializeJson(value);
  EXPECT_EQ(text, "{\"na" + R + "me\":[\"" + R + "\",\"\\\"quoted\\\"\",5]}");
  boost::system::error_code error;
  boost::json::parse(text, error);  // the default options refuse invalid UTF-8
  EXPECT_FALSE(error) << error.message();
}

// Every byte alone, and amid ASCII long enough to be scanned a word at a
// time, beside the cases above: the one-pass writer of string answers gives
// exactly what serializing and then repairing the text gives.
TEST(JsonWriter, WritesAStringAsSerializingItWould) {
  std::vector<std::string> inputs = {"", "plain", "\"quoted\" and \\ back", "tab\tline\nreturn\rfeed\fbell\b",
                                     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\"", "12345678\xFF\x7F/"};
  for (int byte = 0; byte < 256; ++byte) {
    inputs.emplace_back(1, static_cast<char>(byte));
    std::string amid = "abcdefgh";
    amid.push_back(static_cast<char>(byte));
    inputs.push_back(amid.append("ijklmnopqrstuvwx"));
  }
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    // Appended behind text already there, as an answer writes it.
    std::string written = "[";
    AppendJsonString(written, input);
    std::string serialized = "[";
    serialized.append(SerializeJson(boost::json::string(input)));
    EXPECT_EQ(written, serialized);
  }
}

}  // namespace
