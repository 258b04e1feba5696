// The PIN pad's languages: the table lookups, LANG, the language file and the translator slots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTranslator>

#include <cstdlib>

#include "KavroPaths.h"
#include "MultiLanguageTool.h"
#include "PinpadApi.h"

namespace {

// Each row pairs a language code with the locale the lookup must return. Codes 9 and 14 expect
// zh_CN, the same as code 0, so these codes outside the table fall back to the first entry.
TEST(Languages, Lookups) {
  struct {
    std::uint32_t code;
    const char* locale;
  } byCode[] = {{0, "zh_CN"}, {1, "en_US"}, {2, "zh_TW"}, {5, "id_ID"}, {8, "ar_SA"}, {9, "zh_CN"}, {13, "nl_NL"}, {14, "zh_CN"}};
  for (const auto& c : byCode) {
    // Streaming the code names the failing row in the test output.
    EXPECT_EQ(MultiLanguageTool::getLanguageAbbreviationFromLangID(c.code), c.locale) << c.code;
  }
  struct {
    int row;
    const char* locale;
  } byRow[] = {{0, "zh_CN"}, {2, "en_US"}, {12, "nl_NL"}, {13, "zh_CN"}, {-1, "zh_CN"}};
  // Row numbers are combo-box positions and do not match the codes: row 2 gives en_US while code 1
  // does, and row 12 gives nl_NL while code 13 does. Row 13 is past the last row and -1 is
  // negative, and both fall back to zh_CN.
  for (const auto& c : byRow) EXPECT_EQ(MultiLanguageTool::getLanguageAbbreviationFromIndex(c.row), c.locale) << c.row;
  QComboBox box;
  MultiLanguageTool::setLanguageComboBoxValues(&box);
  // There are thirteen rows, 0 to 12, which is why row 13 above is out of range.
  ASSERT_EQ(box.count(), 13);
  EXPECT_EQ(box.itemText(0), QString::fromUtf8("简体中文"));
  EXPECT_EQ(box.itemText(8), QString::fromUtf8("Қазақ тілі"));
  EXPECT_EQ(box.itemText(12), "Nederlands");
  // Filling the combo box must leave these three globals at the values checked here.
  EXPECT_EQ(gLangType, 0);
  EXPECT_EQ(gToolLangId, 0x0804);
  EXPECT_EQ(gCSPLangId, 0x0804);
}

TEST(Languages, SystemLanguageFromLang) {
  struct {
    const char* lang;  // null: unset
    const char* locale;
  } cases[] = {{"de_DE.UTF-8", "de_DE"}, {"ja_JP", "ja_JP"}, {"en_US.utf8", "en_US"},
               {"sv_SE.UTF-8", "zh_CN"}, {"de_de", "zh_CN"}, {nullptr, "zh_CN"}};
  // The value is copied into a std::string because the pointer from getenv may no longer be valid
  // after the setenv calls below.
  const char* saved = std::getenv("LANG");
  const std::string keep = saved != nullptr ? saved : "";
  // The expectations show that the part after the dot is dropped and the match is case-sensitive.
  // sv_SE is not supported and falls back to zh_CN, and so does the lowercase de_de.
  for (const auto& c : cases) {
    if (c.lang != nullptr) {
      ::setenv("LANG", c.lang, 1);
    } else {
      ::unsetenv("LANG");
    }
    EXPECT_EQ(MultiLanguageTool::getSystemLanguageAbbreviation(), c.locale) << (c.lang ? c.lang : "(unset)");
  }
  // If LANG was unset at the start, the last row has already left it unset, so only a value that
  // was set needs to be put back.
  if (saved != nullptr) ::setenv("LANG", keep.c_str(), 1);
}

TEST(Languages, LanguageFile) {
  EXPECT_EQ(MultiLanguageTool::languageIniPath, QString(KavroPaths::kPinpadLanguageFile));
  // The file is removed first so that reading finds nothing, gets an empty string and does not
  // create the file.
  QFile::remove(KavroPaths::kPinpadLanguageFile);
  EXPECT_EQ(MultiLanguageTool::getLanguageIni(), "");
  EXPECT_FALSE(QFile::exists(KavroPaths::kPinpadLanguageFile));
  MultiLanguageTool::setLanguageIni("fr_FR");
  EXPECT_EQ(MultiLanguageTool::getLanguageIni(), "fr_FR");
  QFile file(KavroPaths::kPinpadLanguageFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file is compared byte for byte: one section and one key, each line ending in a newline.
  EXPECT_EQ(file.readAll(), QByteArray("[Language]\nCurrent=fr_FR\n"));
}

// An empty translation file that QTranslator loads (its magic number only).
void WriteEmptyTranslation(const QString& path) {
  static const unsigned char kMagic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                           0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(reinterpret_cast<const char*>(kMagic), sizeof(kMagic));
}

TEST(Languages, TranslatorsFromTheLanguageCodeAndTheFile) {
  const QString dir = QDir::currentPath() + "/translations";
  QDir().mkpath(dir);
  // Translation files exist only for id_ID and fr_FR, so each install below can load only the
  // locale it is meant to pick.
  for (const char* locale : {"id_ID", "fr_FR"}) WriteEmptyTranslation(dir + "/pinpad_" + locale + ".qm");
  const QString pattern = dir + "/pinpad_%1.qm";

  // Code 5 maps to id_ID in the lookup table, and Pinpad_Param stores it in dwLangID.
  std::uint32_t code = 5;
  Pinpad_Param(&code);
  EXPECT_EQ(MultiLanguageTool::dwLangID, 5u);
  // The web install builds its path by putting the locale for dwLangID into the %1 of the pattern.
  MultiLanguageTool::installPinpadTranslatorFromWeb(nullptr, pattern);
  ASSERT_NE(MultiLanguageTool::pPinpadTranslator, nullptr);
  EXPECT_EQ(MultiLanguageTool::pPinpadTranslator->filePath(), dir + "/pinpad_id_ID.qm");

  // The manager install takes its locale from the language file instead, so fr_FR is written there
  // first.
  MultiLanguageTool::setLanguageIni("fr_FR");
  MultiLanguageTool::installPinpadTranslatorFromManager(nullptr, pattern);
  ASSERT_NE(MultiLanguageTool::pPinpadTranslator_s, nullptr);
  EXPECT_EQ(MultiLanguageTool::pPinpadTranslator_s->filePath(), dir + "/pinpad_fr_FR.qm");

  // Each remove call clears one translator. The first clears the web one and the second clears the
  // manager one, so two calls are needed to clear both.
  MultiLanguageTool::removePinpadTranslator(nullptr);
  EXPECT_EQ(MultiLanguageTool::pPinpadTranslator, nullptr);
  ASSERT_NE(MultiLanguageTool::pPinpadTranslator_s, nullptr);
  MultiLanguageTool::removePinpadTranslator(nullptr);
  EXPECT_EQ(MultiLanguageTool::pPinpadTranslator_s, nullptr);

  MultiLanguageTool::setPinPadWebApplication(qApp);
  EXPECT_EQ(MultiLanguageTool::getPinPadWebApplication(), qApp);
}

}  // namespace
