// CKavroSocketIns: the token library's path to ZizeWatch and the keys. One object serves one API
// call: Init binds it to a slot (0: the daemon's control socket, n: the socket of the key in slot
// n), ConnectSocket opens the connection, Execute sends commands and classifies their replies,
// CloseSocket ends the call. Members that are key or daemon commands are grouped below by what
// they work on.
//
// Result convention of Execute: the reply's status word (0x9000 success, 0x9001 waiting for the
// key's button, anything else a refusal), or 0xFFFFFFFF (-1) for the daemon's 6-byte error reply
// and for every transport failure. GetErrNo then holds 0xE0E00000 + the status word, the daemon's
// code from an error reply, or 0x8010002E after a transport failure. Members that fail return or
// throw (KRW::CKrwException) that code.
#ifndef KAVRO_SOCKET_INS_H
#define KAVRO_SOCKET_INS_H

#include <cstdint>

#include "ClientSocket.h"
#include "KavroProtocol.h"
#include "devcmd/DevConfig.h"
#include "devcmd/DevInitInfo.h"
#include "devcmd/DeviceCodes.h"
#include "devcmd/KeyPairInfo.h"
#include "devcmd/SignHash.h"
#include "krwbuffer.h"
#include "krwtrace.h"
#include "unix/krwunix.sync.h"

struct st_AdditionalData;

class CKavroSocketIns {
 public:
  // Bytes of the reply buffer of every object.
  static constexpr std::uint32_t kReplyCapacity = 0x4000;
  // Largest message on a key socket, in either direction (the daemon reads and writes one
  // message of at most this size per command).
  static constexpr std::uint32_t kMaxMessage = 2048;
  // Data bytes one READ BINARY brings back (the reply adds the status word) and one UPDATE BINARY
  // carries (behind its 7-byte header).
  static constexpr std::uint32_t kMaxReadChunk = kMaxMessage - 2;
  static constexpr std::uint32_t kMaxUpdateChunk = kMaxMessage - 7;
  // Largest key block of a PIN-cache record: the command is built in 128 bytes.
  static constexpr std::uint32_t kMaxPinCacheKeyBlock = 128 - 3 - 4 - 32;
  // Longest wait for one reply, in milliseconds (but for a parked event wait, which lasts until
  // the next event or Cancel): KAVRO_KEY_REPLY_TIMEOUT_MS. A reply that does not come in time is
  // a lost connection (0x8010002E), and the connection is not used again.
  static constexpr std::uint32_t kReplyTimeoutMs = KAVRO_KEY_REPLY_TIMEOUT_MS;
  // A connection the daemon turned away before its turn (its first command answered with the
  // daemon's word that it ended the connection, the key still there: one over the daemon's bound
  // of one user's connections, or one that sent nothing in time) is made again and its command
  // sent again, after a pause that doubles from the first (plus up to as much again, at random)
  // to the longest, until this much time has passed since the first answer; the last answer is
  // then the command's. A card-file write is not sent again (KavroProtocol.h).
  static constexpr std::uint32_t kTurnedAwayBoundMs = 10000;
  static constexpr std::uint32_t kTurnedAwayFirstPauseMs = 10;
  static constexpr std::uint32_t kTurnedAwayLongestPauseMs = 320;
  // A read whose connection the daemon ended in the middle of the call (the key still there: the
  // call's client fell silent while others waited, and stayed silent past the daemon's bound) is
  // made again over a new connection to the same key socket, with the card file it reads selected
  // again (and the thread's arrival binding checked): a command that only reads (KeySteps.h)
  // where the key kept nothing else for it, never one that changes the key or a step of a PIN
  // command after its tries read. At most this many times in one call, the last begun no later
  // than this long after the first; then the daemon's word is the command's answer.
  // Once a read was made again so, a card-file write of the same call that may rest on what the
  // call read over the connection ended is refused (0xE0110063), as the daemon refuses one of a
  // connection it set aside while others wrote the key's files, the new connection's own history
  // telling nothing of the old one's: a write of the object store (its directory A312, its areas
  // A313 and A314) when the store's write counts (KavroProtocol.h) moved since the call first read
  // the store, net of the call's own writes (the counts are asked before that first read, and
  // again as the read is made again); a write of any other card file when the call read one
  // before. What the call had not read refuses nothing: the PIN's tries made again in a private
  // object's creation, before the call's first read of the store, leave its store writes to go.
  static constexpr std::uint32_t kEndedReadTries = 2;
  static constexpr std::uint32_t kEndedReadBoundMs = 30000;

  CKavroSocketIns();
  // Around a connection another object owns (lent for a confirmation): never connects and never
  // closes it.
  explicit CKavroSocketIns(unsigned int fd);
  // Frees the buffer; does not close the connection.
  ~CKavroSocketIns();
  CKavroSocketIns(const CKavroSocketIns&) = delete;
  CKavroSocketIns& operator=(const CKavroSocketIns&) = delete;

  // --- Connection -------------------------------------------------------------------------
  // Chooses /tmp/.QVT_RNB.sock for slot 0, else /tmp/.QVT_RNB_<slot>.sock; clears the last error.
  void Init(unsigned int slot);
  // Connects to the chosen socket: 0, or throws 0x8010002E (also when the socket belongs to
  // neither root nor this process's user: nothing is sent to it).
  int ConnectSocket();
  // Wipes the reply buffer and closes the connection (a lent connection stays open).
  void CloseSocket();
  // Makes a pending receive without time-out (an event wait) give up within a second; callable
  // from another thread.
  void Cancel();
  // The longest wait for a reply on this connection (kReplyTimeoutMs unless changed).
  void SetReplyTimeout(std::uint32_t ms) noexcept { m_nReplyTimeoutMs = ms; }
  // How long a connection turned away before its turn is made again (kTurnedAwayBoundMs unless
  // changed).
  void SetTurnedAwayBound(std::uint32_t ms) noexcept { m_nTurnedAwayBoundMs = ms; }

