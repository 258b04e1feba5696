// Pieces of nativernb on their own: JSON escaping of reply values, the reply templates, the
// hexadecimal of the log and the plug-in key of a file name.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>

#include "HostLog.h"
#include "PluginTable.h"
#include "Reply.h"

namespace {

TEST(JsonEscape, KeepsOrdinaryTextAndEscapesWhatJsonRequires) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"2A0000001|3B0000002", "2A0000001|3B0000002"},
      {"CN=a,O=b||CN=c", "CN=a,O=b||CN=c"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7f/", "\x7f/"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文 stays as it is
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // outside the BMP
      // Not UTF-8: each maximal bad piece becomes one U+FFFD.
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                    // cut short at the end
      {"\xE4\xB8x", "\xEF\xBF\xBDx"},                // cut short in the middle
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\x80z", "\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

TEST(ReplyTemplates, HaveTheirSpacingAndAlwaysParse) {
  EXPECT_EQ(ReplyText("getMediaID", "2A01"), "{\"action\": \"getMediaID\",\"responseData\":\"2A01\"}");
  EXPECT_EQ(ReplyTextSpaced("getLastErrorNum", "-101"),
            "{\"action\": \"getLastErrorNum\",\"responseData\": \"-101\"}");

  const std::string nasty = std::string("\"}\\\n\x01\xFF\xE4\xB8", 8);
  for (const std::string& reply : {ReplyText(nasty, nasty), ReplyTextSpaced(nasty, nasty)}) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(reply.c_str());
    ASSERT_FALSE(doc.HasParseError()) << reply << ": " << rapidjson::GetParseError_En(doc.GetParseError());
    EXPECT_EQ(doc.MemberCount(), 2u);
    EXPECT_STREQ(doc["responseData"].GetString(), "\"}\\\n\x01\xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

TEST(HexEncode, WritesUpperCaseDigitsAndReturnsTheSizeWithTerminator) {
  const unsigned char bytes[] = {0x00, 0x7F, 0xFF};
  char out[7] = {'#', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(HexEncode(bytes, 3, nullptr), 7);
  EXPECT_EQ(HexEncode(bytes, 3, out), 7);
  EXPECT_EQ(std::string(out, 7), "007FFF#");  // no terminator written
  EXPECT_EQ(HexEncode(bytes, 0, out), 1);
}

TEST(PluginKey, IsTheTwoCharactersBeforeTheFirstSo) {
  EXPECT_EQ(PluginKey("librnbsQVTK72.so"), "72");
  EXPECT_EQ(PluginKey("librnbsHOPT26.so"), "26");
  EXPECT_EQ(PluginKey("libab12.so.so"), "12");
  EXPECT_EQ(PluginKey("x.so"), "");
}

TEST(PluginNames, AreTheFiveFilesInOrder) {
  const std::vector<std::string> expected = {"librnbsQVTK72.so", "librnbsQVTK73.so",
                                             "librnbsDLVA41.so", "librnbsMEOR58.so",
                                             "librnbsHOPT26.so"};
  EXPECT_EQ(g_PluginNames, expected);
  EXPECT_TRUE(g_PluginMap.empty());
}

}  // namespace
