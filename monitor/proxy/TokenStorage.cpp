// The key's command proxy: SELECT tracking, the card-file cache, the daemon's own commands.
#include "proxy/TokenStorage.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "krwapi.h"
#include "krwcategories.h"
#include "krwtrace.h"
#include "session/PinCacheInfo.h"

using namespace ZizeProxy;
using KRW::Helper::BigEndian;

namespace {

constexpr std::uint16_t kStatusOk = 0x9000;
// Short form: CLA INS P1 P2 Lc|Le; extended form: CLA INS P1 P2 00 LH LL.
constexpr std::uint32_t kShortHeader = 5;
constexpr std::uint32_t kExtendedHeader = 7;
// SELECT carries its file id in bytes 5 and 6.
constexpr std::uint32_t kSelectSize = 7;
constexpr std::uint8_t kInsSelect = 0xA4;
// A daemon command: 11 11 and the operation.
constexpr std::uint32_t kDaemonHeader = 3;

std::uint32_t ErrorReply(std::uint32_t code, std::uint8_t* reply, std::uint32_t* replyLen) {
  if (*replyLen < kErrorReplySize) {
    *replyLen = 0;
    return code;
  }
  BigEndian::UInt32ToBytes(code, reply);
  reply[4] = 0xFF;
  reply[5] = 0xFF;
  *replyLen = kErrorReplySize;
  return code;
}

// A reply of the key's status word alone, as the key refuses a command.
std::uint32_t StatusReply(std::uint16_t sw, std::uint8_t* reply, std::uint32_t* replyLen) {
  if (*replyLen < 2) {
    *replyLen = 0;
    return 0;
  }
  BigEndian::UInt16ToBytes(sw, reply);
  *replyLen = 2;
  return 0;
}

// Appends 90 00 after `length` bytes of data already in reply.
std::uint32_t OkReply(std::uint32_t length, std::uint8_t* reply, std::uint32_t* replyLen) {
  BigEndian::UInt16ToBytes(kStatusOk, reply + length);
  *replyLen = length + 2;
  return 0;
}

// Offset, length and where the data begin, of a READ or UPDATE BINARY; false when the command
// is too short for the form its fifth byte announces.
struct BinaryCommand {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t dataAt = 0;
};

bool ParseBinary(const std::uint8_t* command, std::uint32_t size, BinaryCommand* out) {
  if (size < kShortHeader) return false;
  out->offset = BigEndian::UInt16FromBytes(command + 2);
  if (command[4] != 0) {
    out->length = command[4];
    out->dataAt = kShortHeader;
    return true;
  }
  if (size < kExtendedHeader) return false;
  out->length = BigEndian::UInt16FromBytes(command + 5);
  out->dataAt = kExtendedHeader;
  return true;
}

}  // namespace

CTokenStorage::CTokenStorage()
    : m_u32CurrentFileId(0), m_u32PinFlag(0), m_u32CommandKind(kOther) {}

CTokenStorage::~CTokenStorage() {
  DestroyDevice();
  RemoveAllFile();
  OPENSSL_cleanse(m_command, sizeof(m_command));
}

std::uint32_t CTokenStorage::PrepareDevice(const KRW::CString& devName, char* shellNum,
                                           unsigned char* flag) {
  std::uint32_t rc = m_deviceComm.CreateAndOpenDevice(devName);
  if (rc != 0) {
    m_deviceComm.CloseDevice();
    return rc;
  }
  // The control loop registers the key: a key that stops answering here is given up within the
  // bound, never waited for with every other key and client. Served, it is waited for.
  m_deviceComm.BoundTransfers(ZizeSession::kOpeningLimitMs);
  const std::uint32_t channel = m_deviceComm.StartEncryptSession();
  if (channel != kStatusOk) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "PrepareDevice %s: secure channel refused (%x), key served in plain\n",
              devName.GetString(), channel);
  }
  if (m_deviceComm.GetDevShellNum(shellNum, flag) == 0) {
    m_deviceComm.UnboundTransfers();
    return 0;
  }
  if (m_deviceComm.BoundPassed()) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "PrepareDevice %s gave no answer within %u ms: given up\n", devName.GetString(),
              ZizeSession::kOpeningLimitMs);
  }
  m_deviceComm.CloseDevice();
  return m_deviceComm.GetError();
}

std::uint32_t CTokenStorage::PrepareDevice(const char* devName,
                                           char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                                           std::uint8_t* flag) {
  return PrepareDevice(KRW::CString(devName != nullptr ? devName : ""), shellNum, flag);
}

std::uint32_t CTokenStorage::Transmit(const unsigned char* command, unsigned int length,
                                      unsigned char* reply, unsigned int* replyLen) {
  return Transmit(command, length, reply, replyLen, KeyPeer());
}

