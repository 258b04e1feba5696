// The object store's read-modify-write, for the object layer inside libW5Token_RNB (not exported):
// a stored object is read as the key holds it and written back changed over one connection, so
// that no other call on the key comes between the read and the write.
#ifndef KAVRO_TOKEN_STORE_H
#define KAVRO_TOKEN_STORE_H

#include <cstdint>
#include <functional>
#include <vector>

namespace kavrot {

// Makes an object's new stored form from the one the key holds (current, length bytes, stored
// with the entry's type): next and its entry type nextType (preset to type). A refusal is thrown
// (KRW::CKrwException) and becomes the rewrite's result; nothing is written then.
using ObjectChange = std::function<void(const unsigned char* current, std::uint32_t length,
                                        std::uint32_t type, std::vector<unsigned char>& next,
                                        std::uint32_t& nextType)>;

// Rewrites object index (1 to 46) of the key in slot (the token API's slot argument): a private
// object only while this process holds the verified PIN, as it is read. 0; KAVROT_E_DATA when the
// entry holds no object; the PIN check's, the read's, the change's or the write's code.
std::uint32_t X_RewriteObject(std::uint32_t slot, std::uint32_t index,
                              const ObjectChange& change) noexcept;

// Tells whether a stored object (current, length bytes, stored with the entry's type) is still
// the one the caller means.
using ObjectCheck = std::function<bool(const unsigned char* current, std::uint32_t length,
                                       std::uint32_t type)>;

// Deletes public object index (1 to 46) of the key in slot over one connection, only while it is
// the rest of a key pair whose private key never came: check accepts what the entry holds, and
// either no bit of keyPairMask is claimed in the directory or the directory's private entries are
// exactly privateEntries, those the caller read (a private key stored since adds one; a write cut
// short may have claimed the bits without naming the private key). 0; KAVROT_E_DATA when it is no
// such rest (nothing changed); the read's or the write's code.
std::uint32_t X_DeleteUnpairedObject(std::uint32_t slot, std::uint32_t index,
                                     std::uint32_t keyPairMask,
                                     const std::vector<std::uint32_t>& privateEntries,
                                     const ObjectCheck& check) noexcept;

}  // namespace kavrot

#endif
