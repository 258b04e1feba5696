// Helper class of the bank plug-in: splitting texts into lists and maps and joining them again,
// the machine-information report.
#ifndef RNB_BANKPLUGIN_COMMONTOOLTOBANK_H
#define RNB_BANKPLUGIN_COMMONTOOLTOBANK_H

#include <map>
#include <string>
#include <vector>

class CommonToolToBank {
 public:
  // Every character of text found in delimiters becomes delimiters' first character; the text is
  // then cut at each occurrence of the whole delimiters text. Empty tokens are dropped when
  // skipEmpty is set. So one character splits plainly, a repeated one ("||") at each run of it,
  // and several different characters not at all. Empty delimiters throw KRW_E_INVALIDARG.
  static std::vector<std::string> splitString(const std::string& text,
                                              const std::string& delimiters, bool skipEmpty);
  // The items, each followed by separator, less the separator after the last one.
  static std::string assignVectorToString(const std::vector<std::string>& items,
                                          const std::string& separator);
  // Items that split (empty pieces kept) into exactly two pieces give key and value; the first
  // value of a key stays; other items are ignored.
  static std::map<std::string, std::string> splitVectorToMap(const std::vector<std::string>& items,
                                                             const std::string& separator);

  // The machine-information report of this machine (MachineInfo.h), whole.
  static std::string getClientInfo();
};

#endif
