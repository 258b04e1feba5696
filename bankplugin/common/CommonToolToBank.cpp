// Text splitting and joining.
#include "CommonToolToBank.h"

#include "MachineInfo.h"
#include "krwerror.h"

// Example: delimiters "||" and text "a||b||" give "a", "b" and an empty last token, which
// skipEmpty drops. An empty text gives one empty token unless skipEmpty is set.
std::vector<std::string> CommonToolToBank::splitString(const std::string& text,
                                                       const std::string& delimiters,
                                                       bool skipEmpty) {
  if (delimiters.empty()) KRW::KrwThrow(KRW::KRW_E_INVALIDARG);
  std::string rest = text;
  for (char& c : rest) {
    if (delimiters.find(c) != std::string::npos) c = delimiters[0];
  }
  std::vector<std::string> tokens;
  const auto add = [&](std::string token) {
    if (!(skipEmpty && token.empty())) tokens.push_back(std::move(token));
  };
  for (std::size_t at; (at = rest.find(delimiters)) != std::string::npos;) {
    add(rest.substr(0, at));
    rest.erase(0, at + delimiters.size());
  }
  add(rest);
  return tokens;
}

std::string CommonToolToBank::assignVectorToString(const std::vector<std::string>& items,
                                                   const std::string& separator) {
  std::string joined;
  for (const std::string& item : items) {
    joined += item;
    joined += separator;
  }
  // Removes the separator after the last item: {"a","b"} with "," gives "a,b", and no items give
  // "".
  if (!items.empty()) joined.erase(joined.size() - separator.size());
  return joined;
}

std::map<std::string, std::string> CommonToolToBank::splitVectorToMap(
    const std::vector<std::string>& items, const std::string& separator) {
  std::map<std::string, std::string> pairs;
  for (const std::string& item : items) {
    std::vector<std::string> pieces = splitString(item, separator, false);
    // Because empty pieces are kept, "k=" gives key k with an empty value. "k=v=w" (three pieces)
    // and "k" (one piece) are skipped, and emplace leaves a key that is already present unchanged.
    if (pieces.size() == 2) pairs.emplace(pieces[0], pieces[1]);
  }
  return pairs;
}

std::string CommonToolToBank::getClientInfo() {
  MachineInfo::ShellCommandRunner runner;
  return MachineInfo::CMachineReport(runner, "/").Report();
}
