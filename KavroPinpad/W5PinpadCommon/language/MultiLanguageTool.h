// The PIN pad's languages: a table of 13 languages, the current language code that hosts set
// through Pinpad_Param, the language file in the installation directory (QSettings, INI), and
// the installation of a Qt translator for a language. In this system only the code is ever set;
// no translator is installed, so the dialogs show their texts as written.
#ifndef PINPAD_MULTI_LANGUAGE_TOOL_H
#define PINPAD_MULTI_LANGUAGE_TOOL_H

#include <QString>

#include <cstdint>

#include "PinpadExport.h"

class QApplication;
class QComboBox;
class QTranslator;

// One row of the table: display name, locale abbreviation, language code, Windows language id.
struct LanguageSet {
  QString displayName;
  QString abbreviation;
  std::uint32_t code;
  std::uint32_t windowsLangId;
};

class MultiLanguageTool {
 public:
  MultiLanguageTool() {}

  static void setPinPadLanguageParam(std::uint32_t* code);
  // The locale of a row (0 to 12); "zh_CN" for any other row.
  static QString getLanguageAbbreviationFromIndex(int row);
  // The locale of the first row with that code; "zh_CN" when none has it.
  static QString getLanguageAbbreviationFromLangID(std::uint32_t code);
  // The locale of the first row whose locale occurs in LANG; "zh_CN" when none does.
  static QString getSystemLanguageAbbreviation();
  static void setLanguageComboBoxValues(QComboBox* box);
  // "Current" of group "Language" in the language file; empty when missing. Creates nothing.
  static QString getLanguageIni();
  static void setLanguageIni(QString value);
  // Loads pattern.arg(abbreviation) into a new translator, installs it and keeps it in the first
  // free slot (the second slot's translator is replaced, removed and deleted).
  static void installPinpadTranslator(QApplication* application, QString pattern, QString abbreviation);
  static void installPinpadTranslatorFromWeb(QApplication* application, QString pattern);
  static void installPinpadTranslatorFromManager(QApplication* application, QString pattern);
  // Removes and deletes the translator of the first slot, or when it is empty of the second.
  static void removePinpadTranslator(QApplication* application);
  static void setPinPadWebApplication(QApplication* application);
  static QApplication* getPinPadWebApplication();

  static const LanguageSet* languageSetList;
  static std::uint32_t dwLangID;
  static QString languageIniPath;
  static QApplication* pinPadWebPa;
  static QTranslator* pPinpadTranslator;
  static QTranslator* pPinpadTranslator_s;
};

inline constexpr int kLanguageCount = 13;

// The language globals; they hold Windows language ids. The handlers take gToolLangId when
// gLangType is 1, else gCSPLangId.
extern "C" {
PINPAD_EXPORT extern int gLangType;
PINPAD_EXPORT extern int gToolLangId;
PINPAD_EXPORT extern int gCSPLangId;
}

// The language id the handlers hand to their runners.
std::uint32_t CurrentPinpadLanguageId();

#endif