  // --- Command execution ------------------------------------------------------------------
  // Sends cmd and reads one reply into reply (capacity *replyLength); *replyLength becomes the
  // reply's length without its status word. A reply longer than the capacity fails (-1, last
  // error 0x8010002E) with the bytes read wiped and the rest of it dropped.
  int Execute(const unsigned char* cmd, unsigned int length, unsigned char* reply,
              unsigned int* replyLength);
  // The same into the object's own buffer (16,384 bytes); the reply stays readable through
  // GetLength and GetData until the next command.
  int Execute(const unsigned char* cmd, unsigned int length);

  // Re-checks the user PIN over this connection after the key (or the daemon for it) refused a
  // command with 69 82, security status not satisfied; 0 when the command may go once more, else
  // why not (the lost key, 0x8010002E, or a connection the daemon ended, 0xE0110063, is then the
  // command's failure, not the refusal).
  using PinRecheck = unsigned int (*)(CKavroSocketIns& ins, void* context);
  // Installed by the token API's calls: another process's logout or wrong PIN between a process's
  // PIN check and its operation then costs one re-check over the operation's own connection, not
  // the operation. A command refused again, or one sent during the re-check, stays refused.
  void SetPinRecheck(PinRecheck recheck, void* context) noexcept {
    m_pinRecheck = recheck;
    m_pinRecheckContext = context;
  }

  int GetSocketID() const noexcept { return m_socket.GetClientID(); }
  unsigned int GetSlotID() const noexcept { return m_nSlotId; }
  unsigned int GetErrNo() const noexcept { return m_nErrNo; }
  // Bytes of the last reply without its status word (6 for the daemon's error reply).
  unsigned int GetLength() const noexcept { return m_nReplyLength; }
  const unsigned char* GetData() const noexcept { return m_pReply; }
  // Copies count bytes of the reply from offset; true when the reply holds them all. Bytes the
  // reply does not hold are written as zero.
  bool GetData(void* destination, unsigned int offset, unsigned int count) const;
  bool GetData(void* destination, unsigned int count) const {
    return GetData(destination, 0, count);
  }
  // Copies the whole reply when it fits *length bytes (in: the room at destination) and sets
  // *length to the reply's length; false, with nothing copied, when it does not fit.
  bool GetAllData(void* destination, unsigned int* length) const;

  // --- Daemon control messages (slot 0) ---------------------------------------------------
  // The ring's current write index: the offset from which a new client sees events.
  int Kavro_ContextInit(unsigned int* ringOffset);
  // Slot ids of the registered keys, in the daemon's order. *count becomes their number; at most
  // capacity of them are copied to slotIds when it is given.
  int Kavro_GetReaderList(unsigned int* slotIds, unsigned int* count, unsigned int capacity);
  // 0 when the slot is registered, else 0x8010002E.
  int Kavro_DeviceExists(unsigned int slot);
  // The arrival number of the key registered in the slot (0: none); 0, or throws.
  int Kavro_GetKeyArrival(unsigned int slot, std::uint64_t* arrival);
  // The arrival number of the key in the slot (0: none) and the writes of its object store per
  // file (KAVRO_MSG_STORE_WRITES); failures are thrown.
  int Kavro_GetStoreWrites(unsigned int slot, std::uint64_t* arrival,
                           std::uint64_t (&writes)[KAVRO_STORE_FILES]);
  // Appends an event to the daemon's ring; always 0.
  int Kavro_AppendEventInfo(unsigned int unused, const _KAVRO_EVENT_INFO* event);
  // Waits for (mode 0) or asks for (mode 1) the next event after *ringOffset. 0 with the record
  // and the next offset; 0xE011FFFF when a mode-1 request found none (offset unchanged).
  int Kavro_WaitForEvent(unsigned int mode, unsigned int filter, _KAVRO_EVENT_INFO* event,
                         unsigned int* ringOffset);
  int Kavro_ContextFinal();

  // --- PIN flags and PIN cache, kept by the daemon per key (key slots) --------------------
  // The arrival number of the key this connection reaches (11 11 09, answered by the daemon);
  // 0, or the failure's code.
  unsigned int Kavro_GetConnectedArrival(std::uint64_t* arrival);
  // The store's writes of that key and those of them this connection made (11 11 0B, answered by
  // the daemon; KavroProtocol.h): 0, or the failure's code, also when the object made another
  // daemon connection after a write (its writes are not all this connection's).
  unsigned int Kavro_GetOwnStoreWrites(std::uint64_t* arrival,
                                       std::uint64_t (&key)[KAVRO_STORE_FILES],
                                       std::uint64_t (&mine)[KAVRO_STORE_FILES]);
  // Whether a write of the key's store (an UPDATE BINARY, a drop of the daemon's card-file cache)
  // was sent since Init.
  bool WroteStore() const noexcept { return m_bStoreWritten; }
  // Whether a store write of this call was refused because what the call read may be older than
  // the key's files (the daemon's word 0xE0110063 to it, or this object's refusal after a read
  // made again), no write of the call that the store's directory names (anything but a block of
  // an area, which a chain is written into while free) having reached the key: the store
  // operation may then be begun again from its reads, over a new call.
  bool StoreWorkMayBeginAgain() const noexcept {
    return m_bStaleWriteRefused && !m_bNamedWriteSent;
  }
  // Whether such a write reached the key, and its word taken back for writes that name nothing a
  // new read would not find (the format of a blank directory, X_ReadTokenHeader).
  bool NamedWriteSent() const noexcept { return m_bNamedWriteSent; }
  void TakeBackNamedWrite(bool sentBefore) noexcept { m_bNamedWriteSent = sentBefore; }
  int SetPinFlags(unsigned int flags);
  // Drops the daemon's cached card files of the key.
  int CleanCacheInServer();
  // Tells the daemon that this process's user logs out of the key: the PIN it verified no
  // longer opens the key's private parts to its connections. The daemon's result code (0).
  unsigned int LogoutInServer();
  // Stores the PIN length, the 32-byte PIN cryptogram and its key block (at most 89 bytes).
  unsigned int Kavro_SavePinToServer(const unsigned char* cryptogram, unsigned int pinLength,
                                     const unsigned char* keyBlock, unsigned int keyLength);
  // Reads the record back: cache index, PIN length, cryptogram (32), key block (16). The outputs
  // are untouched on failure.
  unsigned int Kavro_GetPinFromServer(std::uint64_t* cacheIndex, unsigned char* cryptogram,
                                      unsigned int* pinLength, unsigned char* keyBlock,
                                      unsigned int* keyLength);
  // The same store (key block of 16 bytes) only while the record's index is still `read`: 0 with
  // *stored (true when stored) and *cacheIndex (the record's index after the command) set.
  unsigned int Kavro_SavePinToServerIf(std::uint64_t read, const unsigned char* cryptogram,
                                       unsigned int pinLength, const unsigned char* keyBlock,
                                       bool* stored, std::uint64_t* cacheIndex);
  unsigned int Kavro_GetRemotePinIndexFromServer(std::uint64_t* cacheIndex);
  // 16 bytes of a fresh local key.
  void GenLocalRandKey(unsigned char* key);

