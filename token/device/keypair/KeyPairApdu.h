// Bytes of the key-pair commands that more than one of them uses.
#ifndef KAVRO_KEY_PAIR_APDU_H
#define KAVRO_KEY_PAIR_APDU_H

namespace devcmd {
namespace keypair {

const unsigned char kCla = 0xE0;
const unsigned char kInsGenerate = 0x46;
const unsigned char kInsImport = 0x48;
const unsigned char kInsExport = 0xB4;
// P1 of the export: the first public part (RSA modulus, SM2 point), the second (RSA exponent);
// P2' of every export.
const unsigned char kFirstPart = 1;
const unsigned char kSecondPart = 2;
const unsigned char kPartP2 = 0x20;

}  // namespace keypair
}  // namespace devcmd

#endif
