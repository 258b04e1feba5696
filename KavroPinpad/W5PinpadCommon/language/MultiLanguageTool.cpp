/*
 * Keeps the language table and its state as statics: the current code dwLangID, the INI path and
 * two translator slots. Lookups turn a row, a code or the LANG variable into a locale
 * abbreviation, falling back to row 0's "zh_CN". The install functions build a file name from a
 * pattern and an abbreviation, taken from dwLangID for the web path and from the INI value for the
 * manager path. The extern "C" globals stand apart from the table and hold the Windows ids read by
 * CurrentPinpadLanguageId.
 */
#include "MultiLanguageTool.h"

#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QSettings>
#include <QTranslator>

#include <cstdlib>

#include "KavroPaths.h"

namespace {

// Row order and code differ: code 1 is "en_US" at row 2, while row 1 is "zh_TW" with code 2, so
// lookups by index and by code give different rows.
const LanguageSet kLanguageSetArray[kLanguageCount] = {
    {QString::fromUtf8("简体中文"), "zh_CN", 0, 0x0804},
    {QString::fromUtf8("繁體中文"), "zh_TW", 2, 0x0404},
    {QString::fromUtf8("English(US)"), "en_US", 1, 0x0409},
    {QString::fromUtf8("Deutsch"), "de_DE", 7, 0x0407},
    {QString::fromUtf8("русский язык"), "ru_RU", 3, 0x0419},
    {QString::fromUtf8("Français"), "fr_FR", 4, 0x040C},
    {QString::fromUtf8("Indonesia"), "id_ID", 5, 0x0421},
    {QString::fromUtf8("日本語"), "ja_JP", 6, 0x0411},
    {QString::fromUtf8("Қазақ тілі"), "kk_KZ", 10, 0x043F},
    {QString::fromUtf8("العربية"), "ar_SA", 8, 0x0401},
    {QString::fromUtf8("Thai"), "th_TH", 11, 0x041E},
    {QString::fromUtf8("Polish"), "pl_PL", 12, 0x0415},
    {QString::fromUtf8("Nederlands"), "nl_NL", 13, 0x0413},
};

const char kGroup[] = "Language";
const char kKey[] = "Current";

// The slot is taken by reference and nulled after the delete, and a null slot is skipped, so a
// second call does nothing; removing before deleting leaves the application no pointer to a freed
// translator.
void Drop(QTranslator*& slot) {
  if (slot == nullptr) return;
  QCoreApplication::removeTranslator(slot);
  delete slot;
  slot = nullptr;
}

}  // namespace

extern "C" {
int gLangType = 0;
int gToolLangId = 0x0804;
int gCSPLangId = 0x0804;
}

// Any gLangType other than 1, including the initial 0, picks gCSPLangId.
std::uint32_t CurrentPinpadLanguageId() {
  return static_cast<std::uint32_t>(gLangType == 1 ? gToolLangId : gCSPLangId);
}

const LanguageSet* MultiLanguageTool::languageSetList = kLanguageSetArray;
std::uint32_t MultiLanguageTool::dwLangID = kLanguageSetArray[0].code;
QString MultiLanguageTool::languageIniPath = QString::fromUtf8(KavroPaths::kPinpadLanguageFile);
QApplication* MultiLanguageTool::pinPadWebPa = nullptr;
QTranslator* MultiLanguageTool::pPinpadTranslator = nullptr;
QTranslator* MultiLanguageTool::pPinpadTranslator_s = nullptr;

void MultiLanguageTool::setPinPadLanguageParam(std::uint32_t* code) {
  if (code != nullptr) dwLangID = *code;
}

QString MultiLanguageTool::getLanguageAbbreviationFromIndex(int row) {
  if (row < 0 || row >= kLanguageCount) return languageSetList[0].abbreviation;
  return languageSetList[row].abbreviation;
}

QString MultiLanguageTool::getLanguageAbbreviationFromLangID(std::uint32_t code) {
  for (int row = 0; row < kLanguageCount; ++row) {
    if (languageSetList[row].code == code) return languageSetList[row].abbreviation;
  }
  return languageSetList[0].abbreviation;
}

// Matching is case-sensitive and by substring: "en_US.UTF-8" gives "en_US"; an unset LANG counts
// as empty and so gives "zh_CN".
QString MultiLanguageTool::getSystemLanguageAbbreviation() {
  const char* lang = std::getenv("LANG");
  const QString value = QString::fromLocal8Bit(lang != nullptr ? lang : "");
  for (int row = 0; row < kLanguageCount; ++row) {
    if (value.contains(languageSetList[row].abbreviation, Qt::CaseSensitive)) {
      return languageSetList[row].abbreviation;
    }
  }
  return languageSetList[0].abbreviation;
}

void MultiLanguageTool::setLanguageComboBoxValues(QComboBox* box) {
  if (box == nullptr) return;
  for (int row = 0; row < kLanguageCount; ++row) box->addItem(QIcon(), languageSetList[row].displayName);
}

QString MultiLanguageTool::getLanguageIni() {
  QSettings settings(languageIniPath, QSettings::IniFormat);
  settings.beginGroup(kGroup);
  const QString value = settings.value(kKey).toString();
  settings.endGroup();
  return value;
}

void MultiLanguageTool::setLanguageIni(QString value) {
  QSettings settings(languageIniPath, QSettings::IniFormat);
  settings.beginGroup(kGroup);
  settings.setValue(kKey, value);
  settings.endGroup();
}

void MultiLanguageTool::installPinpadTranslator(QApplication*, QString pattern, QString abbreviation) {
  // Replaces the lowest-numbered %n marker: "pinpad_%1.qm" with "de_DE" gives "pinpad_de_DE.qm".
  const QString fileName = pattern.arg(abbreviation, 0, QLatin1Char(' '));
  QTranslator* translator = new QTranslator(nullptr);
  (void)translator->load(fileName, QString(), QString(), QString());
  QCoreApplication::installTranslator(translator);
  // Whatever load returns, the translator is installed; once the first slot is filled it is never
  // replaced here, so only removePinpadTranslator frees it.
  if (pPinpadTranslator == nullptr) {
    pPinpadTranslator = translator;
  } else {
    Drop(pPinpadTranslator_s);
    pPinpadTranslator_s = translator;
  }
}

void MultiLanguageTool::installPinpadTranslatorFromWeb(QApplication* application, QString pattern) {
  installPinpadTranslator(application, pattern, getLanguageAbbreviationFromLangID(dwLangID));
}

void MultiLanguageTool::installPinpadTranslatorFromManager(QApplication* application, QString pattern) {
  installPinpadTranslator(application, pattern, getLanguageIni());
}

void MultiLanguageTool::removePinpadTranslator(QApplication*) {
  if (pPinpadTranslator != nullptr) {
    Drop(pPinpadTranslator);
  } else {
    Drop(pPinpadTranslator_s);
  }
}

void MultiLanguageTool::setPinPadWebApplication(QApplication* application) { pinPadWebPa = application; }

QApplication* MultiLanguageTool::getPinPadWebApplication() { return pinPadWebPa; }