  // --- Card files and random bytes --------------------------------------------------------
  // SELECT 00 A4 00 p2 02 id (id 0 names A312, DDFF names DF20); the status word.
  int SelectICFile(unsigned char p2, unsigned int fileId);
  unsigned int Kavro_SelectPath(unsigned int fileId);
  // Reads length bytes from offset of fileId (0: the selected file). A file that cannot be
  // selected throws; a failed chunk returns its code with the earlier chunks in place.
  unsigned int Kavro_ReadBin(unsigned int fileId, unsigned int offset, unsigned int length,
                             unsigned char* out);
  // Writes like Kavro_ReadBin reads; every failure throws.
  unsigned int Kavro_UpdateBin(unsigned int fileId, unsigned int offset, unsigned int length,
                               const unsigned char* data);
  unsigned int Kavro_GetRandBytes(unsigned char* out, unsigned int length);

  // --- Device configuration record --------------------------------------------------------
  // Fills the record from the device information, the PIN information and files A310 and A311;
  // bytes it does not fill keep the caller's values. 0, or throws.
  unsigned int Kavro_LoadConfig(_S_DEV_CONFIG* config, unsigned int unused = 0);

  // --- Display font (token/device/confirm) -----------------------------------------------
  // FC E1 04 mode 00; on 9000 the mode goes to the low four bits of the record's font-mode byte
  // (when a record is given). The status word (Execute's result).
  int SetCurrentFontMode(_S_DEV_CONFIG* config, unsigned char mode);
  // F0 F8 00 00 0A DF 20 00 00 00 08 00 00 00 00: the key's font capability into the high four
  // bits of the record's font-mode byte (byte 3 of the reply 0: capability 0; else, with bit
  // 0x08 and more than 8 bytes, byte 8: 0 gives 2, 1 gives 3, any other keeps the capability),
  // the whole byte to *mode when given. 0; GetErrNo when the key does not answer 9000;
  // 0xE0110003 for a reply it cannot read (shorter than 4 bytes, byte 3 without 0x08, 8 bytes
  // or fewer), the record unchanged; 0xE0110001 without a record.
  unsigned int GetCurrentFontMode(_S_DEV_CONFIG* config, unsigned char* mode);
  // The font file FontLib.map as the library loaded it: its length (0 when it is not loaded)
  // and its bytes.
  static unsigned int GetFontLibLength();
  static const unsigned char* GetFontLibData();

  // --- Key pairs (ids 1 .. the slot count; 0x1B and 0x1C are the key's own keys) -----------
  // E0 B4 p1 id 02 p2 00: p1 1 the first public part (an RSA modulus or an SM2 point), 2 the
  // second (the RSA exponent). The status word; on 9000 the part is copied to out (room for
  // KAVRO_KEYPAIR_MAX_PART bytes; GetLength gives its length). A longer part: 0xE0110055,
  // nothing copied.
  int ExportKeyInfo(unsigned char p1, unsigned char keyId, unsigned char p2, unsigned char* out);
  // Both public parts of a key (p2 20); the first failing status word.
  int ExportPubKeyInfo(unsigned char keyId, unsigned char* modulus, unsigned int* modulusLength,
                       unsigned char* exponent, unsigned int* exponentLength);
  // Key keyB certifies key keyA's public key with the additional data (at most 253 bytes). The
  // status word; on 9000 the answer and its length in out (*outLength: the room on entry; an
  // answer that does not fit gives 0xE0110055, nothing copied).
  int ExportEncryptedKeyInfo(unsigned char keyA, unsigned char keyB, const unsigned char* data,
                             unsigned int length, unsigned char* out, unsigned int* outLength,
                             bool sm2);
  // One RSA pair of 1024 or 2048 bits (2048: with the key's self-test, up to five rounds).
  // data and length are not used. *made (when given) tells, however the call ends, whether the
  // key made a pair in the slot (a generation it answered with 9000).
  unsigned int Kavro_GeneratePairKey(unsigned int keyId, unsigned int bits,
                                     const unsigned char* data, unsigned int length,
                                     bool* made = nullptr);
  // A related set of one to three pairs; each item's public key and the key's reply are filled.
  // *made (when given) receives, however the call ends, how many items' pairs the key made
  // (they are made in item order).
  unsigned int Kavro_GeneratePairKeyEx(unsigned int count, _S_DEV_KEYPAIRINFO* items,
                                       unsigned int* made = nullptr);
  // The count and the first item's size and hash flags: 0 or 0xE0110001.
  static unsigned int X_ValidParam(unsigned int count, const _S_DEV_KEYPAIRINFO* items);
  // Generates item `position` (1-based) of a set of `count`: 0 or the connection's error code.
  unsigned int X_GenPairKeyEx(unsigned int count, unsigned int position, _S_DEV_KEYPAIRINFO* item);
  // Imports an RSA key from an "ME 3" blob (flag 0x20000: n and e) or an "ME 9" blob (flag
  // 0x10000: its CRT values as well; the private exponent is never sent). 0; throws 0xE0110002
  // (wrong magic, lengths beyond a slot), 0xE0110001 (refused by the key, too long to send).
  unsigned int Kavro_ImportPairKey(unsigned int keyId, unsigned int flags,
                                   const unsigned char* blob, unsigned int length);
  // The public key as an "ME 3" blob (flag 0x20000) or certified as "ME*3" (0x20000 | 0x40000;
  // the head and additional data are read from out). *length: the room on entry, the length
  // written on return; null out asks for the size (2304 with flag 0x10000, else 768).
  unsigned int Kavro_ExportPairKey(unsigned int keyId, unsigned int flags, unsigned char* out,
                                   unsigned int* length);
  // A customer's protected key pair: flag 0x40000 E4 46 (at most 255 bytes; the key's reply to
  // out, *outLength the room), else E4 48. 0 or the connection's error code.
  unsigned int Kavro_ImportPairKeyForPXRT(unsigned int keyId, unsigned int flags,
                                          const unsigned char* data, unsigned int length,
                                          unsigned char* out, unsigned int* outLength);
  // One import TLV: tag, 2-byte big-endian length, the value left-padded with zero bytes to a
  // multiple of 4. Returns the bytes written (padded length + 3).
  static unsigned int X_MakeRSATLV(unsigned char tag, unsigned int length,
                                   const unsigned char* value, unsigned char* out);
  // Deletion of key pairs; the key waits for its button (a confirmation of operation 10 through
  // the PIN pad), whose result ends the deletion when it is not 0 (-100 cancelled, 0xE011000F
  // the key's time-out, 0x8010002E, a key status code). Without a record: 0xE0110001, nothing
  // sent. A command that gets no status word returns the connection's error code.
  // "8436" keys: the list form with every id; other keys: the one-key form with the first.
  // 0 for a deletion done (9000), any other result as it is.
  unsigned int DeletePriKey(_S_DEV_CONFIG* config, unsigned int count, unsigned char* keyIds);
  // E0 44 P1 P2 00: ids 1-8 in P1 (id 1 is 80), 9-15 in P2 (id 9 is 80). Each id of the
  // caller's list is reduced to its low four bits in place. The status word, or the
  // confirmation's result after 9001.
  unsigned int X_DeleteCOSPriKey(_S_DEV_CONFIG* config, unsigned int count, unsigned char* keyIds);
  // E0 22 81 BA 03 id 00 00, the confirmation, then E0 2A E0 4B 00: the last status word, or the
  // first result that is neither 9001 nor a confirmation's 0.
  unsigned int X_DeleteCOSPriKey(_S_DEV_CONFIG* config, unsigned char keyId);
  // E0 44 00 id 00 and its confirmation: 0 for 9000 or 900A, else the result.
  unsigned int DeleteCOSPriKey(_S_DEV_CONFIG* config, unsigned char keyId);

