// The matrix scramble of PINs handed to key initialisation: every PIN byte becomes 4 bytes. The
// byte is cut into its four 2-bit fields (each kept at its own bit position), each field is
// XORed with a mask made of two of the 8 key bytes (bytes 0^4, 1^5, 2^6 and 3^7), and the column
// of 4 bytes goes through AES's InvMixColumns; unscrambling runs MixColumns, removes the masks
// and adds the fields back up.
//
// It hides a PIN from a casual look; it is not encryption: anyone holding the 8 key bytes, or
// a few scrambled bytes of known PINs, recovers every PIN scrambled under the same key.
#ifndef KAVRO_MATRIX_CRYPT_H
#define KAVRO_MATRIX_CRYPT_H

class CMatrixCrypt {
public:
    static constexpr int kKeyLength = 8;
    static constexpr int kExpansion = 4;

    // Scrambles `length` bytes of input into 4 x length bytes of output; returns 4 x length
    // (-1 for a negative length or a null pointer, nothing written).
    static int Encrypt(const unsigned char* key, const unsigned char* input, int length,
                       unsigned char* output);
    // Unscrambles groups of 4 bytes into one byte each; returns length / 4, or -1 (nothing
    // written) when length is not a multiple of 4 or a pointer is null.
    static int Decrypt(const unsigned char* key, const unsigned char* input, int length,
                       unsigned char* output);

    static void EncryptByte(unsigned char byte, const unsigned char* key, unsigned char* output);
    static unsigned char DecryptByte(const unsigned char* input, const unsigned char* key);

    // The product a.b in GF(2^8) with AES's polynomial x^8 + x^4 + x^3 + x + 1.
    static unsigned char GMul(unsigned char a, unsigned char b);
    // AES MixColumns and InvMixColumns of one 4-byte column, in place.
    static void GMix_Column(unsigned char* column);
    static void Inv_Mix_Column(unsigned char* column);
};

#endif