std::uint32_t CTokenStorage::Transmit(const std::uint8_t* command, std::uint32_t length,
                                      std::uint8_t* reply, std::uint32_t* replyLen,
                                      const KeyPeer& peer) {
  if (reply == nullptr || replyLen == nullptr) return kBadArgument;
  if (*replyLen > kMaxMessage) *replyLen = kMaxMessage;
  if (command == nullptr || length == 0 || length > kMaxMessage) {
    return ErrorReply(kBadArgument, reply, replyLen);
  }
  std::memcpy(m_command, command, length);

  m_u32CommandKind = kOther;
  if (length >= 2) {
    if (m_command[0] == 0x00 && m_command[1] == 0xA4) m_u32CommandKind = kSelect;
    if (m_command[0] == 0x00 && m_command[1] == 0xB0) m_u32CommandKind = kReadBinary;
    if (m_command[0] == 0x00 && m_command[1] == 0xD6) m_u32CommandKind = kUpdateBinary;
    if (IsDaemonCommand(m_command, length)) m_u32CommandKind = kDaemonCommand;
  }
  const CPinRights::Need need = CPinRights::NeedOf(m_command, length, m_u32CurrentFileId);
  m_bUsedPinRights = false;
  m_bCarriedOut = false;
  m_lastAnswer = ZizeWaits::Answer();
  if (!m_pinRights.Allows(peer, need)) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_INFO,
              "%02X %02X refused to user %d of process %d: %s\n", m_command[0], m_command[1],
              static_cast<int>(peer.uid), static_cast<int>(peer.pid),
              need == CPinRights::Need::kDaemon    ? "the secure channel is the daemon's"
              : need == CPinRights::Need::kUser    ? "it rides on a PIN the user did not verify"
                                                   : "it changes a key whose PIN others gave");
    OPENSSL_cleanse(m_command, length);
    return StatusReply(ZizeSession::kStatusSecurity, reply, replyLen);
  }
  // What the key does with a PIN command is followed from its header: the session may write
  // into the command.
  std::uint8_t header[kShortHeader] = {};
  std::memcpy(header, m_command, length < kShortHeader ? length : kShortHeader);
  const std::uint32_t headerLength = length < kShortHeader ? length : kShortHeader;
  std::uint32_t rc = 0;
  try {
    switch (m_u32CommandKind) {
      case kSelect: rc = Select(length, reply, replyLen); break;
      case kReadBinary: rc = ReadBinary(length, reply, replyLen); break;
      case kUpdateBinary: rc = UpdateBinary(length, reply, replyLen); break;
      case kDaemonCommand:
        rc = DaemonCommand(length, reply, replyLen, peer);
        m_bCarriedOut = rc == 0;
        break;
      default: rc = PassThrough(length, reply, replyLen); break;
    }
  } catch (const KRW::CKrwException& e) {
    // Out of memory while caching: the command fails, the cache keeps what it had.
    rc = ErrorReply(e.GetUCode(), reply, replyLen);
  } catch (const std::bad_alloc&) {
    rc = ErrorReply(kGeneralError, reply, replyLen);
  }
  OPENSSL_cleanse(m_command, length);
  // Only what rides on the PIN of the sender's user is that user's operation; a change of the key
  // is anyone's before a user gave the PIN.
  m_bUsedPinRights = need == CPinRights::Need::kUser;
  if (m_u32CommandKind == kOther) {
    const std::uint32_t error = m_deviceComm.GetError();
    const int sw = (error & 0xFFFF0000u) == ZizeSession::kStatusBase
                       ? static_cast<int>(error & 0xFFFFu)
                       : -1;
    // A new user PIN on the key: what any user cached of the old one would only cost tries.
    if (m_pinRights.Observe(header, headerLength, sw, peer)) m_deviceComm.EmptyPinCaches();
  }
  return rc;
}

std::uint32_t CTokenStorage::PassThrough(std::uint32_t length, std::uint8_t* reply,
                                         std::uint32_t* replyLen) {
  // A SELECT of another class may change the key's current file unseen.
  const bool selects = length >= 2 && m_command[1] == kInsSelect;
  unsigned int n = *replyLen;
  m_bCarriedOut = true;
  const int result = m_deviceComm.TCPExecute(m_command, length, reply, &n);
  *replyLen = n;
  NoteKeyAnswer();
  if (selects && m_deviceComm.GetError() == ZizeSession::kStatusBase + kStatusOk) {
    m_u32CurrentFileId = 0;
  }
  return (m_deviceComm.GetError() & 0xFFFF0000u) == ZizeSession::kStatusBase
             ? 0
             : static_cast<std::uint32_t>(result);
}