  // --- PINs, administrator keys, initialisation, unlock key -------------------------------
  // PIN type 1 is the administrator (SO), any other the user (compared as 16 bits). PINs and
  // keys used as triple-DES keys are padded to 16 bytes (user PINs with FF, administrator PINs
  // and keys with 5A); longer ones, and PIN blocks that do not fit key 27's modulus less 11,
  // give 0xE0110001 before anything is sent. Status words come back as numbers (0x9000, 0x9001
  // the key waits for its button); other failures as 32-bit codes. A user PIN that the key
  // rejects shows in its tries counter, read before and after the confirmation on the key:
  // 0xE0E063C0 + the tries left, or 0xE0E06983 when none is left.
  //
  // Clears the daemon's PIN flags and verifies: the administrator PIN (challenge and response;
  // a failure is thrown), the user PIN on the key's keypad when the record says the key takes it
  // there (the PIN given is not used; failures thrown), else the user PIN under key 27 with the
  // key's button. 0 (a user PIN sets the PIN flags 0x20000) or the code.
  unsigned int Kavro_VerifyPin(_S_DEV_CONFIG* config, unsigned int pinType,
                               const unsigned char* pin, unsigned int length);
  // Has the PIN pad daemon take and verify the user PIN of this object's slot (no key
  // connection used): its result. keyArrival (0: none) names the key the PIN is for: the daemon
  // refuses a PIN for another key in the slot as the lost connection.
  unsigned int Kavro_VerifyPinEx(int triesLeft, std::uint64_t keyArrival = 0);
  // Changes (Set: replaces) a PIN. The administrator key: ChangeSoPin, a failure thrown. The user
  // PIN: under key 27 with the key's button; Change returns 0 or a code (a refused command as
  // 0xE0E00000 + its status word), Set 0 or the result unchanged (a refused command as its bare
  // status word).
  unsigned int Kavro_ChangePin(_S_DEV_CONFIG* config, unsigned int pinType,
                               const unsigned char* oldPin, unsigned int oldLength,
                               const unsigned char* newPin, unsigned int newLength);
  unsigned int Kavro_SetPin(_S_DEV_CONFIG* config, unsigned int pinType,
                            const unsigned char* oldPin, unsigned int oldLength,
                            const unsigned char* newPin, unsigned int newLength);
  // Unblocks the user PIN with a new one, proven by the administrator key: 0, or throws.
  unsigned int Kavro_ReloadPin(unsigned int unused, const unsigned char* adminKey,
                               unsigned int adminLength, const unsigned char* newPin,
                               unsigned int newLength);
  // Initialises the key with a new user PIN (_S_DEV_INITINFO): the administrator verified first
  // where the record asks for it, a new PIN given enciphered (deciphered in place in the
  // caller's record) or scrambled undone, then the key's RSA-wrapped initialisation or a plain
  // one with a temporary PIN changed at once to the new one: the change's confirmation is asked
  // again while it is cancelled or times out on the key (three asks in all). 0, a status
  // word, KAVRO_E_INITIALISED_NO_PIN once a confirmed plain initialisation's change failed, or
  // throws.
  unsigned int Kavro_InitDevice(_S_DEV_CONFIG* config, _S_DEV_INITINFO* info);

