// The device-parameter switch: one numbered piece of key state read or written, or one small
// key dialogue, per id. Every copy from a key reply into the caller's area is bounded by that
// area's size.
#include <cstring>
#include <vector>

#include "KavroProvision.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyConfirm.h"
#include "devcmd/KeyPairInfo.h"
#include "devcmd/Secret.h"
#include "krwerror.h"

namespace {

// Kavro_DeviceParam handles one parameter id per call. Some ids write a 32-byte label or four
// bytes into file A311 at fixed offsets, some send one short command and copy the reply into the
// caller's area, and a few run a short exchange: a challenge then a command, or a certificate read
// over several rounds. ParamCommand and ParamRead throw on any status but KAVRO_SW_OK, while other
// cases return a failure code instead. GetLength and GetData describe the latest reply, so each
// case copies what it needs before sending its next command.
constexpr unsigned int kTokenFile = 0xA311;
constexpr unsigned int kLabelOffset = 4;
constexpr unsigned int kLabelBytes = 32;
constexpr unsigned int kTokenFlagsOffset = 100;
constexpr unsigned int kWord2Offset = 164;
constexpr unsigned int kInputOptionsOffset = 168;
constexpr unsigned int kWord3Offset = 172;
constexpr unsigned int kPinInfoBytes = 4;
constexpr unsigned int kIdChallenge = 15;
constexpr unsigned int kIdChallengeBody = 17;
// Caps the reply length copied in the ID_CHALLENGE and ID_ITEM cases.
constexpr unsigned int kMaxReplyData = CKavroSocketIns::kMaxReadChunk;
constexpr unsigned int kUnlockRecord = 23;
constexpr unsigned char kCertifyingKey = 28;
constexpr unsigned int kUserVerified = 0x20000;
constexpr unsigned int kPinOk = 3;
constexpr unsigned int kPinNotVerified = 2;

// Reads in host byte order through memcpy, so the source needs no alignment; BYTE2INT is the
// big-endian reader.
std::uint32_t ReadU32(const void* data) {
  std::uint32_t v;
  std::memcpy(&v, data, sizeof(v));
  return v;
}

void WriteU32(void* data, std::uint32_t v) { std::memcpy(data, &v, sizeof(v)); }

// Compares exactly four bytes, so the model code needs no terminator.
bool IsModel(const _S_DEV_CONFIG& config, const char* model) {
  return std::memcmp(config.policy.szModelCode, model, 4) == 0;
}

// Two decimal digits of v (taken modulo 100).
void TwoDigits(int v, char* out) {
  // Adding 100 before the second modulo keeps negative input in range: -3 gives -3 % 100 = -3,
  // then 97 % 100 = 97, written as "97".
  v = ((v % 100) + 100) % 100;
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// Turns two ASCII digits into a number, "07" giving 7; the cast folds any result into 0..255.
int CountOf(const unsigned char* reply) {
  return static_cast<unsigned char>(10 * (reply[0] - '0') + (reply[1] - '0'));
}

// The fields of A316 that the birth certificate and the additional data use, checked against
// the bytes of the file the operation reads (the head, or all 1,560).
struct BirthData {
  std::uint32_t trailingOffset = 0, trailingLength = 0, item7Length = 0;
  // Uses big-endian two-byte fields at offsets 6, 8 and 27 of the head. It returns false if item
  // 7, which follows the head, or the trailing range would run past KAVRO_BIRTH_DATA_BYTES.
  bool Read(const unsigned char* head) {
    trailingOffset = BYTE2INT(2, head + 6, 2);
    trailingLength = BYTE2INT(2, head + 8, 2);
    item7Length = BYTE2INT(2, head + 27, 2);
    return KAVRO_BIRTH_DATA_HEAD + item7Length <= KAVRO_BIRTH_DATA_BYTES &&
           trailingOffset + trailingLength <= KAVRO_BIRTH_DATA_BYTES;
  }
};

}  // namespace

unsigned int CKavroSocketIns::KeyStatus(unsigned int result) const {
  // Status words up to 0xFFFF move into the range above KAVRO_E_STATUS_BASE, so 0x6983 becomes
  // base + 0x6983; larger values are taken to be codes already and pass through unchanged.
  return result <= 0xFFFF ? KAVRO_E_STATUS_BASE + result : result;
}

// Returns only on KAVRO_SW_OK; any other status leaves through ThrowFailure.
unsigned int CKavroSocketIns::ParamCommand(const unsigned char* cmd, unsigned int length) {
  const unsigned int sw = RunCommand(cmd, length);
  if (sw != KAVRO_SW_OK) ThrowFailure();
  return sw;
}

// Copies n bytes starting at offset from of the reply. A reply too short for that throws
// KAVRO_E_GENERAL, so a return always means success.
unsigned int CKavroSocketIns::ParamRead(const unsigned char* cmd, unsigned int length,
                                        unsigned char* out, unsigned int from, unsigned int n) {
  ParamCommand(cmd, length);
  if (!GetData(out, from, n)) KRW::KrwThrow(KAVRO_E_GENERAL);
  return 0;
}

// Builds a listing at out: a four-byte total, then for each item kept a four-byte length and its
// bytes, all in host order. A negative p2 lists the public parts of key slots 1..count; otherwise
// p2 goes into the command as byte 3.
unsigned int CKavroSocketIns::ParamItemList(unsigned char* out, unsigned int count, int p2) {
  unsigned int total = 0;
  unsigned char part[KAVRO_KEYPAIR_MAX_PART];
  for (unsigned int n = 1; n <= count; ++n) {
    unsigned int sw;
    const unsigned char* reply = part;
    if (p2 < 0) {  // the public part of key slot n
      sw = static_cast<unsigned int>(ExportKeyInfo(0x01, static_cast<unsigned char>(n), 0x20, part));
    } else {
      const unsigned char cmd[] = {0xE4, 0xB4, static_cast<unsigned char>(n),
                                   static_cast<unsigned char>(p2), 0x00};
      sw = RunCommand(cmd, sizeof(cmd));
      // The reply points into the reply buffer rather than into part, so it is copied before the
      // loop's next command replaces it.
      reply = GetData();
    }
    const unsigned int length = GetLength();
    // Items that fail, or would not fit the listing area, are left out.
    if (sw != KAVRO_SW_OK || 4 + total + 4 + length > KAVRO_PARAM_LIST_ROOM) continue;
    WriteU32(out + 4 + total, length);
    if (length != 0) std::memcpy(out + 8 + total, reply, length);
    total += 4 + length;
  }
  // The total counts the length words too: items of 10 and 20 bytes give 14 + 24 = 38.
  WriteU32(out, total);
  return 0;
}

// Exports key 28's public part. A 64-byte answer, or a 65-byte one with its first byte skipped, is
// split into two 32-byte halves. Any other answer goes whole into first, and a second export with
// 0x02 fills second.
unsigned int CKavroSocketIns::ParamKey28(unsigned char* first, unsigned int* firstLength,
                                         unsigned char* second, unsigned int* secondLength) {
  unsigned char part[KAVRO_KEYPAIR_MAX_PART];
  if (ExportKeyInfo(0x01, kCertifyingKey, 0x20, part) != static_cast<int>(KAVRO_SW_OK))
    return FailureCode();
  const unsigned int length = GetLength();
  *secondLength = 0;
  if (length == 65 || length == 64) {
    const unsigned int skip = length == 65 ? 1 : 0;
    std::memcpy(first, part + skip, 32);
    std::memcpy(second, part + skip + 32, 32);
    *firstLength = 32;
    *secondLength = 32;
    return 0;
  }
  std::memcpy(first, part, length);
  *firstLength = length;
  if (ExportKeyInfo(0x02, kCertifyingKey, 0x20, part) != static_cast<int>(KAVRO_SW_OK))
    return FailureCode();
  std::memcpy(second, part, GetLength());
  *secondLength = GetLength();
  return 0;
}

// A failed selection returns its code and reads nothing; otherwise the first length bytes of the
// file are read into out.
unsigned int CKavroSocketIns::ParamBirthData(unsigned char* out, unsigned int length) {
  const unsigned int selected = Kavro_SelectPath(KAVRO_BIRTH_DATA_FILE);
  if (selected != 0) return selected;
  return Kavro_ReadBin(0, 0, length, out);
}

// Both pointers are required, and what data holds depends on id. An unknown id throws
// KAVRO_E_INVALID_ARGUMENT.
unsigned int CKavroSocketIns::Kavro_DeviceParam(_S_DEV_CONFIG* config, unsigned int id,
                                                void* data) {
  if (data == nullptr || config == nullptr) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  unsigned char* io = static_cast<unsigned char*>(data);
  switch (id) {
    case KAVRO_PARAM_LABEL: {
      unsigned char label[kLabelBytes] = {};
      const void* end = std::memchr(io, 0, kLabelBytes);
      // The label ends at the first NUL within 32 bytes, and the rest stays zero. For example,
      // "ABC\0" writes ABC followed by 29 zero bytes.
      const unsigned int n = end ? static_cast<unsigned int>(static_cast<const unsigned char*>(end) - io) : kLabelBytes;
      std::memcpy(label, io, n);
      Kavro_UpdateBin(kTokenFile, kLabelOffset, kLabelBytes, label);
      return 0;
    }
    case KAVRO_PARAM_WORD2:
      Kavro_UpdateBin(kTokenFile, kWord2Offset, 4, io);
      return 0;
    case KAVRO_PARAM_WORD3:
      Kavro_UpdateBin(kTokenFile, kWord3Offset, 4, io);
      return 0;
    case KAVRO_PARAM_TOKEN_FLAGS:
      Kavro_UpdateBin(kTokenFile, kTokenFlagsOffset, 4, io);
      return 0;
    case KAVRO_PARAM_INPUT_OPTION:
      // Only bit 0 of byte 1 changes. The whole cached four-byte field is then written, so the
      // file and config agree.
      if (io[0] != 0)
        config->token.bInputOptions[1] |= 0x01;
      else
        config->token.bInputOptions[1] &= static_cast<unsigned char>(~0x01);
      Kavro_UpdateBin(kTokenFile, kInputOptionsOffset, 4, config->token.bInputOptions);
      return 0;
    case KAVRO_PARAM_SO_PIN_INFO:
    case KAVRO_PARAM_USER_PIN_INFO: {
      // The SO and user cases differ only in byte 3; the four bytes are taken from the start of
      // the reply.
      const unsigned char cmd[] = {0x10, 0xF6, 0x00,
                                   static_cast<unsigned char>(id == KAVRO_PARAM_SO_PIN_INFO ? 0x11 : 0x10),
                                   0x04};
      return ParamRead(cmd, sizeof(cmd), io, 0, kPinInfoBytes);
    }
    case KAVRO_PARAM_ID_ITEMS:
      // The three listings use 8, 8 and 6 items.
      return ParamItemList(io, 8, 0xF3);
    case KAVRO_PARAM_SLOT_KEYS:
      return ParamItemList(io, 8, -1);
    case KAVRO_PARAM_ID_VALUES:
      return ParamItemList(io, 6, 0x00);
    case KAVRO_PARAM_ID_CHALLENGE: {
      // On entry, io holds 17 body bytes followed by the two bytes that become command bytes 2 and
      // 3. The command is built before io is overwritten below.
      unsigned char cmd[5 + kIdChallengeBody] = {0xE4, 0xB4, io[17], io[18], kIdChallengeBody};
      std::memcpy(cmd + 5, io, kIdChallengeBody);
      const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, kIdChallenge};
      // The challenge goes first, and its 15 bytes are saved in got because the next command
      // replaces the reply. The output is the challenge, a four-byte length, then the reply capped
      // at kMaxReplyData.
      ParamCommand(challenge, sizeof(challenge));
      unsigned char got[kIdChallenge];
      if (!GetData(got, kIdChallenge)) KRW::KrwThrow(KAVRO_E_GENERAL);
      ParamCommand(cmd, sizeof(cmd));
      const unsigned int length = GetLength() < kMaxReplyData ? GetLength() : kMaxReplyData;
      std::memcpy(io, got, kIdChallenge);
      WriteU32(io + kIdChallenge, length);
      std::memcpy(io + kIdChallenge + 4, GetData(), length);
      return 0;
    }
    case KAVRO_PARAM_E426: {
      // io holds a host-order count and then that many bytes. The count is limited to 255 because
      // it travels in a single command byte.
      const std::uint32_t n = ReadU32(io);
      if (n > 0xFF) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
      unsigned char cmd[5 + 0xFF] = {0xE4, 0x26, 0x00, 0x00, static_cast<unsigned char>(n)};
      std::memcpy(cmd + 5, io + 4, n);
      ParamCommand(cmd, 5 + n);
      return 0;
    }
    case KAVRO_PARAM_UNLOCK_TEXT: {
      const unsigned char first[] = {0x10, 0xF6, 0x01, 0x11, 0x00};
      ParamCommand(first, sizeof(first));
      unsigned char one[2];
      if (!GetData(one, 2)) KRW::KrwThrow(KAVRO_E_GENERAL);
      const unsigned char second[] = {0x10, 0xF6, 0x02, 0x11, 0x00};
      ParamCommand(second, sizeof(second));
      unsigned char two[kUnlockRecord];
      if (!GetData(two, kUnlockRecord)) KRW::KrwThrow(KAVRO_E_GENERAL);
      char* text = reinterpret_cast<char*>(io);
      // The output is 20 characters: a two-digit count, 2 bytes, 14 bytes and a two-digit value at
      // 18. No terminator is written. A zero count in the second record falls back to the first
      // record's count with 16 '0' characters.
      const int count2 = CountOf(two);
      if (count2 != 0) {
        TwoDigits(count2, text);
        std::memcpy(text + 2, two + 2, 2);
        if (two[4] != 0)
          std::memcpy(text + 4, two + 4, 14);
        else
          std::memset(text + 4, '0', 14);
      } else {
        TwoDigits(CountOf(one), text);
        std::memset(text + 2, '0', 16);
      }
      // For example, two[22] = 5 gives "10", and 17 gives -2, which TwoDigits writes as "98".
      TwoDigits(15 - two[22], text + 18);
      return 0;
    }
    case KAVRO_PARAM_ID_ITEM: {
      // io[0] selects the item and is read into the command before the length and data overwrite
      // io.
      const unsigned char cmd[] = {0xE4, 0xB4, io[0], 0xF3, 0x00};
      ParamCommand(cmd, sizeof(cmd));
      const unsigned int length = GetLength() < kMaxReplyData ? GetLength() : kMaxReplyData;
      WriteU32(io, length);
      std::memcpy(io + 4, GetData(), length);
      return 0;
    }
    case KAVRO_PARAM_DELETE_KEYS: {
      // io holds a host-order count and then the bytes of a pointer to the ids, copied out with
      // memcpy since they need not be aligned. A null pointer passes only with a zero count.
      const std::uint32_t count = ReadU32(io);
      unsigned char* ids;
      std::memcpy(&ids, io + 4, sizeof(ids));
      if (ids == nullptr && count != 0) KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
      const unsigned int r = DeletePriKey(config, count, ids);
      if (r == 0) return 0;
      // These three results are thrown unchanged so callers can tell them apart; any other failure
      // goes through ThrowFailure.
      if (r == KAVRO_E_CANCELLED || r == KAVRO_E_CONFIRM_TIMEOUT || r == KAVRO_E_NO_CONNECTION)
        KRW::KrwThrow(r);
      ThrowFailure();
    }
    case KAVRO_PARAM_LANGUAGE:
    case KAVRO_PARAM_DATA_CODE: {
      // Byte 3 selects language or data code, and io[0] is the one value byte sent.
      const unsigned char cmd[] = {0xF0, 0xFE, 0x00,
                                   static_cast<unsigned char>(id == KAVRO_PARAM_LANGUAGE ? 0x01 : 0x02),
                                   0x01, io[0]};
      ParamCommand(cmd, sizeof(cmd));
      return 0;
    }
    case KAVRO_PARAM_DEVICE_CHECK:
    case KAVRO_PARAM_TEXT_ENCODING: {
      const unsigned char cmd[] = {0xF0, 0xFD, 0x00, 0x00, 0x02};
      // Both ids read the same two-byte reply: the device check takes byte 0 and the encoding byte
      // 1.
      return ParamRead(cmd, sizeof(cmd), io, id == KAVRO_PARAM_DEVICE_CHECK ? 0 : 1, 1);
    }
    case KAVRO_PARAM_FD_0101:
    case KAVRO_PARAM_FD_0102: {
      const unsigned char cmd[] = {0xF0, 0xFD, 0x01,
                                   static_cast<unsigned char>(id == KAVRO_PARAM_FD_0101 ? 0x01 : 0x02),
                                   0x02};
      return ParamRead(cmd, sizeof(cmd), io, 0, 2);
    }
    case KAVRO_PARAM_CERT_LIST: {
      // The area is zeroed first, so it reads as empty even after an early return.
      std::memset(io, 0, KAVRO_CERT_LIST_BYTES);
      const bool twoByte = IsModel(*config, "8417");
      if (!twoByte && !IsModel(*config, "8436")) return KAVRO_E_NOT_SUPPORTED;
      const unsigned char cmd[] = {0xFC, 0xB8, 0x00, 0x00, 0x00};
      if (RunCommand(cmd, sizeof(cmd)) != KAVRO_SW_OK) return FailureCode();
      const unsigned int entry = twoByte ? 2 : 3;
      const unsigned int count = GetLength() / entry;
      if (count > KAVRO_CERT_LIST_ENTRIES) return KAVRO_E_BUFFER_TOO_SMALL;
      // Entries are stored at a stride of 3, so a two-byte model's entries each end in a zero
      // byte. For example, a 10-byte 8417 reply gives 5 entries at offsets 0, 3, 6, 9 and 12. A
      // leftover byte that cannot fill an entry is dropped. The count goes at offset 48.
      for (unsigned int i = 0; i < count; ++i) std::memcpy(io + 3 * i, GetData() + entry * i, entry);
      WriteU32(io + 48, count);
      return 0;
    }
    case KAVRO_PARAM_CERT_READ: {
      // io[0] selects the certificate, the length goes at io+3 and the data at io+7.
      WriteU32(io + 3, 0);
      std::memset(io + 7, 0, KAVRO_CERT_DATA_ROOM);
      unsigned int total = 0;
      unsigned char cmd[] = {0xFC, 0xB8, 0x01, io[0], 0x00};
      // Each round brings a piece; more rounds than the area has bytes cannot be a certificate.
      for (unsigned int round = 0; round <= KAVRO_CERT_DATA_ROOM; ++round) {
        const unsigned int sw = RunCommand(cmd, sizeof(cmd));
        // A 0x6100 status leads to another round, and KAVRO_SW_OK ends the read with the total
        // length written.
        if (sw != KAVRO_SW_OK && sw != 0x6100) return FailureOf(sw);
        // Written as a subtraction so total plus the new length cannot wrap. Total never exceeds
        // the room, so the subtraction cannot underflow either.
        if (GetLength() > KAVRO_CERT_DATA_ROOM - total) return KAVRO_E_BUFFER_TOO_SMALL;
        std::memcpy(io + 7 + total, GetData(), GetLength());
        total += GetLength();
        if (sw == KAVRO_SW_OK) {
          WriteU32(io + 3, total);
          return 0;
        }
        // The first round sends 0x01 in byte 2; every later round sends 0x02.
        cmd[2] = 0x02;
      }
      return KAVRO_E_GENERAL;
    }
    case KAVRO_PARAM_FONT_CAPABILITY:
      return GetCurrentFontMode(config, io);
    case KAVRO_PARAM_FONT_MODE:
      return SetCurrentFontMode(config, io[0]) == static_cast<int>(KAVRO_SW_OK) ? 0 : FailureCode();
    case KAVRO_PARAM_KEYPAD_CHANGE: {
      const unsigned int r = ChangeUserPin_Hip(config, nullptr);
      if (r != KAVRO_SW_OK) KRW::KrwThrow(KeyStatus(r));
      return 0;
    }
    case KAVRO_PARAM_KEYPAD_INIT: {
      // Before the administrator's authentication, which the keypad step's commands follow.
      LoadKeypadBinding();
      devcmd::CSecretBytes<16> admin;
      unsigned int length = 0;
      const unsigned int read = KavroProvision::CProvision().ReadBytes(
          KavroProvision::kAdminPin, admin.data(), 1, 16, &length);
      if (read != 0) KRW::KrwThrow(read);
      VerifySoPin(admin.data(), length);  // its result is not looked at
      const unsigned int r = InitDevPin_Hip(config, nullptr);
      if (r != 0) KRW::KrwThrow(KeyStatus(r));
      return 0;
    }
    case KAVRO_PARAM_KEYPAD_VERIFY: {
      const unsigned int r = VerifyUserPin_Hip(config, nullptr);
      if (r != KAVRO_SW_OK) KRW::KrwThrow(KeyStatus(r));
      // Records the verified state on success; the PIN_STATE case asks the key for the same
      // 0x20000 bit.
      SetPinFlags(kUserVerified);
      return 0;
    }
    case KAVRO_PARAM_WRITE_UNLOCK_KEY:
    case KAVRO_PARAM_UNLOCK: {
      // io holds a host-order length and then the key bytes. A failed UNLOCK returns its code,
      // while a failed WRITE_UNLOCK_KEY throws it.
      const std::uint32_t n = ReadU32(io);
      const unsigned char mode = config->policy.bUnlockKeyMode;
      const unsigned int r = id == KAVRO_PARAM_UNLOCK ? UnlockKey(io + 4, n, mode)
                                                      : WriteUnlockKey(io + 4, n, mode);
      if (r == KAVRO_SW_OK) return 0;
      if (id == KAVRO_PARAM_UNLOCK) return FailureOf(r);
      KRW::KrwThrow(FailureOf(r));
    }
    case KAVRO_PARAM_F8_02: {
      // io[0] gives the command data length, and the reply comes back in the same layout. A reply
      // longer than 255 bytes could not be described in io[0].
      const unsigned int n = io[0];
      unsigned char cmd[5 + 0xFF] = {0xF0, 0xF8, 0x00, 0x02, static_cast<unsigned char>(n)};
      std::memcpy(cmd + 5, io + 1, n);
      ParamCommand(cmd, 5 + n);
      // The length goes out in one byte.
      if (GetLength() > 0xFF) KRW::KrwThrow(KAVRO_E_GENERAL);
      io[0] = static_cast<unsigned char>(GetLength());
      std::memcpy(io + 1, GetData(), GetLength());
      return 0;
    }
    case KAVRO_PARAM_F2_05: {
      unsigned char cmd[13] = {0xF0, 0xF2, 0x00, 0x05, 0x08};
      std::memcpy(cmd + 5, io, 8);
      // When bParam302 is set, a first byte of 0x80, 0x00 or 0x40 is replaced by 0x41, 0x42 or
      // 0x43; other values go unchanged.
      if (config->devInfo.bParam302 != 0) {
        if (cmd[5] == 0x80) cmd[5] = 0x41;
        else if (cmd[5] == 0x00) cmd[5] = 0x42;
        else if (cmd[5] == 0x40) cmd[5] = 0x43;
      }
      ParamCommand(cmd, sizeof(cmd));
      return 0;
    }
    case KAVRO_PARAM_303:
      WriteU32(io, config->devInfo.bParam303);
      return 0;
    case KAVRO_PARAM_BIRTH_CERT:
    case KAVRO_PARAM_BIRTH_CERT_LENGTH: {
      unsigned char first[256], second[256];
      unsigned int firstLength = 0, secondLength = 0;
      unsigned int r = ParamKey28(first, &firstLength, second, &secondLength);
      if (r != 0) return r;
      const bool whole = id == KAVRO_PARAM_BIRTH_CERT;
      // The length id reads only the head of A316; the certificate id reads all of it, since item
      // 7 and the trailing range lie beyond the head.
      std::vector<unsigned char> a316(whole ? KAVRO_BIRTH_DATA_BYTES : KAVRO_BIRTH_DATA_HEAD);
      r = ParamBirthData(a316.data(), static_cast<unsigned int>(a316.size()));
      if (r != 0) return r;
      BirthData birth;
      if (!birth.Read(a316.data())) return KAVRO_E_GENERAL;
      const std::uint32_t length =
          GetBirthCertLength(firstLength, secondLength, birth.item7Length, birth.trailingLength);
      if (!whole) {
        WriteU32(io, length);
        return 0;
      }
      // With a 16-byte serial, FormatBirthCert's total equals this length, so the room given
      // matches exactly. A caller can learn the size from BIRTH_CERT_LENGTH first.
      std::uint32_t written = length;
      // The fields are the token serial, A316 bytes 11-12 and 13-26, key 28's two parts, item 7
      // right after the head, and the trailing range.
      if (!FormatBirthCert(config->token.tokenInfo.serialNumber, 16, a316.data() + 11, 2,
                           a316.data() + 13, 14, first, firstLength, second, secondLength,
                           a316.data() + KAVRO_BIRTH_DATA_HEAD, birth.item7Length,
                           a316.data() + birth.trailingOffset, birth.trailingLength, io, &written))
        return KAVRO_E_GENERAL;
      return 0;
    }
    case KAVRO_PARAM_PUBKEY_SIGN:
    case KAVRO_PARAM_PUBKEY_SIGN_LENGTH:
      return ParamPublicKeySign(config, id == KAVRO_PARAM_PUBKEY_SIGN,
                                static_cast<st_AdditionalData*>(data));
    case KAVRO_PARAM_PIN_STATE: {
      const unsigned char cmd[] = {0x11, 0x11, 0x00, 0x00};
      ParamCommand(cmd, sizeof(cmd));
      unsigned char flags[4];
      if (!GetData(flags, 4)) KRW::KrwThrow(KAVRO_E_GENERAL);
      // The flags are read big-endian; with the 0x20000 bit set the answer is kPinOk, otherwise
      // kPinNotVerified.
      WriteU32(io, (BYTE2INT(4, flags, 4) & kUserVerified) ? kPinOk : kPinNotVerified);
      return 0;
    }
    case KAVRO_PARAM_MODEL_8436:
      WriteU32(io, IsModel(*config, "8436") ? 1 : 0);
      return 0;
    default:
      KRW::KrwThrow(KAVRO_E_INVALID_ARGUMENT);
  }
}

