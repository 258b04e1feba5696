// The provisioning values of the tests: what the host reads from .KavroProvision_RNB.ini and a
// simulated key holds as its own. A fresh simulated key starts with them (its template), and a
// test that runs the host writes them into the file of the test's installation directory (an
// overlay that vanishes with the test's namespace) with WriteProvisionFile. Test values only:
// no deployment has them.
#ifndef RNB_TESTS_SUPPORT_TEST_PROVISIONING_H
#define RNB_TESTS_SUPPORT_TEST_PROVISIONING_H

#include <fstream>
#include <string>

#include "KavroPaths.h"

namespace rnbtest::provisioning {

inline constexpr char kSection[] = "Provision";

// "AdminPin": the fixed administrator PIN, 16 bytes (hex); the key's SO key 0.
inline constexpr char kAdminPin[] = "5E1A0C93D27B46F8A1305C6E9B27D84F";
// "DefaultUserPin": the user PIN a fresh key has (digits, as typed).
inline constexpr char kDefaultUserPin[] = "46173925";
// "PinUnblockMask": the 16-byte mask of the user PIN's unblock command (hex).
inline constexpr char kPinUnblockMask[] = "3C91E6057AB24D18F06B9E23C4577A0D";
// "UnlockDigits": the 8 digits of the unlock command (as text).
inline constexpr char kUnlockDigits[] = "58203917";
// "UnlockWorkKey": the built-in two-key triple-DES working key of the unlock key (hex).
inline constexpr char kUnlockWorkKey[] = "A4673B0E91D25C78F3086B1DE4295A6C";
// "NewPinKey": the two-key triple-DES key new PINs are enciphered under (hex); host only.
inline constexpr char kNewPinKey[] = "7D1E95C3084AB62FE5309D71C82B4E06";

// The file's text with every value above.
inline std::string ProvisionFileText() {
  return std::string("[") + kSection + "]\n" + "AdminPin=" + kAdminPin + "\n" +
         "DefaultUserPin=" + kDefaultUserPin + "\n" + "PinUnblockMask=" + kPinUnblockMask + "\n" +
         "UnlockDigits=" + kUnlockDigits + "\n" + "UnlockWorkKey=" + kUnlockWorkKey + "\n" +
         "NewPinKey=" + kNewPinKey + "\n";
}

// Writes the file into the installation directory (only inside an isolated test, whose
// installation directory is a private overlay). False when it cannot be written.
inline bool WriteProvisionFile(const std::string& path = KavroPaths::kProvisionFile) {
  std::ofstream out(path, std::ios::trunc);
  out << ProvisionFileText();
  return static_cast<bool>(out.flush());
}

}  // namespace rnbtest::provisioning

#endif