  // External authentication of administrator key `keyNumber` (0: the SO PIN): the status word.
  unsigned int VerifyKey(unsigned char keyNumber, const unsigned char* key, unsigned int length);
  unsigned int VerifySoPin(const unsigned char* key, unsigned int length);
  // The user PIN by challenge and response (84 20 00 00 04): the status word.
  unsigned int VerifyUserPin(_S_DEV_CONFIG* config, const unsigned char* pin, unsigned int length);
  // The user PIN under key 27 (84 20), confirmed on the key: 0x9000 or the failure.
  unsigned int VerifyUserPinRSA(_S_DEV_CONFIG* config, const unsigned char* pin,
                                unsigned int length);
  // The user PIN's change by challenge and response (84 24 00 00 14): the status word.
  unsigned int ChangeUserPin(const unsigned char* oldPin, unsigned int oldLength,
                             const unsigned char* newPin, unsigned int newLength);
  // Change and set under key 27 (84 24), confirmed on the key as operation 5 or 12.
  unsigned int ChangeUserPinRSA(_S_DEV_CONFIG* config, const unsigned char* oldPin,
                                unsigned int oldLength, const unsigned char* newPin,
                                unsigned int newLength);
  unsigned int SetUserPinRSA(_S_DEV_CONFIG* config, const unsigned char* oldPin,
                             unsigned int oldLength, const unsigned char* newPin,
                             unsigned int newLength);
  // The administrator key's change under a retail MAC (84 D4 01 01): the status word.
  unsigned int ChangeSoPin(const unsigned char* oldKey, unsigned int oldLength,
                           const unsigned char* newKey, unsigned int newLength);
  // The user PIN's unblock (80 5E) with the provisioned mask: the status word, or 0xE0110003
  // without the mask.
  unsigned int ReloadUserPin(const unsigned char* adminKey, unsigned int adminLength,
                             const unsigned char* newPin, unsigned int newLength);
  // PKCS#1 v1.5 type-2 encryption of data (and a fresh 8-byte challenge when appendChallenge)
  // under the public key of keyId; *outLength: the room on entry (the modulus' length at least),
  // the cryptogram's length on return. 0x9000, a status word, or 0xE011FFFF.
  unsigned int RSA_PubkeyEnc(unsigned char keyId, const unsigned char* data, unsigned int length,
                             bool appendChallenge, unsigned char* out, unsigned int* outLength);
  // The keypad operations: the PIN is typed on the key itself. Verify and change: 0x9000 or the
  // failure; initialise: 0 or the failure. The last argument is passed on unread.
  unsigned int VerifyUserPin_Hip(_S_DEV_CONFIG* config, void* unused);
  unsigned int ChangeUserPin_Hip(_S_DEV_CONFIG* config, void* unused);
  unsigned int InitDevPin_Hip(_S_DEV_CONFIG* config, void* unused);
  // The key's RSA-wrapped initialisation (E0 F0) with the new PIN (unscrambled first when mode
  // is 0xE0000000): 0 or a status word; a failed confirmation is thrown. A key without a button
  // that answers 9000 has taken the PIN (0, after the "8436" check).
  unsigned int InitDevRSA(_S_DEV_CONFIG* config, const unsigned char* scrambleKey,
                          const unsigned char* newPin, unsigned int length, unsigned int mode);
  // The plain initialisation with a temporary PIN: the confirmation's result (0 also for a key
  // without a button that took the PIN at once, 9000), or the code.
  unsigned int InitDevPlain(_S_DEV_CONFIG* config, const unsigned char* tempPin,
                            unsigned int length);
  // The unlock key written, and the unlock with it (mode: record byte 147): the status word, or
  // 0xE0110003 without the provisioned value the operation needs.
  unsigned int WriteUnlockKey(const unsigned char* unlockPin, unsigned int length,
                              unsigned char mode);
  unsigned int UnlockKey(const unsigned char* unlockPin, unsigned int length, unsigned char mode);

  // --- Device parameters (param/, devcmd/DeviceParam.h) ------------------------------------
  // Reads or writes the parameter `id` of the key whose record is loaded: 0, a code returned,
  // or a code thrown, as each id does. Null data or an unknown id throws 0xE0110001 before
  // anything is sent.
  unsigned int Kavro_DeviceParam(_S_DEV_CONFIG* config, unsigned int id, void* data);

  // CRC-16/ARC of the data (0 for none), written high byte first to out (2 bytes) when given.
  static unsigned short CalcCRC16(const unsigned char* data, int length, unsigned char* out);
  static void XOR(unsigned char* target, const unsigned char* source, unsigned int length);
  // out (16 bytes) = the first min(length, 16) bytes of pin, then fill bytes.
  static void FullPinBuff(unsigned char* out, const unsigned char* pin, unsigned int length,
                          unsigned char fill);
  // --- Bank signing (token/device/sign) ---------------------------------------------------
  // Signs the request's digest (or finishes its hash, "8436" block-hash mode) on the key after
  // the user saw the text on the key's display and pressed its button. A null signature buffer
  // asks for the size (256). 0 with the signature and its length in the request; 0xE0120003 (a
  // text outside 25 to 1024 bytes), 0xE0120001 (data code or language id outside 1 to 4),
  // 0xE0110003 (a model other than "8417" and "8436"; SM3 or no digest on "8417"), 0xE0110001
  // (a digest of another length than the hash's, a missing digest or state), all before any
  // command; the key's code when it does not wait for its button; -100, 0xE011000F, 0x8010002E
  // from the confirmation; 0xE011FFFF when the signature of an "8417" key fails the check five
  // times; 0xE0110055 when the signature does not fit. A refused public-key export throws.
  unsigned int Kavro_RsaSign_rnb(_S_DEV_CONFIG* config, _S_DEV_SIGN_HASH* request);
  // Fetches the confirmed signature (up to five times) until its recovered block is the
  // request's: double prefix, digest, 04 and the length, the text's digest. 0 with the
  // signature in the request; the key's code; 0xE011FFFF (after SELECT A312).
  unsigned int Kavro_VerifyDoubleSign(_S_DEV_SIGN_HASH* request, const unsigned char* modulus,
                                      unsigned int modulusLength);
  // The signing command into command (room for 2,048 bytes), its length returned: block-hash
  // mode (E0 22 41 E6 00 HH LL ...) and digest mode (E0 22 41 E6 Lc ..., Lc 00 HH LL from 256).
  static unsigned int X_GetSignData(const _S_DEV_CONFIG* config, const _S_DEV_SIGN_HASH* request,
                                    unsigned char* command);
  static unsigned int X_GetDoubleSignData(const _S_DEV_CONFIG* config,
                                          const _S_DEV_SIGN_HASH* request,
                                          unsigned char* command);

