// The command proxy of one key: every command a client writes to the key's socket passes here.
// SELECT is passed to the key and its file id remembered when the key accepts it; READ BINARY is
// served from the key's card-file cache, only the ranges not cached yet being read from the key
// (in the proxy's own chunks); UPDATE BINARY is written through to the key and into the cache;
// the daemon's own commands (class and instruction 11 11) are answered without the key; every
// other command goes to the key through the secure channel of the key's device session.
//
// What rides on a verified PIN (the private object file, from the cache and from the key, and the
// private-key operations) goes only to the users that verified it on this arrival, and root; what
// changes the key (card-file writes, initialisation, unblock, administrator keys) only to the
// users that gave the PIN on this arrival, and root, once one did (proxy/PinRights.h); the others
// get the key's refusal 69 82. The PIN cache keeps a record per user (session/PinCacheInfo.h): a
// connection stores and reads its own user's.
//
// A reply is the key's data followed by its status word, or the 6-byte error reply: a 32-bit
// code big-endian, then FF FF.
//
// Used only by its key's thread: nothing here is guarded.
#ifndef ZIZEWATCH_TOKEN_STORAGE_H
#define ZIZEWATCH_TOKEN_STORAGE_H

#include <sys/types.h>

#include <cstdint>

#include "KavroProtocol.h"
#include "krw.h"
#include "proxy/FileData.h"
#include "proxy/PinRights.h"
#include "registry/KeyCommandProxy.h"
#include "session/KavroDeviceComm.h"

namespace ZizeProxy {
enum : std::uint32_t {
  kBadArgument = 0xE0110001u,   // a command whose lengths do not fit the command or the reply
  kNoFileSelected = 0xE0110002u,  // READ or UPDATE BINARY before the key accepted a SELECT
  kNotSupported = 0xE0110003u,  // an unknown daemon command
  kGeneralError = 0xE011FFFFu,  // a read still not cached; a PIN cache command of no known user
};
// Largest command and reply of a key socket.
constexpr std::uint32_t kMaxMessage = 2048;
constexpr std::uint32_t kErrorReplySize = 6;
// Operations of the daemon's own commands (third byte after 11 11).
enum : std::uint8_t {
  kGetPinFlags = 0x00,
  kSetPinFlags = 0x01,
  kDropFileCache = 0x04,
  kLogOut = 0x05,  // the sender's user logs out: what it verified no longer counts for it
  kSavePinCache = 0x06,
  kGetPinCache = 0x07,
  kGetPinCacheIndex = 0x08,
  kSavePinCacheIf = KAVRO_KEY_OP_PIN_CACHE_STORE_IF,
};
}  // namespace ZizeProxy

class CTokenStorage : public IKeyCommandProxy {
 public:
  // Class of the command being handled.
  enum CommandKind : std::uint32_t {
    kOther = 0,
    kSelect = 1,
    kReadBinary = 2,
    kUpdateBinary = 3,
    kDaemonCommand = 4,
  };

  CTokenStorage();
  // Closes the key's session and drops the whole file cache.
  ~CTokenStorage() override;
  CTokenStorage(const CTokenStorage&) = delete;
  CTokenStorage& operator=(const CTokenStorage&) = delete;

  static std::unique_ptr<IKeyCommandProxy> Create() { return std::make_unique<CTokenStorage>(); }

  // Opens the key by name, starts its secure channel (a key that refuses it is served in plain)
  // and reads its 16-byte shell number and flag byte. 0 or the session's error.
  std::uint32_t PrepareDevice(const KRW::CString& devName, char* shellNum, unsigned char* flag);
  std::uint32_t PrepareDevice(const char* devName, char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                              std::uint8_t* flag) override;
  // What changes the key waits for a user that gives the PIN on this arrival (root excepted).
  void AdmittedWhilePlugged() override { m_pinRights.AdmittedWhilePlugged(); }