std::uint32_t CTokenStorage::Select(std::uint32_t length, std::uint8_t* reply,
                                    std::uint32_t* replyLen) {
  // The file id sits in bytes 5 and 6: a shorter SELECT is not sent.
  if (length < kSelectSize) return ErrorReply(kBadArgument, reply, replyLen);
  // Only the form 00 A4 00 00 02 HI LO names a file by its id; another form the key takes (by
  // path, by name) selects a file the cache cannot name: none is current until the next one.
  const bool byId = length == kSelectSize && m_command[2] == 0x00 && m_command[3] == 0x00 &&
                    m_command[4] == 0x02;
  const std::uint32_t fileId = BigEndian::UInt16FromBytes(m_command + 5);
  const std::uint32_t rc = PassThrough(length, reply, replyLen);
  if (m_deviceComm.GetError() == ZizeSession::kStatusBase + kStatusOk) {
    m_u32CurrentFileId = byId ? fileId : 0;
  }
  return rc;
}

std::uint32_t CTokenStorage::ReadBinary(std::uint32_t length, std::uint8_t* reply,
                                        std::uint32_t* replyLen) {
  if (m_u32CurrentFileId == 0) return ErrorReply(kNoFileSelected, reply, replyLen);
  BinaryCommand read;
  // The bytes and the status word must fit the reply.
  if (!ParseBinary(m_command, length, &read) || *replyLen < 2 || read.length > *replyLen - 2) {
    return ErrorReply(kBadArgument, reply, replyLen);
  }
  m_bCarriedOut = true;
  CFileData* file = GetExistFile(m_u32CurrentFileId);
  KRW::CKrwArray<DATA> missing;
  const unsigned char* cached = file->ReadFile(read.offset, read.length, missing);
  if (cached == nullptr) {
    for (std::size_t i = 0; i < missing.GetCount(); ++i) {
      const DATA piece = missing[i];
      std::vector<unsigned char> bytes(piece.u32Length);
      unsigned int received = 0;
      const std::uint32_t rc =
          m_deviceComm.ReadBin(piece.u32Offset, piece.u32Length, bytes.data(), &received);
      NoteKeyAnswer();
      // Only what the key really returned is cached, also when the read failed on the way.
      if (received > 0) file->WriteFile(bytes.data(), piece.u32Offset, received);
      OPENSSL_cleanse(bytes.data(), bytes.size());
      if (rc != 0) return ErrorReply(rc, reply, replyLen);
    }
    cached = file->ReadFile(read.offset, read.length, missing);
    if (cached == nullptr) return ErrorReply(kGeneralError, reply, replyLen);
  }
  std::memcpy(reply, cached, read.length);
  return OkReply(read.length, reply, replyLen);
}

std::uint32_t CTokenStorage::UpdateBinary(std::uint32_t length, std::uint8_t* reply,
                                          std::uint32_t* replyLen) {
  if (m_u32CurrentFileId == 0) return ErrorReply(kNoFileSelected, reply, replyLen);
  BinaryCommand update;
  // The data begin where the command's form puts them and must all be there.
  if (!ParseBinary(m_command, length, &update) || *replyLen < kErrorReplySize ||
      update.length > length - update.dataAt) {
    return ErrorReply(kBadArgument, reply, replyLen);
  }
  unsigned char* data = m_command + update.dataAt;
  unsigned int written = 0;
  m_bCarriedOut = true;
  const std::uint32_t rc = m_deviceComm.UpdateBin(update.offset, update.length, data, &written);
  NoteKeyAnswer();
  // The cache holds exactly what the key holds: the chunks it took before one it refused too.
  if (written > 0) CacheWritten(m_u32CurrentFileId, data, update.offset, written);
  if (rc != 0) return ErrorReply(rc, reply, replyLen);
  return OkReply(0, reply, replyLen);
}

void CTokenStorage::NoteKeyAnswer() {
  const std::uint32_t error = m_deviceComm.GetError();
  m_lastAnswer = ZizeWaits::Answer();
  if ((error & 0xFFFF0000u) == ZizeSession::kStatusBase) {
    m_lastAnswer.fromKey = true;
    m_lastAnswer.sw = static_cast<std::uint16_t>(error & 0xFFFFu);
  } else {
    m_lastAnswer.keyGone = error == ZizeSession::kNoDevice;
  }
}

void CTokenStorage::CacheWritten(std::uint32_t fileId, const unsigned char* data,
                                 std::uint32_t offset, std::uint32_t length) {
  try {
    GetExistFile(fileId)->WriteFile(data, offset, length);
  } catch (...) {
    // Bytes the key took that the cache cannot hold: the file's cache goes, rather than keep
    // its old bytes for them.
    RemoveFile(fileId);
    throw;
  }
}

