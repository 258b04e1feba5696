// The direct token layer's error table and texts.
#include <cstring>

#include "TokenLayer.h"

namespace P11 {

const char m_ManufacturerID[] = "Quorvant Corporation";
const char m_LibraryDescription[] = "Cryptoki Library";
const char m_SlotDescription[] = "Quorvant_RNB_P11";
static_assert(sizeof(m_SlotDescription) == 17, "16 characters");

CK_RV X_ErrorToP11Convert(std::uint32_t code) noexcept {
  if (code == KAVROT_OK) return CKR_OK;
  if (code >= 0xE0110011u && code <= 0xE011001Fu) return CKR_PIN_INCORRECT;
  switch (code) {
    case KAVROT_E_PIN_LOCKED:
    case KAVROT_E_STATUS_BASE + 0x63C0:
      return CKR_PIN_LOCKED;
    case KAVROT_E_INVALID_ARGUMENT:
    case KAVROT_E_DATA:
    case KAVROT_E_NOT_SUPPORTED:
    case KAVROT_E_STATUS_BASE + 0x6A80:
      return CKR_DATA_INVALID;
    case KAVROT_E_NO_ROOM:
    case KAVROT_E_STATUS_BASE + 0x6B00:
      return CKR_DEVICE_MEMORY;
    case 0xE0110005u:
      return CKR_PIN_INVALID;
    case KAVROT_E_BUFFER_TOO_SMALL:  // the caller's room, which this layer passes on
      return CKR_BUFFER_TOO_SMALL;
    case 0xE0110007u:
      return 0xE0110007u;
    case KAVROT_E_STATUS_BASE + 0x6931:
      return CKR_SIGNATURE_INVALID;
    case KAVROT_E_STATUS_BASE + 0x6982:  // the user PIN not verified for this user
      return CKR_USER_NOT_LOGGED_IN;
    case KAVROT_E_NO_CONNECTION:
      return CKR_DEVICE_REMOVED;
    case KAVROT_E_CANCELLED:
      return CKR_FUNCTION_CANCELED;
    case KAVROT_E_INITIALISED_NO_PIN:  // the key initialised, its new user PIN not set
      return CKR_USER_PIN_NOT_INITIALIZED;
    default:
      return CKR_DEVICE_ERROR;  // KAVROT_E_TIMEOUT and every code not named
  }
}

CK_RV X_StrCopy(CK_UTF8CHAR* dst, const char* src, CK_ULONG n) noexcept {
  CK_ULONG i = 0;
  for (; src != nullptr && i < n && src[i] != '\0'; ++i) dst[i] = static_cast<CK_UTF8CHAR>(src[i]);
  if (i < n) std::memset(dst + i, ' ', n - i);
  return CKR_OK;
}

}  // namespace P11
