#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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
    boost::json::value value;
    const bool accepted = ReadRequestJson(ReadFile(entry.path()), value).empty();
    EXPECT_EQ(accepted, name[0] == 'y' || !refusedUndecided.contains(name));
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace
