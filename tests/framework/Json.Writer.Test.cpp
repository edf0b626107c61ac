// The JSON writer for answers: invalid UTF-8 becomes U+FFFD, one per
// maximal ill-formed part, and valid text passes unchanged; numbers come out
// as JavaScript writes them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "framework/Json.Writer.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

constexpr std::size_t Valid = std::string_view::npos;

TEST(JsonWriter, ReplacesEachMaximalIllFormedPart) {
  struct {
    const char* Name;
    std::string Input;
    std::string Expected;
    std::size_t FirstInvalid;
  } cases[] = {
      {"empty", "", "", Valid},
      {"ASCII", "plain text, long enough to be read eight bytes at a time", "plain text, long enough to be read eight bytes at a time", Valid},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Valid},
      {"bytes that start nothing", "\xFF\xFE", R + R, 0},
      {"lone continuation byte", "a\x80z", "a" + R + "z", 1},
      {"character cut short", "\xE2\x82", R, 0},
      {"character cut short before ASCII", "\xF0\x9F\x98z", R + "z", 0},
      {"character cut short before another", "\xC3\xA9\xE2\x82\xC3\xA9", "\xC3\xA9" + R + "\xC3\xA9", 2},
      {"overlong two bytes", "\xC0\xAF", R + R, 0},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R, 0},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 0},
      {"lead byte beyond F4", "\xF5\x80", R + R, 0},
      {"last valid code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", Valid},
      {"invalid byte after eight ASCII", "12345678\xFF", "12345678" + R, 8},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    std::string text;
    AppendJsonString(text, testCase.Input);
    EXPECT_EQ(text, "\"" + testCase.Expected + "\"");
    EXPECT_EQ(FindInvalidUtf8(testCase.Input), testCase.FirstInvalid);
  }
}

// Each double as written, beside what JavaScript's String(value) gives for
// it; they differ only where JSON or reading back asks for it.
TEST(JsonWriter, WritesNumbersAsJavaScriptDoes) {
  struct {
    double Value;
    const char* Expected;
    const char* JavaScript;
  } cases[] = {
      {0.25, "0.25", "0.25"},
      {4.5, "4.5", "4.5"},
      {-5.0, "-5", "-5"},
      {2.0, "2", "2"},
      {100.0, "100", "100"},
      {123.456, "123.456", "123.456"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {9007199254740992.0, "9007199254740992", "9007199254740992"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000", "123456789012345680000"},
      {4.4073709551615775e19, "44073709551615780000", "44073709551615780000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {0.00001, "0.00001", "0.00001"},
      {1e-6, "0.000001", "0.000001"},
      {1e-7, "1e-7", "1e-7"},
      {-1.2345e-7, "-1.2345e-7", "-1.2345e-7"},
      {-1e-300, "-1e-300", "-1e-300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
      {0.0, "0", "0"},
      // The sign stays, so that the text reads back to the same double.
      {-0.0, "-0", "0"},
      // JSON has neither; JSON.stringify writes null for both.
      {std::numeric_limits<double>::infinity(), "null", "Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "NaN"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.JavaScript);
    std::string text;
    AppendJsonNumber(text, testCase.Value);
    EXPECT_EQ(text, testCase.Expected);
    EXPECT_EQ(SerializeJson(boost::json::array{testCase.Value}), "[" + text + "]");
    if (std::isfinite(testCase.Value)) {
      double read = 0;
      std::from_chars(text.data(), text.data() + text.size(), read);
      EXPECT_EQ(read, testCase.Value);
      EXPECT_EQ(std::signbit(read), std::signbit(testCase.Value));
    }
  }
}

TEST(JsonWriter, SerializesStringsAndNamesAsValidUtf8) {
  const boost::json::value value = boost::json::object{
      {"na\xFFme", boost::json::array{"\xC3", "\"quoted\"", 5, -7, 18446744073709551615u, true, nullptr}},
      {"empty", boost::json::object{}}};
  const std::string text = SerializeJson(value);
  EXPECT_EQ(text, "{\"na" + R + "me\":[\"" + R + "\",\"\\\"quoted\\\"\",5,-7,18446744073709551615,true,null],\"empty\":{}}");
  boost::system::error_code error;
  boost::json::parse(text, error);  // the default options refuse invalid UTF-8
  EXPECT_FALSE(error) << error.message();
}

// Every byte alone, and amid ASCII long enough to be scanned a word at a
// time, beside the cases above: the one-pass writer of string answers gives
// what Boost.JSON's serializer gives for valid text, and for any text JSON
// that a strict reader takes.
TEST(JsonWriter, WritesAStringAsBoostJsonWould) {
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
    boost::system::error_code error;
    boost::json::parse(std::string_view(written).substr(1), error);
    EXPECT_FALSE(error) << error.message();
    if (FindInvalidUtf8(input) == Valid) {
      EXPECT_EQ(std::string_view(written).substr(1), boost::json::serialize(boost::json::string(input)));
    }
  }
}

}  // namespace
