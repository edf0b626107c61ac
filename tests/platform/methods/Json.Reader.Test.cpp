#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "platform/methods/Json.Reader.h"

namespace {

const std::filesystem::path ConformanceDir = std::filesystem::path(APPSERVER_SOURCE_DIR) / "tests/data/json";

std::string ReadFile(const std::filesystem::path& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The files whose outcome JSON leaves open, as docs/protocol.md describes
// them: raw bytes that are not UTF-8 are taken as they are, while numbers
// that overflow to infinity, nesting beyond the limit, byte order marks,
// UTF-16 text and escaped lone surrogates are refused.
TEST(JsonReaderTest, AcceptsEveryValidFileAndDecidesTheUndecidedOnesAsDocumented) {
  const std::set<std::string> refusedUndecided = {
      "i_number_huge_exp.json",
      "i_number_neg_int_huge_exp.json",
      "i_number_pos_double_huge_exp.json",
      "i_number_real_neg_overflow.json",
      "i_number_real_pos_overflow.json",
      "i_structure_500_nested_arrays.json",
      "i_string_UTF-16LE_with_BOM.json",
      "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json",
      "i_structure_UTF-8_BOM_empty_object.json",
      "i_object_key_lone_2nd_surrogate.json",
      "i_string_1st_surrogate_but_2nd_missing.json",
      "i_string_1st_valid_surrogate_2nd_invalid.json",
      "i_string_incomplete_surrogate_and_escape_valid.json",
      "i_string_incomplete_surrogate_pair.json",
      "i_string_incomplete_surrogates_escape_valid.json",
      "i_string_invalid_lonely_surrogate.json",
      "i_string_invalid_surrogate.json",
      "i_string_inverted_surrogates_U+1D11E.json",
      "i_string_lone_second_surrogate.json",
  };
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ConformanceDir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != 'y' && name[0] != 'i') continue;
    SCOPED_TRACE(name);
    const bool accepted = ReadRequestJson(ReadFile(entry.path())).Refusal.empty();
    EXPECT_EQ(accepted, name[0] == 'y' || !refusedUndecided.contains(name));
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

// JSON allows a name twice in one object; the reader keeps the last and says
// which name the outermost object repeats, for the protocols to refuse.
TEST(JsonReaderTest, NamesTheFirstMemberTheOutermostObjectRepeats) {
  struct {
    const char* Name;
    const char* Text;
    std::optional<std::string> Repeated;
  } cases[] = {
      {"no repeat", R"({"method":"execute","params":[1]})", std::nullopt},
      {"repeated method", R"({"method":"execute","params":[1],"method":"prepare"})", "method"},
      {"first of two repeats", R"({"b":1,"a":2,"b":3,"a":4})", "b"},
      {"empty name twice", R"({"":1,"":2})", ""},
      {"escaped spelling of the same name", R"({"a":1,"\u0061":2})", "a"},
      {"repeat in a nested object only", R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":2}]})", std::nullopt},
      {"array at the top", R"([{"x":1,"x":2}])", std::nullopt},
      {"same name at two levels", R"({"x":{"x":1}})", std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const TRequestJson read = ReadRequestJson(testCase.Text);
    ASSERT_TRUE(read.Refusal.empty()) << read.Refusal;
    EXPECT_EQ(read.RepeatedMember, testCase.Repeated);
  }
  // The value is JSON's as Boost.JSON reads it: the last of a repeated name.
  EXPECT_EQ(ReadRequestJson(R"({"a":1,"a":2})").Value.at("a"), 2);
  // A long name with escapes reaches the reader in parts; it is compared whole.
  const std::string longName(9000, 'n');
  const std::string escaped = "\\u006e" + longName.substr(1);
  EXPECT_EQ(ReadRequestJson("{\"" + escaped + "\":1,\"" + escaped + "\":2}").RepeatedMember, longName);
  EXPECT_EQ(ReadRequestJson("{\"" + escaped + "\":1,\"" + escaped + "x\":2}").RepeatedMember, std::nullopt);
}

// The strings bound for string parameters come out as their text, escapes
// decoded, in the slot of their parameter, wherever the parser splits them;
// every other value stays in the JSON value.
TEST(JsonReaderTest, ReadsStringsForStringParametersAsText) {
  const std::vector<TParameterDescriptor> parameters = {
      {"text", TValueType::String, {}}, {"count", TValueType::Integer, {}}, {"more", TValueType::String, {}}};
  std::string longEscaped;
  for (int index = 0; index < 5000; ++index) longEscaped += "a\\n";
  std::string longDecoded;
  for (int index = 0; index < 5000; ++index) longDecoded += "a\n";
  using TTexts = std::vector<std::optional<std::string>>;
  const std::optional<std::string> none;
  struct {
    const char* Name;
    std::string Input;
    std::string Value;  // serialized
    TTexts Texts;
  } const cases[] = {
      {"array", R"(["a\"b", 5, "\u00e9"])", "[null,5,null]", {"a\"b", none, "\xC3\xA9"}},
      {"object by name", R"({"more":"m","text":"t","other":"o"})", R"({"more":null,"text":null,"other":"o"})",
       {"t", none, "m"}},
      {"string for a parameter of another type", R"([1, "two"])", R"([1,"two"])", {none, none, none}},
      {"nested strings", R"([["x"], {"text":"y"}])", R"([["x"],{"text":"y"}])", {none, none, none}},
      {"beyond the parameters", R"(["a", 1, "b", "c"])", R"([null,1,null,"c"])", {"a", none, "b"}},
      {"a long string with escapes", "[\"" + longEscaped + "\"]", "[null]", {longDecoded, none, none}},
      {"a string alone", R"("text")", R"("text")", {none, none, none}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    const TRequestJson read = ReadRequestJson(testCase.Input, parameters);
    ASSERT_EQ(read.Refusal, "");
    EXPECT_EQ(boost::json::serialize(read.Value), testCase.Value);
    EXPECT_EQ(read.Texts, testCase.Texts);
  }
}

}  // namespace
