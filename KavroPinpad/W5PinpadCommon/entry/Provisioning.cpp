#include "Provisioning.h"

#include <cstring>
#include <string>

#include "KavroPaths.h"
#include "inifile.h"

namespace PinpadProvision {
namespace {

const char kSection[] = "Provision";

// The value of key, wiped from the document's copy as far as this code holds it.
bool ReadValue(const char* key, std::string* value) {
  inifile::IniFile ini;
  if (ini.Load(KavroPaths::kProvisionFile) != inifile::RET_OK) return false;
  return ini.GetStringValue(kSection, key, value) == inifile::RET_OK;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void WipeString(std::string& s) {
  Wipe(&s[0], s.size());
  s.clear();
}

}  // namespace

void Wipe(void* data, std::size_t n) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

std::uint32_t ReadAdminPin(unsigned char (&pin)[kAdminPinSize]) {
  std::string text;
  std::uint32_t result = kMissing;
  if (ReadValue("AdminPin", &text) && text.size() == 2 * kAdminPinSize) {
    result = 0;
    for (int i = 0; i < kAdminPinSize; ++i) {
      const int high = HexDigit(text[2 * i]);
      const int low = HexDigit(text[2 * i + 1]);
      if (high < 0 || low < 0) {
        result = kMissing;
        break;
      }
      pin[i] = static_cast<unsigned char>(high << 4 | low);
    }
  }
  WipeString(text);
  if (result != 0) Wipe(pin, sizeof(pin));
  return result;
}

std::uint32_t ReadDefaultUserPin(unsigned char (&pin)[kMaxPinSize], std::uint32_t* length) {
  std::string text;
  std::uint32_t result = kMissing;
  if (ReadValue("DefaultUserPin", &text) && !text.empty() && text.size() <= kMaxPinSize) {
    result = 0;
    for (char c : text) {
      if (c < 0x20 || c > 0x7E) result = kMissing;
    }
    if (result == 0) {
      std::memcpy(pin, text.data(), text.size());
      *length = static_cast<std::uint32_t>(text.size());
    }
  }
  WipeString(text);
  return result;
}

}  // namespace PinpadProvision