  // Handles one command. *replyLen: the reply buffer's capacity in, the reply's length out.
  // Returns 0 when the reply carries the key's (or the daemon's) status word, else the code of
  // the error reply. The peer is the process that sent the command: its user's rights decide what
  // reaches the key, and its user's PIN cache record is the one it stores and reads.
  std::uint32_t Transmit(const std::uint8_t* command, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLen, const KeyPeer& peer) override;
  bool LastCommandUsedPinRights() const noexcept override { return m_bUsedPinRights; }
  bool LastCommandCarriedOut() const noexcept override { return m_bCarriedOut; }
  bool LastAnswer(ZizeWaits::Answer* answer) const noexcept override {
    *answer = m_lastAnswer;
    return true;
  }
  // The same for a caller that is not known (the PIN cache is then refused).
  std::uint32_t Transmit(const unsigned char* command, unsigned int length, unsigned char* reply,
                         unsigned int* replyLen);

  // Stores the PIN flags; 0.
  std::uint32_t SetPinFlag(std::uint32_t flags);
  std::uint32_t GetPinFlag() const noexcept { return m_u32PinFlag; }
  // Drops the file cache.
  void InitDevice();
  // The cache entry of a file id, created empty when there is none.
  CFileData* GetExistFile(std::uint32_t fileId);
  // Deletes every cache entry.
  void RemoveAllFile();
  // Drops one file's cache entry.
  void RemoveFile(std::uint32_t fileId);
  // Closes and deletes the key's transport.
  void DestroyDevice();
  // DestroyDevice and RemoveAllFile.
  void Destroy() override;

  std::uint32_t GetCurrentFileId() const noexcept { return m_u32CurrentFileId; }
  std::uint32_t GetCommandKind() const noexcept { return m_u32CommandKind; }
  std::size_t GetCachedFileCount() const noexcept { return m_fileCache.GetCount(); }
  CKavroDeviceComm& GetSession() noexcept { return m_deviceComm; }
  const CPinRights& GetPinRights() const noexcept { return m_pinRights; }

 private:
  std::uint32_t Select(std::uint32_t length, std::uint8_t* reply, std::uint32_t* replyLen);
  std::uint32_t ReadBinary(std::uint32_t length, std::uint8_t* reply, std::uint32_t* replyLen);
  std::uint32_t UpdateBinary(std::uint32_t length, std::uint8_t* reply, std::uint32_t* replyLen);
  std::uint32_t DaemonCommand(std::uint32_t length, std::uint8_t* reply, std::uint32_t* replyLen,
                              const KeyPeer& peer);
  std::uint32_t PassThrough(std::uint32_t length, std::uint8_t* reply, std::uint32_t* replyLen);
  // Notes how the key answered the exchange the session just made.
  void NoteKeyAnswer();
  // Stores bytes the key took in a file's cache; should that fail, the file's cache goes.
  void CacheWritten(std::uint32_t fileId, const unsigned char* data, std::uint32_t offset,
                    std::uint32_t length);
  // The error reply to a PIN cache command of a connection of no known user.
  static std::uint32_t UnknownUser(std::uint8_t operation, const KeyPeer& peer,
                                   std::uint8_t* reply, std::uint32_t* replyLen);

  KRW::CKrwMap<unsigned int, CFileData*> m_fileCache;
  std::uint32_t m_u32CurrentFileId;
  std::uint32_t m_u32PinFlag;
  std::uint32_t m_u32CommandKind;
  CKavroDeviceComm m_deviceComm;
  // Which users verified the key's PIN on this arrival.
  CPinRights m_pinRights;
  // The last command rode on a verified PIN, and its sender's right let it through.
  bool m_bUsedPinRights = false;
  // The last command was sent to the key, or the daemon command done (LastCommandCarriedOut).
  bool m_bCarriedOut = false;
  // How the key answered the last command (none: the daemon answered it itself).
  ZizeWaits::Answer m_lastAnswer;
  // The command being handled: the session may write into what it is given.
  std::uint8_t m_command[ZizeProxy::kMaxMessage];
};

#endif
