// The provisioning values of the keys: secrets and fixed values that the key maker gives each
// deployment, kept in one file of the installation directory (KavroPaths::kProvisionFile,
// section "Provision") and never built into a program. Every deliverable that needs one reads it
// here, at the moment it needs it; a value read is never traced.
//
//   AdminPin        the fixed administrator PIN of the keys, hex (16 bytes)
//   DefaultUserPin  the user PIN the PIN pad offers for a fresh key, as typed
//   PinUnblockMask  the 16-byte mask of the user PIN's unblock command, hex
//   UnlockDigits    the 8 digits of the unlock command, as text
//   UnlockWorkKey   the two-key triple-DES working key of the unlock key, hex (16 bytes)
//   NewPinKey       the two-key triple-DES key new PINs are enciphered under, hex (16 bytes)
//
// A value that is missing or malformed (not hex, a wrong length, not digits or text) gives
// KAVRO_PROVISION_MISSING; nothing is written to the output then.
#ifndef KAVRO_PROVISION_H
#define KAVRO_PROVISION_H

#include <cstddef>
#include <string>

namespace KavroProvision {

// The result of a value that cannot be had (the families' "not supported" code).
constexpr unsigned int KAVRO_PROVISION_MISSING = 0xE0110003u;

inline constexpr char kSection[] = "Provision";
inline constexpr char kAdminPin[] = "AdminPin";
inline constexpr char kDefaultUserPin[] = "DefaultUserPin";
inline constexpr char kPinUnblockMask[] = "PinUnblockMask";
inline constexpr char kUnlockDigits[] = "UnlockDigits";
inline constexpr char kUnlockWorkKey[] = "UnlockWorkKey";
inline constexpr char kNewPinKey[] = "NewPinKey";

// Longest value of any of them, in bytes.
constexpr unsigned int kMaxValueBytes = 16;

// Reads the file of `path` (the installation's by default) anew for every value.
class CProvision {
 public:
  explicit CProvision(const char* path = nullptr);

  // A hex value of minLength to maxLength bytes (at most kMaxValueBytes) into out; *length gets
  // its length. 0, or KAVRO_PROVISION_MISSING.
  unsigned int ReadBytes(const char* name, unsigned char* out, unsigned int minLength,
                         unsigned int maxLength, unsigned int* length) const;
  // A hex value of exactly `length` bytes.
  unsigned int ReadKey(const char* name, unsigned char* out, unsigned int length) const;
  // A text of minLength to maxLength printable ASCII characters (maxLength: the room at out)
  // into out, without a terminator; *length gets its length.
  unsigned int ReadText(const char* name, char* out, unsigned int minLength,
                        unsigned int maxLength, unsigned int* length) const;
  // The same with ASCII digits only.
  unsigned int ReadDigits(const char* name, char* out, unsigned int minLength,
                          unsigned int maxLength, unsigned int* length) const;

 private:
  // The value's text, trimmed; false when the file, the section or the key is missing.
  bool ReadValue(const char* name, std::string* text) const;
  unsigned int ReadCharacters(const char* name, const char* allowed, char* out,
                              unsigned int minLength, unsigned int maxLength,
                              unsigned int* length) const;

  std::string m_path;
};

// Overwrites a secret so that the compiler cannot drop it.
void Wipe(void* data, std::size_t length) noexcept;
void Wipe(std::string& text) noexcept;

}  // namespace KavroProvision

#endif