  // --- Signing, verification and ciphers with the key's key pairs (token/device/sign) --------
  // Common to all: a null output sets *outLength (the hash length for the verifications) to 256
  // and returns 0 without a command; otherwise *outLength is the room on entry and a reply that
  // does not fit gives 0xE0110055 with nothing copied. Encryption, decryption, verification and
  // the block cipher throw (KRW::CKrwException) the connection's error code of a command that
  // does not end in 9000, and 0xE0110001 for a length the command cannot carry; the signing
  // members return them. Hash flags: devcmd/SignHash.h.
  //
  // RSA public-key operation (PKCS#1 type 2): at most 245 bytes.
  unsigned int Kavro_RsaEncrypt(unsigned char keyId, const unsigned char* data, unsigned int length,
                                unsigned char* out, unsigned int* outLength);
  // RSA private-key operation: at most 256 bytes (above 128 in the extended form).
  unsigned int Kavro_RsaDecrypt(unsigned char keyId, const unsigned char* data, unsigned int length,
                                unsigned char* out, unsigned int* outLength);
  // RSA signature of a digest (the key adds the DigestInfo) or, with KAVRO_HASH_PREHASHED, of
  // the complete block; at most 252 bytes. "8436" keys: fetched once, unchecked; "8417" keys:
  // checked on the host with the exported public key (X_VerifyStdSign); other models 0xE0110003
  // before any command. A signature fetched writes the usage-log entry "Sign".
  unsigned int Kavro_RsaSign(_S_DEV_CONFIG* config, unsigned char keyId, unsigned int hashFlags,
                             const unsigned char* data, unsigned int length, unsigned char* out,
                             unsigned int* outLength);
  // Fetches the signature prepared on the key and checks it against the modulus: the block it
  // carries must be the data (KAVRO_HASH_PREHASHED) or the DigestInfo prefix and the data. Up
  // to five fetches; then SELECT A312 and 0xE011FFFF. The daemon's PIN flags are cleared after
  // each fetch.
  unsigned int X_VerifyStdSign(unsigned int hashFlags, const unsigned char* modulus,
                               unsigned int modulusLength, const unsigned char* data,
                               unsigned int length, unsigned char* out, unsigned int* outLength);
  // ECC (SM2) signature: the key hashes the data (with Z), or with KAVRO_HASH_PREHASHED takes it
  // as the digest; r || s. At most 252 bytes.
  unsigned int Kavro_ECCSign(_S_DEV_CONFIG* config, unsigned char keyId, unsigned int hashFlags,
                             const unsigned char* data, unsigned int length, unsigned char* out,
                             unsigned int* outLength);
  // Not supported: always 0xE0110003, nothing sent.
  unsigned int Kavro_EccSign(_S_DEV_CONFIG* config, unsigned char keyId, unsigned int hashFlags,
                             const unsigned char* data, unsigned int length, unsigned char* out,
                             unsigned int* outLength);
  // Verification on the key. Without a bit of 0xFF0000 in the hash flags the key compares the
  // signature with the hash (at most 255 bytes): 0, or throws; with one the key recovers the
  // signed block, whose content goes to hash (*hashLength its room, then its length). A
  // signature of 1 to 256 bytes.
  unsigned int Kavro_RsaVerify(unsigned char keyId, unsigned int hashFlags,
                               const unsigned char* signature, unsigned int signatureLength,
                               unsigned char* hash, unsigned int* hashLength);
  unsigned int Kavro_EccVerify(unsigned char keyId, unsigned int hashFlags,
                               const unsigned char* signature, unsigned int signatureLength,
                               unsigned char* hash, unsigned int* hashLength);
  // SM2 encryption with the key pair's public key (exported first) and decryption; ciphertexts
  // 04 || x1 || y1 || C2 || C3.
  unsigned int Kavro_EccEncrypt(unsigned char keyId, const unsigned char* data, unsigned int length,
                                unsigned char* out, unsigned int* outLength);
  unsigned int Kavro_EccDecrypt(unsigned char keyId, const unsigned char* data, unsigned int length,
                                unsigned char* out, unsigned int* outLength);
  // The key's block cipher: operation 1 encrypts, 2 decrypts; a 16-byte key block, 32 with flag
  // 0x20000; flag bit 0 chains the blocks (CBC).
  unsigned int Kavro_DevAlgCalc(unsigned int operation, unsigned int flags,
                                const unsigned char* keyBlock, const unsigned char* data,
                                unsigned int length, unsigned char* out, unsigned int* outLength);

