// The one table from the token and object APIs' result codes to CK_RV of the C_* functions.
#include "P11Entry.h"

extern "C" P11_EXPORT CK_RV X_ErrToP11ErrConvert(std::int32_t code) {
  const std::uint32_t c = static_cast<std::uint32_t>(code);
  if (c == 0) return CKR_OK;
  // The two wrong-PIN ranges first (0xE011001F: a wrong PIN with 15 tries left).
  if (c >= 0xE0110011u && c <= 0xE011001Fu) return CKR_PIN_INCORRECT;
  if (c >= 0xE0E063C1u && c <= 0xE0E063CFu) return CKR_PIN_INCORRECT;
  switch (c) {
    case 0xFFFFFF9Cu: return CKR_FUNCTION_CANCELED;
    case 0x8010002Eu: return CKR_DEVICE_REMOVED;
    case 0xE0110001u: return CKR_ARGUMENTS_BAD;
    case 0xE0110003u: return CKR_FUNCTION_NOT_SUPPORTED;
    case 0xE0110004u: return CKR_DEVICE_MEMORY;
    case 0xE0110005u: return CKR_PIN_INVALID;
    case 0xE011000Fu: return CKR_DEVICE_ERROR;
    case 0xE0110010u: return CKR_PIN_LOCKED;
    case 0xE0110050u: return CKR_MECHANISM_INVALID;
    case 0xE0110051u: return CKR_SIGNATURE_INVALID;
    case 0xE0110052u: return CKR_OBJECT_HANDLE_INVALID;
    case 0xE0110053u: return CKR_FUNCTION_FAILED;
    case 0xE0110054u: return CKR_OPERATION_NOT_INITIALIZED;
    case 0xE0110055u: return CKR_BUFFER_TOO_SMALL;
    case 0xE0110056u: return CKR_ENCRYPTED_DATA_INVALID;
    case 0xE0110057u: return CKR_DATA_LEN_RANGE;
    case 0xE0110058u: return CKR_HOST_MEMORY;
    case 0xE0110059u: return CKR_ATTRIBUTE_TYPE_INVALID;
    case 0xE0110060u: return CKR_DEVICE_MEMORY;
    case 0xE0110062u: return CKR_NO_EVENT;
    case 0xE0110063u: return CKR_DEVICE_ERROR;  // the key is there: it served others meanwhile
    case 0xE0110064u: return CKR_USER_PIN_NOT_INITIALIZED;  // initialised, its PIN not set
    case 0xE0E06931u: return CKR_SIGNATURE_INVALID;
    case 0xE0E06982u: return CKR_USER_NOT_LOGGED_IN;  // the user PIN not verified for this user
    case 0xE0E063C0u:  // the key's wrong PIN with no try left
    case 0xE0E06983u: return CKR_PIN_LOCKED;
    case 0xE0E06B00u: return CKR_DEVICE_MEMORY;
    case 0xE0E06A80u: return CKR_DATA_INVALID;
    default: return CKR_DATA_INVALID;
  }
}