// With value false, only the lengths are filled in. With value true, it finds the slot whose
// public part equals abKey, builds the additional data, has slot 28 export that slot's key
// encrypted, and stores the formatted result in abOut.
unsigned int CKavroSocketIns::ParamPublicKeySign(_S_DEV_CONFIG* config, bool value,
                                                 st_AdditionalData* record) {
  unsigned char part[KAVRO_KEYPAIR_MAX_PART];
  if (!value) {
    if (ExportKeyInfo(0x01, kCertifyingKey, 0x20, part) != static_cast<int>(KAVRO_SW_OK))
      return FailureCode();
    record->dwKey28Length = GetLength();
    const std::uint32_t keyLength = record->dwKeyLength;
    // Only key lengths of 64, 128 and 256 are accepted.
    if (keyLength != 64 && keyLength != 128 && keyLength != 256) return KAVRO_E_INVALID_ARGUMENT;
    record->dwOutLength = GetExportKeyInfoLength(record->dwKey28Length, keyLength);
    return 0;
  }
  const std::uint32_t keyLength = record->dwKeyLength;
  if (keyLength > sizeof(record->abKey)) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char slot = 0;
  // The loop stops at the first matching slot; a 65-byte answer is compared without its first
  // byte.
  for (unsigned int id = 1; id <= config->policy.bKeyPairSlots && slot == 0; ++id) {
    if (ExportKeyInfo(0x01, static_cast<unsigned char>(id), 0x20, part) != static_cast<int>(KAVRO_SW_OK))
      continue;
    const unsigned int skip = GetLength() == 65 ? 1 : 0;
    if (GetLength() - skip == keyLength && std::memcmp(part + skip, record->abKey, keyLength) == 0)
      slot = static_cast<unsigned char>(id);
  }
  if (slot == 0) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char a316[KAVRO_BIRTH_DATA_HEAD];
  unsigned int r = ParamBirthData(a316, sizeof(a316));
  if (r != 0) return r;
  unsigned char additional[KAVRO_ADDITIONAL_DATA_BYTES];
  std::uint32_t additionalLength = sizeof(additional);
  if (!FormatAddtionalData(keyLength, a316 + 11, 2, config->token.tokenInfo.serialNumber, 16,
                           static_cast<unsigned char>(record->dwType), record->abTag,
                           record->dwTagLength, additional, &additionalLength))
    return KAVRO_E_INVALID_ARGUMENT;
  if (ExportKeyInfo(0x01, kCertifyingKey, 0x20, part) != static_cast<int>(KAVRO_SW_OK))
    return FailureCode();
  record->dwKey28Length = GetLength();
  const bool sm2 = record->dwKey28Length == 64 || record->dwKey28Length == 65;
  // A 65-byte key 28 is reported as 64, matching the byte skipped elsewhere.
  const std::uint32_t outputKeyLength = record->dwKey28Length == 65 ? 64 : record->dwKey28Length;
  unsigned char answer[sizeof(record->abOut)];
  // Two bytes are held back because FormatEncryptedPubKey puts a two-byte length before the answer
  // in abOut.
  unsigned int answerLength = sizeof(answer) - 2;
  const int certified = ExportEncryptedKeyInfo(slot, kCertifyingKey, additional, additionalLength,
                                               answer, &answerLength, sm2);
  if (certified != static_cast<int>(KAVRO_SW_OK))
    return certified == static_cast<int>(KAVRO_E_BUFFER_TOO_SMALL) ? KAVRO_E_BUFFER_TOO_SMALL
                                                                    : FailureCode();
  std::uint32_t written = sizeof(record->abOut);
  if (!FormatEncryptedPubKey(outputKeyLength, answer, answerLength, record->abOut, &written))
    return KAVRO_E_BUFFER_TOO_SMALL;
  record->dwOutLength = written;
  return 0;
}
