// Reading the provisioning file. The document's copies of the values are wiped before it goes.
#include "KavroProvision.h"

#include <string.h>

#include <vector>

#include "KavroPaths.h"
#include "inifile.h"

namespace KavroProvision {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An INI document whose values are wiped when it goes.
class WipedDocument {
 public:
  ~WipedDocument() {
    std::vector<std::string> names;
    m_ini.GetSections(&names);
    for (const std::string& name : names) {
      inifile::IniSection* section = m_ini.getSection(name);
      if (section == nullptr) continue;
      for (inifile::IniItem& item : section->items) Wipe(item.value);
    }
  }
  inifile::IniFile& ini() { return m_ini; }

 private:
  inifile::IniFile m_ini;
};

}  // namespace

void Wipe(void* data, std::size_t length) noexcept {
  if (data != nullptr && length != 0) explicit_bzero(data, length);
}

void Wipe(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}

CProvision::CProvision(const char* path)
    : m_path(path != nullptr ? path : KavroPaths::kProvisionFile) {}

bool CProvision::ReadText(const char* name, std::string* text) const {
  WipedDocument document;
  if (document.ini().Load(m_path) != inifile::RET_OK) return false;
  if (document.ini().GetStringValue(kSection, name, text) != inifile::RET_OK) return false;
  inifile::IniFile::trim(*text);
  return true;
}

unsigned int CProvision::ReadBytes(const char* name, unsigned char* out, unsigned int minLength,
                                   unsigned int maxLength, unsigned int* length) const {
  if (name == nullptr || out == nullptr || length == nullptr || maxLength > kMaxValueBytes ||
      minLength > maxLength)
    return KAVRO_PROVISION_MISSING;
  std::string text;
  unsigned char value[kMaxValueBytes];
  bool good = ReadText(name, &text) && text.size() % 2 == 0 && text.size() / 2 >= minLength &&
              text.size() / 2 <= maxLength;
  const std::size_t count = good ? text.size() / 2 : 0;
  for (std::size_t i = 0; good && i < count; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    good = hi >= 0 && lo >= 0;
    if (good) value[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (good) {
    memcpy(out, value, count);
    *length = static_cast<unsigned int>(count);
  }
  Wipe(value, sizeof(value));
  Wipe(text);
  return good ? 0 : KAVRO_PROVISION_MISSING;
}

unsigned int CProvision::ReadKey(const char* name, unsigned char* out, unsigned int length) const {
  unsigned int read = 0;
  return ReadBytes(name, out, length, length, &read);
}

unsigned int CProvision::ReadDigits(const char* name, char* out, unsigned int minLength,
                                    unsigned int maxLength, unsigned int* length) const {
  if (name == nullptr || out == nullptr || length == nullptr || maxLength > kMaxValueBytes ||
      minLength > maxLength)
    return KAVRO_PROVISION_MISSING;
  std::string text;
  bool good = ReadText(name, &text) && text.size() >= minLength && text.size() <= maxLength &&
              text.find_first_not_of("0123456789") == std::string::npos;
  if (good) {
    memcpy(out, text.data(), text.size());
    *length = static_cast<unsigned int>(text.size());
  }
  Wipe(text);
  return good ? 0 : KAVRO_PROVISION_MISSING;
}

}  // namespace KavroProvision
