// DES and two-key triple DES computed one bit per byte (FIPS 46-3, no deviation), for the few
// fixed-key block operations of the token library.
//
// An object holds one key schedule (16 round keys of 48 bits, one bit per byte): DES_SetKey
// builds it and DES_DES runs blocks through it. The static block operations make their own
// schedule for the call, so they can run on any number of threads at once.
#ifndef YRT_DES_H
#define YRT_DES_H

class CYRTDes {
public:
    CYRTDes();
    ~CYRTDes();  // wipes the schedule
    CYRTDes(const CYRTDes&) = delete;
    CYRTDes& operator=(const CYRTDes&) = delete;

    // Builds the schedule from the 8-byte key (parity bits ignored); with decrypt non-zero the
    // round keys are stored in reverse order, so that DES_DES decrypts. mode is not used (0).
    // Returns 1.
    int DES_SetKey(int mode, int decrypt, const unsigned char* key);
    // One 8-byte block through the 16 rounds with the current schedule; in and out may be the
    // same block.
    void DES_DES(const unsigned char* in, unsigned char* out) const;

    // One block, in and out may be the same: DES encryption, DES decryption.
    static void DES_DEA(const unsigned char* in, unsigned char* out, const unsigned char* key);
    static void DES_UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key);
    // Two-key triple DES of one block with the 16-byte key K1 || K2: decryption (D K1, E K2,
    // D K1) and encryption (E K1, D K2, E K1).
    static void DES_3UDEA(const unsigned char* in, unsigned char* out, const unsigned char* key);
    static void DES_3DEA(const unsigned char* in, unsigned char* out, const unsigned char* key);

    // Deciphers a new PIN that its caller enciphered for key initialisation: length / 8 blocks
    // with two-key triple DES in ECB mode (DES_3UDEA) under `key`, or, when key is null, under
    // the installation's "NewPinKey" (KavroProvision.h). The last deciphered byte counts the
    // padding: *outLength = length - that count. Input and output may be the same buffer (room
    // for length bytes). Returns 0; 0xE0110001 when length is 0 or not a multiple of 8 or the
    // count is 0, above 8 or above the length; 0xE0110003 when no key is provisioned. On a
    // failure nothing is written.
    static unsigned int VKMQ_3DesDec(const unsigned char* input, unsigned int length,
                                     unsigned char* output, unsigned int* outLength,
                                     const unsigned char* key = nullptr);

    // 64 bit-bytes (0 or 1, most significant bit of each byte first) to 8 bytes, and back.
    static void Pack8(unsigned char* out, const unsigned char* bits);
    static void Unpack8(const unsigned char* in, unsigned char* bits);

private:
    unsigned char KS[16][48];
};

#endif