 private:
  // GetErrNo as the code of a failed operation: never 0 nor the code of a success.
  unsigned int FailureCode() const noexcept;
  [[noreturn]] void ThrowFailure() const;
  // The code of a failed PIN operation's result: a status word, or Execute's -1 (no status
  // came back), as the connection's error code; any other code as it is.
  unsigned int FailureOf(unsigned int result) const noexcept;
  // One command: its status word, or the connection's error code when no status came back.
  unsigned int RunCommand(const unsigned char* cmd, unsigned int length);
  // GET CHALLENGE of `length` bytes into out: 0x9000, the status word or a code.
  unsigned int GetChallenge(unsigned char* out, unsigned int length);
  // 10 F6 00 10 04: *tries = byte 2 of the user PIN information; the status word, or
  // 0xE011FFFF when the reply has no byte 2. A user PIN command reads it before it sends
  // anything: without the counter before, a wrong PIN could not be told from a right one.
  unsigned int ReadUserTries(unsigned char* tries);
  // After a confirmed user PIN command: the tries counter read again against `before`.
  unsigned int TriesVerdict(unsigned char before);
  // header || Lc || RSA27(data || challenge): the command's status word, or the code. When
  // wrapFailed is given it tells whether the result is the wrapping's (key 27's export, the
  // challenge, the encryption) rather than the command's.
  unsigned int SendWrappedPin(const unsigned char* header, const unsigned char* data,
                              unsigned int length, bool* wrapFailed = nullptr);
  // 84 24 under key 27 with old || 00 || new, confirmed as `operation`.
  unsigned int ChangeOrSetUserPin(_S_DEV_CONFIG* config, const unsigned char* oldPin,
                                  unsigned int oldLength, const unsigned char* newPin,
                                  unsigned int newLength, unsigned int operation);
  // The answer to an initialisation command (E0 F0): a key with a button answers 9001 and waits
  // for it (the confirmation's result, 0 when confirmed); a key without one initialises itself
  // at once and answers 9000 (0: the key holds the PIN sent, nothing else follows for it). Any
  // other answer comes back as it is.
  unsigned int InitialisationVerdict(unsigned int sw, _S_DEV_CONFIG* config);
  // A keypad operation's failure as a code: a bare status word as 0xE0E00000 + the word.
  unsigned int KeyStatus(unsigned int result) const;
  // One parameter command that must answer 9000 (else the connection's error code is thrown).
  unsigned int ParamCommand(const unsigned char* cmd, unsigned int length);
  // ParamCommand, then reply bytes from .. from + n to out (a shorter reply throws 0xE011FFFF): 0.
  unsigned int ParamRead(const unsigned char* cmd, unsigned int length, unsigned char* out,
                         unsigned int from, unsigned int n);
  // An item list of `count` replies (E4 B4 n p2 00, or the key slots' public parts for p2 < 0):
  // the u32 total, then u32 length and bytes per reply that succeeded and fits.
  unsigned int ParamItemList(unsigned char* out, unsigned int count, int p2);
  // Key 28's two public components (SM2: X and Y; RSA: modulus and exponent, 256 bytes room
  // each): 0, or the connection's error code.
  unsigned int ParamKey28(unsigned char* first, unsigned int* firstLength, unsigned char* second,
                          unsigned int* secondLength);
  // The first `length` bytes of the birth data file A316: 0 or the code.
  unsigned int ParamBirthData(unsigned char* out, unsigned int length);
  // Ids 403 (value) and 404 (its length).
  unsigned int ParamPublicKeySign(_S_DEV_CONFIG* config, bool value, st_AdditionalData* record);
  // EB 1E p1 E8 00 and the keypad PIN-entry step: 0 or the failure. Only 9001 (the key waits
  // for the PIN typed on its keypad) goes on; 9000 is 0xE011FFFF, nothing having been typed, and
  // any other word is returned as it is.
  unsigned int KeypadEntry(_S_DEV_CONFIG* config, unsigned char p1, unsigned int requestType,
                           void* unused);
  // KeypadEntry's two halves: the entry command (0 when the key waits for its keypad, else the
  // failure as above), and the keypad PIN-entry step on its reply.
  unsigned int BeginKeypadEntry(unsigned char p1);
  unsigned int AwaitKeypadEntry(_S_DEV_CONFIG* config, unsigned int requestType, void* unused);
  // The signing environment E0 22 41 B6 (at most 252 bytes of data) and the fetch E0 2A 9E 9A:
  // 0, or the connection's error code.
  unsigned int SendSigningEnvironment(unsigned char keyId, unsigned char algorithm,
                                      const unsigned char* data, unsigned int length);
  unsigned int FetchSignature();
  // The reply into out (room *outLength on entry, its length on return); throws 0xE0110055 when
  // it does not fit.
  void CopyReply(unsigned char* out, unsigned int* outLength);
  // The encryption (p1 81) or decryption (p1 41) environment E0 22 p1 B8 03 id 00 last, then
  // cmd; its reply copied as CopyReply does. Throws the connection's error code of a refusal.
  void Operate(unsigned char p1, unsigned char keyId, unsigned char last, const unsigned char* cmd,
               unsigned int length, unsigned char* out, unsigned int* outLength);
  // Kavro_RsaVerify and Kavro_EccVerify: one set of commands for both kinds of key.
  unsigned int VerifyOnKey(unsigned char keyId, unsigned int hashFlags, const unsigned char* signature,
                           unsigned int signatureLength, unsigned char* hash, unsigned int* hashLength);
  // Fails (0x8010002E) unless the connection's peer is root or this process's user.
  bool PeerIsDaemon();
  // ConnectSocket's work: false, with the last error 0x8010002E and no connection, on failure.
  bool Connect();
  // Whether cmd may be made again over a new connection should the daemon end this one before it
  // is answered (kEndedReadTries): a command that only reads, on a key connection of this
  // object's own to a known socket file that set neither the display's font mode nor its
  // settings, where the key keeps nothing for it but the selected file (within a PIN command's
  // steps, a read that is none of them, or their tries read, which begins them anew), the card
  // file it reads known.
  bool MayReadAgain(const unsigned char* cmd, unsigned int length) const;
  // After a read answered with the daemon's word that it ended the connection (result): the read
  // made again over new connections to the same socket file, `selected` selected first; the last
  // answer is the read's. A new connection to another socket file (the key gone, another in its
  // slot) is the lost connection.
  int ReadAgain(const unsigned char* cmd, unsigned int length, unsigned char* reply,
                unsigned int* replyLength, unsigned int capacity, std::uint32_t selected,
                int result);
  // Follows what the key keeps for the next command after cmd's answer (KeySteps.h).
  void FollowKeySteps(const unsigned char* cmd, unsigned int length, int result);
  // What the call's card-file commands tell of its reads and writes: before the call's first read
  // of the store, the store's write counts (m_storeBase); cmd's answer (result, the file selected
  // when it was sent) then counted as the daemon counts the call's own store writes, and noted
  // when it is a read or a write the store's directory names.
  void NoteBeforeCardFileCommand(const unsigned char* cmd, unsigned int length);
  void NoteCardFileCommand(const unsigned char* cmd, unsigned int length, std::uint32_t selected,
                           int result);
  // The store's write counts of the key this connection reaches (11 11 0B, answered by the
  // daemon): true with them, false when they could not be had.
  bool StoreCountsNow(std::uint64_t* arrival, std::uint64_t (&key)[KAVRO_STORE_FILES]);
  // Over a new connection that makes a read again: whether what the call read over the ones
  // before may be older than the key's files now (kEndedReadTries).
  void JudgeEarlierReads();
  // Whether a card-file write of the file selected rests on a read that may be stale.
  bool WriteMayRestOnStaleRead() const noexcept;
  // Whether cmd is a step of a PIN command cut by a read made again meanwhile (refused here, as
  // the daemon refuses one after a silence); clears the mark.
  bool PinStepCut(const unsigned char* cmd, unsigned int length);
  // After the first command of a connection answered with the daemon's word that it ended the
  // connection (result): the command sent again over new connections (kTurnedAwayBoundMs).
  int AskAgainTurnedAway(const unsigned char* cmd, unsigned int length, unsigned char* reply,
                         unsigned int* replyLength, unsigned int capacity,
                         const KRW::CTrace& trace, bool quiet, int result);
  // Execute's work under its function tracer (quiet: nothing traced).
  int Exchange(const unsigned char* cmd, unsigned int length, unsigned char* reply,
               unsigned int* replyLength, const KRW::CTrace& trace, bool quiet);
  // After a refusal 69 82: the re-check, and whether the command may go again over the file the
  // connection had selected.
  bool RecheckedPin();
  // After a failed send on a key or control connection: whether the daemon ended the connection
  // with an error reply, which its client has not read yet (the key is still there,
  // KavroProtocol.h); its code is then the last error. The bytes stay for another holder of the
  // descriptor.
  bool EndedByDaemon();
  // Records that the daemon ended the connection (last error 0xE0110063); -1.
  int EndedByDaemonSaid();
  // Records a failed send or receive (last error 0x8010002E); -1, whatever result the socket gave.
  int TransportFailure(const char* format, int result, bool quiet);
  // After a key reply that filled the whole reply area: reads and drops whatever of it is left,
  // so that it is not taken for the next command's reply. True when something was left.
  bool DropReplyRest();
  // After the first read of a control reply: reads the rest of the frame its length announces.
  int CompleteControlReply(unsigned char* reply, unsigned int capacity, unsigned int* length);

