// The device session: the daemon's one line to one key. It finds the key by its device name,
// creates and connects the USB transport the key's first interface calls for, sets up the secure
// channel and from then on wraps every command in the channel's envelope and unwraps every
// reply. On top of that it offers the few key commands the daemon issues itself (SELECT, READ
// and UPDATE BINARY in chunks that fit the key's buffer, the buffer size, the model code, the
// shell number) and keeps the key's PIN cache record.
//
// Last error: every exchange sets it. 0xE0E00000 + SW when the key answered with status word SW
// (plain: the reply's last two bytes; encrypted: the inner status word); 0x8010002E when the
// transport failed (the key is gone, or no longer answers over USB), in the channel too;
// 0xE0E00000 + (-1) for a plain reply shorter than two bytes; 0xE011FFFF when anything else of
// the secure channel fails.
//
// A session is used by one thread; nothing in it is guarded.
#ifndef ZIZE_KAVRO_DEVICE_COMM_H
#define ZIZE_KAVRO_DEVICE_COMM_H

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>

#include "devcmd/DevConfig.h"
#include "krwstring.h"
#include "session/PinCacheInfo.h"
#include "session/SecureChannel.h"
#include "usb/KavroDeviceBase.h"

namespace ZizeSession {
enum : std::uint32_t {
  kNoDevice = 0x8010002Eu,      // no key of the maker's vendor id with that name
  kGeneralError = 0xE011FFFFu,  // no transport; any failure of the secure channel
  kStatusBase = 0xE0E00000u,    // + the key's status word
};
constexpr unsigned int kReplyBufferSize = 2048;
// Every exchange of a key's admission (its model code read) and of its registration ends within
// this long: a key that stops answering there is given up, never waited for without end.
constexpr unsigned int kOpeningLimitMs = 10000;
// Chunk sizes a failed READ BINARY or UPDATE BINARY chunk falls back to.
constexpr unsigned int kReadFallbackChunk = 238;
constexpr unsigned int kUpdateFallbackChunk = 235;
constexpr std::uint16_t kStatusOk = 0x9000;
constexpr std::uint16_t kStatusSecurity = 0x6982;
// Card files the daemon reads.
constexpr unsigned int KAVRO_INSIDE_FILE_DF = 0xDF20;
constexpr unsigned int KAVRO_INSIDE_FILE_FORMATINFO = 0xA310;
constexpr unsigned int KAVRO_INSIDE_FILE_TOKENINFO = 0xA311;
}  // namespace ZizeSession

class CKavroDeviceComm {
 public:
  CKavroDeviceComm();
  ~CKavroDeviceComm();
  CKavroDeviceComm(const CKavroDeviceComm&) = delete;
  CKavroDeviceComm& operator=(const CKavroDeviceComm&) = delete;

  // ---- opening and closing --------------------------------------------------------------
  // Finds the key by name in a libusb context of the session's own and connects its transport,
  // which then owns the context. Returns 0, 0x8010002E (no such key, or its configuration cannot
  // be read), 0xE011FFFF (no transport for its interface class, or an empty name), a negative
  // libusb code of libusb_init, or the transport's Connect code.
  std::uint32_t CreateDevice(const KRW::CString& name);
  // The same for a device the caller holds, without a context of its own: 0x8010002E when it is
  // not of the maker's vendor id or its name differs.
  std::uint32_t OpenDevice(libusb_device* device, const KRW::CString& name);
  // CreateDevice, traced on failure.
  std::uint32_t CreateAndOpenDevice(const KRW::CString& name);
  // Before the first command of a key's admission: takes back what an earlier owner (a daemon
  // that ended in the middle of a command) left in the key's transport, so that each command
  // gets its own reply. 0, 0xE011FFFF without a connected transport, or 0x8010002E when the key
  // no longer answers. `foundAtStart` as for the transport's.
  std::uint32_t Resynchronise(bool foundAtStart);
  // Bounds every transfer from now on to end within limitMs (the transport's BoundTransfers),
  // until UnboundTransfers; BoundPassed: the bound has passed. Without a transport they do
  // nothing (false).
  void BoundTransfers(unsigned int limitMs);
  void UnboundTransfers();
  bool BoundPassed() const;
  // The transport's Disconnect; 0xE011FFFF when there is none.
  std::uint32_t CloseDevice();
  // Disconnects and deletes the transport; 0, or 0xE011FFFF when there was none.
  std::uint32_t DestroyDevice();
  std::uint32_t GetError() const noexcept { return m_dwLastError; }

  // ---- exchanging -----------------------------------------------------------------------
  // The bytes to the transport unchanged (replyLength in: capacity, out: length); 0xE011FFFF
  // when there is no connected transport.
  int Transmit(unsigned char* command, unsigned int length, unsigned char* reply,
               unsigned int* replyLength);
  // One exchange without the channel; returns the status word (removed from the reply) or -1.
  int Execute_Plain(unsigned char* command, unsigned int length, unsigned char* reply,
                    unsigned int* replyLength);
  // One exchange through the channel; returns the inner status word, the outer status word when
  // the envelope was refused or malformed, or -1.
  int Execute_Encrypt(unsigned char* command, unsigned int length, unsigned char* reply,
                      unsigned int* replyLength);
  // Execute_Encrypt once the channel is up, else Execute_Plain.
  int Execute(unsigned char* command, unsigned int length, unsigned char* reply,
              unsigned int* replyLength);
  // The same into the session's own reply buffer; GetData copies the reply out.
  int Execute(unsigned char* command, unsigned int length);
  int Execute_Plain(unsigned char* command, unsigned int length);
  // Copies up to `length` reply bytes (fewer when the reply is shorter); returns the count.
  unsigned int GetData(void* out, unsigned int length) const;
  unsigned int GetData(unsigned int offset, void* out, unsigned int length) const;
  // Execute, then the reply as the key socket sends it: the data followed by the status word
  // when the key answered, else the 6-byte error reply (big-endian the channel's outer status
  // word when the envelope was refused, 0x8010002E for a lost transport, else 0xE011FFFF; then
  // FF FF).
  // Returns Execute's result.
  int TCPExecute(unsigned char* command, unsigned int length, unsigned char* reply,
                 unsigned int* replyLength);

