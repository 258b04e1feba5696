// Reading the provisioning file. The document's copies of the values are wiped before it goes.
#include "KavroProvision.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <vector>

#include "KavroPaths.h"
#include "inifile.h"

namespace KavroProvision {

namespace {

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// makes ReadBytes reject the whole value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An INI document whose values are wiped when it goes.
class WipedDocument {
 public:
  // Zeros each item value of each section before the IniFile member is destroyed; keys and
  // comments are left as they are.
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

// A null pointer or zero length does nothing, so callers may wipe an empty buffer without checking
// first.
void Wipe(void* data, std::size_t length) noexcept {
  if (data != nullptr && length != 0) explicit_bzero(data, length);
}

// The characters are zeroed in place first, because clear() only shortens the string and does not
// overwrite its storage.
void Wipe(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}

// A null path falls back to KavroPaths::kProvisionFile.
CProvision::CProvision(const char* path)
    : m_path(path != nullptr ? path : KavroPaths::kProvisionFile) {}

// Each call loads the file again and looks name up in kSection. It copies the trimmed value into
// text, and the document's own copy is wiped on return. It returns false when the file can't be
// loaded or the key is absent.
bool CProvision::ReadValue(const char* name, std::string* text) const {
  WipedDocument document;
  if (document.ini().Load(m_path) != inifile::RET_OK) return false;
  if (document.ini().GetStringValue(kSection, name, text) != inifile::RET_OK) return false;
  inifile::IniFile::trim(*text);
  return true;
}

unsigned int CProvision::ReadBytes(const char* name, unsigned char* out, unsigned int minLength,
                                   unsigned int maxLength, unsigned int* length) const {
  // These checks come before any read; maxLength may not exceed kMaxValueBytes, the size of the
  // local buffer.
  if (name == nullptr || out == nullptr || length == nullptr || maxLength > kMaxValueBytes ||
      minLength > maxLength)
    return KAVRO_PROVISION_MISSING;
  std::string text;
  unsigned char value[kMaxValueBytes];
  // Each byte takes two hex characters: "0a1B" has 4 characters, so 2 bytes, and passes only when
  // minLength <= 2 <= maxLength. An odd count never passes.
  bool good = ReadValue(name, &text) && text.size() % 2 == 0 && text.size() / 2 >= minLength &&
              text.size() / 2 <= maxLength;
  const std::size_t count = good ? text.size() / 2 : 0;
  for (std::size_t i = 0; good && i < count; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    good = hi >= 0 && lo >= 0;
    // For example, '1' then 'B' give 1 << 4 | 11 = 27.
    if (good) value[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // out and length are written only on success; on failure they keep what they held.
  if (good) {
    std::memcpy(out, value, count);
    *length = static_cast<unsigned int>(count);
  }
  // Both copies are wiped on every path, whether the read succeeded or failed.
  Wipe(value, sizeof(value));
  Wipe(text);
  return good ? 0 : KAVRO_PROVISION_MISSING;
}

// Passing length as both min and max means any other length fails; the count that was read is
// discarded.
unsigned int CProvision::ReadKey(const char* name, unsigned char* out, unsigned int length) const {
  unsigned int read = 0;
  return ReadBytes(name, out, length, length, &read);
}

unsigned int CProvision::ReadCharacters(const char* name, const char* allowed, char* out,
                                        unsigned int minLength, unsigned int maxLength,
                                        unsigned int* length) const {
  if (name == nullptr || out == nullptr || length == nullptr || minLength > maxLength)
    return KAVRO_PROVISION_MISSING;
  std::string text;
  // The length counts characters, and no NUL is added when they are copied to out.
  bool good = ReadValue(name, &text) && text.size() >= minLength && text.size() <= maxLength;
  // When allowed is given, each character must be in it; the NUL check is needed because strchr
  // matches the string's terminator. When allowed is null, only printable ASCII from 0x20 to 0x7E
  // is accepted.
  for (std::size_t i = 0; good && i < text.size(); ++i)
    good = allowed != nullptr ? text[i] != '\0' && std::strchr(allowed, text[i]) != nullptr
                              : text[i] >= 0x20 && text[i] <= 0x7E;
  if (good) {
    std::memcpy(out, text.data(), text.size());
    *length = static_cast<unsigned int>(text.size());
  }
  Wipe(text);
  return good ? 0 : KAVRO_PROVISION_MISSING;
}

unsigned int CProvision::ReadText(const char* name, char* out, unsigned int minLength,
                                  unsigned int maxLength, unsigned int* length) const {
  return ReadCharacters(name, nullptr, out, minLength, maxLength, length);
}

unsigned int CProvision::ReadDigits(const char* name, char* out, unsigned int minLength,
                                    unsigned int maxLength, unsigned int* length) const {
  return ReadCharacters(name, "0123456789", out, minLength, maxLength, length);
}

}  // namespace KavroProvision
