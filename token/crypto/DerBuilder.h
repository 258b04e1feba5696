// Small DER assembly helpers of the writers: TLVs are built from ready blocks.
#ifndef RNB_CRYPTO_DERBUILDER_H
#define RNB_CRYPTO_DERBUILDER_H

#include <cstddef>
#include <initializer_list>
#include <new>

#include "DerTemplates.h"
#include "OpenAlg.h"

namespace OpenAlg {
namespace Der {

// Runs a setter body; an allocation failure becomes false.
template <typename F>
bool NoThrow(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Number of length octets of a definite length.
size_t LengthOctets(size_t length);
// Size of a whole TLV with a one-byte tag.
inline size_t TlvSize(size_t contentLength) {
    return 1 + LengthOctets(contentLength) + contentLength;
}
void AppendLength(DerBlock& out, size_t length);
inline void Append(DerBlock& out, const unsigned char* p, size_t n) {
    if (n != 0) out.insert(out.end(), p, p + n);
}
inline void Append(DerBlock& out, const DerBlock& b) { Append(out, b.data(), b.size()); }
inline void Append(DerBlock& out, Tpl::Bytes b) { Append(out, b.data, b.size); }
inline DerBlock Block(Tpl::Bytes b) { return DerBlock(b.data, b.data + b.size); }
// tag L { parts... }
DerBlock Wrap(unsigned char tag, std::initializer_list<const DerBlock*> parts);
DerBlock Wrap(unsigned char tag, const unsigned char* content, size_t n);
// Minimal INTEGER of an unsigned big-endian magnitude (leading zeros dropped, a 00 put in front
// where the high bit is set).
DerBlock UnsignedInteger(const unsigned char* magnitude, size_t n);

}  // namespace Der
}  // namespace OpenAlg

#endif
