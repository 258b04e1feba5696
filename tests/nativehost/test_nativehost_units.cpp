// Pieces of nativernb on their own: JSON escaping of reply values, the reply templates, the
// parse of a request and how the log shows it, the hexadecimal of the log and the plug-in key of
// a file name.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>

#include "HostLog.h"
#include "PluginTable.h"
#include "Reply.h"
#include "RequestText.h"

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

TEST(ParseRequest, TakesOneJsonValueNestedNoDeeperThanTheBound) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"{\"type\":\"getMediaID\",\"strType\":\"72\"}", true},
      {"\xEF\xBB\xBF {\"type\":\"a\"} ", true},  // a byte-order mark and blanks around
      {nested(kMaxRequestDepth), true},
      {nested(kMaxRequestDepth + 1), false},
      {nested(150000), false},
      {std::string(150000, '{'), false},
      {"{\"type\":\"a\"} {}", false},
      {"{\"type\":", false},
      {"", false},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    EXPECT_EQ(ParseRequest(c.text, doc), c.taken) << c.text.substr(0, 40);
  }
  rapidjson::Document doc;
  ASSERT_TRUE(ParseRequest("{\"type\":\"a\\u0000b\",\"n\":[1,{\"k\":true}]}", doc));
  EXPECT_EQ(std::string(doc["type"].GetString(), doc["type"].GetStringLength()), std::string("a\0b", 3));
  EXPECT_TRUE(doc["n"][1]["k"].GetBool());
}

TEST(RequestForLog, ShowsTheSigningTextOnlyByItsLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Without a signing text: as received, blanks and escapes included.
      {"{ \"type\" : \"getMediaID\", \"v\":\"\\u4E2D\" }", "{ \"type\" : \"getMediaID\", \"v\":\"\\u4E2D\" }"},
      {"{\"type\":\"GetSignAndPackageP7\",\"plainText\":\"PAYEE=6222 \\\"x\\\"\",\"isAttach\":false}",
       "{\"type\":\"GetSignAndPackageP7\",\"plainText\":\"<14 bytes>\",\"isAttach\":false}"},
      {"{\"plainText\":\"\xE4\xB8\xAD\",\"a\":[{\"plainText\":\"\"}],\"plainText\":\"x\"}",
       "{\"plainText\":\"<3 bytes>\",\"a\":[{\"plainText\":\"<0 bytes>\"}],\"plainText\":\"<1 bytes>\"}"},
      // A value of another type is no signing text; a key that only looks alike is kept.
      {"{\"plainText\":7,\"v\":\"plainText\",\"plainTexts\":\"s\",\"w\":\"t\",\"plainText\":[\"u\"]}",
       "{\"plainText\":7,\"v\":\"plainText\",\"plainTexts\":\"s\",\"w\":\"t\",\"plainText\":[\"u\"]}"},
      // Text that is no request: its length only, whatever it holds.
      {"{\"plainText\":\"PAYEE=6222\"", "<25 bytes that are no request>"},
      {std::string(kMaxRequestDepth + 1, '['), "<65 bytes that are no request>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestForLog(c.in), c.out) << c.in;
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