  ClientSocket m_socket;
  unsigned char* m_pReply;
  unsigned int m_nReplyLength;
  unsigned int m_nSlotId;
  unsigned int m_nErrNo;
  char m_szPath[1024];
  KRW::CBufferT<unsigned char> m_buffer;
  KRW::CCriticalSection m_cs;  // never entered
  bool m_bLent;                // built around a lent connection
  // The card file the connection's last SELECT chose, for the trace (0xFFFFFFFF: not known).
  std::uint32_t m_nSelectedFile;
  std::uint32_t m_nReplyTimeoutMs = kReplyTimeoutMs;
  std::uint32_t m_nTurnedAwayBoundMs = kTurnedAwayBoundMs;
  PinRecheck m_pinRecheck = nullptr;
  void* m_pinRecheckContext = nullptr;
  bool m_bRechecking = false;
  // Connected, no command sent yet.
  bool m_bFresh = false;
  // The daemon's last answer on this connection was its word that it ended the connection (or
  // came right after the last reply): a send or a read that then fails finds the connection the
  // daemon closed, not a lost key.
  bool m_bToldEnded = false;
  // What the key keeps for the connection's next command, by the last command it took
  // (KeySteps.h): nothing but the selected file; the steps of a PIN command (after its tries
  // read, before a wait). And a read made again over a new connection within those steps: their
  // next is refused here, its tries read being another connection's.
  bool m_bKeyAtRest = true;
  bool m_bPinSteps = false;
  bool m_bPinStepsCut = false;
  // The connection set the display's font mode or settings (KeySteps.h).
  bool m_bSessionSet = false;
  // The key socket file of the connection (device, inode, change time), when it was the same
  // just before and just after the connect.
  struct SocketFile {
    std::uint64_t device = 0, inode = 0, changed = 0;
    bool known = false;
    bool Same(const SocketFile& o) const noexcept {
      return known && o.known && device == o.device && inode == o.inode && changed == o.changed;
    }
  };
  SocketFile m_socketFile;
  // Reads made again in this object's call, when the first was (ms on the monotonic clock), and
  // one under way.
  std::uint32_t m_nReadsAgain = 0;
  std::int64_t m_firstReadAgainMs = 0;
  bool m_bReadingAgain = false;
  // What the call read of the card files, and what of it may be stale (kEndedReadTries): the
  // store's write counts before its first read of the store (taken: they were had), the store
  // writes the call made since, each counted as the daemon counts it or not at all (a write
  // answered 90 00, of the store's file the connection selected; 11 11 04 for all three), so that
  // the key's counts equal the first plus the second only while no one else wrote; a store read
  // without them; a read of another card file.
  struct StoreBase {
    bool taken = false;
    std::uint64_t arrival = 0;
    std::uint64_t key[KAVRO_STORE_FILES] = {};
    std::uint64_t own[KAVRO_STORE_FILES] = {};
  };
  StoreBase m_storeBase;
  bool m_bTakingStoreBase = false;
  bool m_bStoreReadUnbased = false;
  bool m_bOtherFileRead = false;
  // Found by a read made again: the call's store writes, or its writes of other card files, may
  // rest on reads older than the key's files, and are refused.
  bool m_bStoreReadStale = false;
  bool m_bOtherFileReadStale = false;
  // A card-file write of the call refused as one from a stale read (never sent to the key); a
  // write the store's directory names (of any file but an area A313/A314), or a drop of the
  // daemon's card-file cache, that may have reached the key.
  bool m_bStaleWriteRefused = false;
  bool m_bNamedWriteSent = false;
  // A write of the store sent since Init; and a daemon connection made after one.
  bool m_bStoreWritten = false;
  bool m_bStoreWrittenBefore = false;
};

#endif