  // ---- the secure channel ---------------------------------------------------------------
  // Sets up the channel; 0x9000 on success, else the status word or code of the failed step.
  // On failure the session stays in plain mode.
  std::uint32_t StartEncryptSession();
  // Fills 16 bytes with a fresh local key from the system's CSPRNG; false when it fails.
  bool GenLocalRandKey(unsigned char* key);

  // ---- the daemon's own key commands: 0 or the last error ---------------------------------
  std::uint32_t SelectFile(unsigned int fileId);
  // Reads the key's buffer units (units of 128 bytes, 1 to 127).
  std::uint32_t GetCOSBuffSize();
  // Longest READ BINARY chunk whose reply fits the reply buffer with what the transport and
  // the secure channel add to it (status word, padding, outer status word, and the bulk-only
  // transport's 2-byte prefix, which shares the buffer).
  unsigned int MaxReadChunk() const noexcept;
  // READ BINARY and UPDATE BINARY of the selected file in chunks of the key's buffer (a read
  // chunk at most MaxReadChunk). When
  // received is given it gets the count of bytes from offset on that the key really returned,
  // in one run: a chunk answered with fewer bytes than asked for ends the run there, and a
  // failing chunk leaves the chunks before it.
  std::uint32_t ReadBin(unsigned int offset, unsigned int length, unsigned char* out,
                        unsigned int* received = nullptr);
  // When written is given it gets the count of bytes from offset on that the key took: the
  // chunks it accepted before one it refused.
  std::uint32_t UpdateBin(unsigned int offset, unsigned int length, unsigned char* data,
                          unsigned int* written = nullptr);
  // The key's 16-byte shell number (when shellNumber is given) and the flag that is 1 when the
  // user PIN need not be changed, 0 when it must be (when flag is given).
  std::uint32_t GetDevShellNum(char* shellNumber, unsigned char* flag);
  // The key's 4-character model code.
  std::uint32_t GetDevCustomID(KRW::CString& model);

  // ---- the PIN cache records, one per user ------------------------------------------------
  // Milliseconds since the epoch.
  static std::uint64_t GetTimeStamp();
  // From the 52 request bytes after 11 11 06 (ZizePinCache::kSaveRequestSize): number
  // (big-endian), block, key block, as the user's record; stamps it with a new index, later than
  // every earlier one of that user.
  void SavePinCache(uid_t user, const unsigned char* request);
  // The same while the user's index is still `read` (the 11 11 0C store): true when stored.
  // *index: the user's index after the call.
  bool SavePinCacheIf(uid_t user, std::uint64_t read, const unsigned char* request,
                      std::uint64_t* index);
  // The user's 60-byte record (time stamp and number big-endian, the two blocks); returns 60.
  unsigned int GetPinCache(uid_t user, unsigned char* out) const;
  // The user's time stamp as 8 bytes big-endian; returns 8.
  unsigned int GetRemotePinCacheIndex(uid_t user, unsigned char* out) const;
  // Empties every user's record with a new index (the key took a new user PIN).
  void EmptyPinCaches();

  // ---- state --------------------------------------------------------------------------------
  bool IsEncrypted() const noexcept { return m_bEncrypted != 0; }
  std::uint8_t GetKeyType() const noexcept { return m_bKeyType; }
  std::uint8_t GetBufferUnits() const noexcept { return m_bBufferUnits; }
  const KRW::CString& GetDeviceName() const noexcept { return m_strDevName; }
  bool IsConnected() const noexcept { return m_deviceBase && m_deviceBase->isConnected(); }

  // Frees the key's mass-storage interface from the kernel's SCSI services where a tool for
  // that exists (run directly, never through a shell); returns its exit status or -1.
  static int UnloadSCSISevrvices();
  // Kept for callers of the session interface; does nothing.
  void UnloadSCSISevrvices(int reserved);

 private:
  // Steps shared by CreateDevice and OpenDevice: the transport by the first interface's class,
  // then Connect with the given context (handed to the transport when it connects).
  std::uint32_t AttachTransport(libusb_device* device, libusb_context* context,
                                const KRW::CString& name);
  // Reads the device information and takes the buffer units from it; the block (bytes the key
  // did not send zero) goes to info when it is given.
  std::uint32_t ReadDeviceInfo(_S_DEV_INFO_BLOCK* info);
  std::uint32_t TransferChunks(bool update, unsigned int offset, unsigned int length,
                               unsigned char* data, unsigned int* received);

  std::unique_ptr<CKavroDeviceBase> m_deviceBase;
  KRW::CString m_strDevName;
  std::uint32_t m_dwLastError;
  unsigned char m_pbReply[ZizeSession::kReplyBufferSize];
  unsigned int m_dwReplyLength;
  std::uint8_t m_bBufferUnits;
  std::uint8_t m_bEncrypted;
  std::uint8_t m_bKeyId;
  std::uint8_t m_bKeyType;
  ZizeChannel::SessionCipher m_cipher;  // the envelope's cipher under the session key
  CPinCacheRecords m_pinCaches;
  unsigned char m_pbEnvelope[ZizeChannel::kEnvelopeBufferSize];
};

#endif