void CTokenStorage::RemoveFile(std::uint32_t fileId) {
  CFileData* file = nullptr;
  if (m_fileCache.Lookup(fileId, file)) {
    m_fileCache.RemoveKey(fileId);
    delete file;
  }
}

// A PIN cache command of a connection whose user the kernel did not name: it has no record.
std::uint32_t CTokenStorage::UnknownUser(std::uint8_t operation, const KeyPeer& peer,
                                         std::uint8_t* reply, std::uint32_t* replyLen) {
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "PIN cache command %02X refused to process %d of no known user\n", operation,
            static_cast<int>(peer.pid));
  return ErrorReply(kGeneralError, reply, replyLen);
}

std::uint32_t CTokenStorage::DaemonCommand(std::uint32_t length, std::uint8_t* reply,
                                           std::uint32_t* replyLen, const KeyPeer& peer) {
  if (length < kDaemonHeader) return ErrorReply(kBadArgument, reply, replyLen);
  const std::uint8_t operation = m_command[2];
  const std::uint8_t* request = m_command + kDaemonHeader;
  const std::uint32_t requestSize = length - kDaemonHeader;
  // Room for the longest daemon reply: the PIN cache record and the status word.
  if (*replyLen < ZizePinCache::kRecordSize + 2) return ErrorReply(kBadArgument, reply, replyLen);
  switch (operation) {
    case kGetPinFlags:
      BigEndian::UInt32ToBytes(m_u32PinFlag, reply);
      return OkReply(4, reply, replyLen);
    case kSetPinFlags:
      if (requestSize < 4) return ErrorReply(kBadArgument, reply, replyLen);
      SetPinFlag(BigEndian::UInt32FromBytes(request));
      return OkReply(0, reply, replyLen);
    case kDropFileCache:
      InitDevice();
      return OkReply(0, reply, replyLen);
    case kLogOut:
      m_pinRights.LogOut(peer);
      return OkReply(0, reply, replyLen);
    case kSavePinCache:
      if (requestSize < ZizePinCache::kSaveRequestSize) {
        return ErrorReply(kBadArgument, reply, replyLen);
      }
      if (!peer.known) return UnknownUser(operation, peer, reply, replyLen);
      m_deviceComm.SavePinCache(peer.uid, request);
      return OkReply(0, reply, replyLen);
    case kSavePinCacheIf: {
      if (requestSize < ZizePinCache::kIndexSize + ZizePinCache::kSaveRequestSize) {
        return ErrorReply(kBadArgument, reply, replyLen);
      }
      if (!peer.known) return UnknownUser(operation, peer, reply, replyLen);
      const std::uint64_t read = BigEndian::UInt64FromBytes(request);
      std::uint64_t index = 0;
      reply[0] = m_deviceComm.SavePinCacheIf(peer.uid, read, request + ZizePinCache::kIndexSize,
                                             &index)
                     ? 1
                     : 0;
      BigEndian::UInt64ToBytes(index, reply + 1);
      return OkReply(1 + ZizePinCache::kIndexSize, reply, replyLen);
    }
    case kGetPinCache:
      if (!peer.known) return UnknownUser(operation, peer, reply, replyLen);
      return OkReply(m_deviceComm.GetPinCache(peer.uid, reply), reply, replyLen);
    case kGetPinCacheIndex:
      if (!peer.known) return UnknownUser(operation, peer, reply, replyLen);
      return OkReply(m_deviceComm.GetRemotePinCacheIndex(peer.uid, reply), reply, replyLen);
    default:
      return ErrorReply(kNotSupported, reply, replyLen);
  }
}

std::uint32_t CTokenStorage::SetPinFlag(std::uint32_t flags) {
  m_u32PinFlag = flags;
  return 0;
}

void CTokenStorage::InitDevice() { RemoveAllFile(); }

CFileData* CTokenStorage::GetExistFile(std::uint32_t fileId) {
  CFileData* file = nullptr;
  if (m_fileCache.Lookup(fileId, file) && file != nullptr) return file;
  auto created = std::make_unique<CFileData>();
  m_fileCache.SetAt(fileId, created.get());
  return created.release();
}

void CTokenStorage::RemoveAllFile() {
  KRW::POSITION pos = m_fileCache.GetStartPosition();
  while (pos != nullptr) {
    unsigned int id = 0;
    CFileData* file = nullptr;
    m_fileCache.GetNextAssoc(pos, id, file);
    delete file;
  }
  m_fileCache.RemoveAll();
}

void CTokenStorage::DestroyDevice() { m_deviceComm.DestroyDevice(); }

void CTokenStorage::Destroy() {
  DestroyDevice();
  RemoveAllFile();
}
