// The connection of one API call and the execution of one command over it.
#include "devcmd/KavroSocketIns.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <thread>

#include "CommandTrace.h"
#include "KavroPaths.h"
#include "KavroProtocol.h"
#include "KavroSocketUtil.h"
#include "KeySteps.h"
#include "devcmd/KeyArrival.h"
#include "devcmd/Secret.h"
#include "krwapi.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace {

using KRW::Helper::BigEndian;

const std::uint32_t kLevelError = KRW::KRW_TRACE_LEVEL_ERROR;
const std::uint32_t kLevelInfo = KRW::KRW_TRACE_LEVEL_INFO;
// The key's refusal of a command that needs the user PIN verified.
const unsigned int kSecurityNotSatisfied = 0x6982;
// Time the rest of a control reply may take once its first bytes are in.
const std::uint32_t kControlRestTimeoutMs = 30000;

bool IsEventWait(const unsigned char* cmd, unsigned int length) {
  return length >= 3 && cmd[0] == KAVRO_MSG_REQUEST && cmd[1] == 0x00 && cmd[2] == 0x09;
}

// The arrival queries sent before much of the work on a key: on the control socket (slot 0) and
// on a key socket (the daemon's command 11 11 09).
bool IsArrivalQuery(const unsigned char* cmd, unsigned int length, bool control) {
  if (control) return length >= 1 && cmd[0] == KAVRO_MSG_DEVICE_ARRIVAL;
  return length >= 3 && cmd[0] == 0x11 && cmd[1] == 0x11 && cmd[2] == KAVRO_KEY_OP_ARRIVAL;
}

// The daemon's error reply on a connection it ended itself, the key still there.
bool IsEndedWord(const unsigned char* reply, unsigned int length) {
  return length == 6 && reply[4] == 0xFF && reply[5] == 0xFF &&
         BigEndian::UInt32FromBytes(reply) == KAVRO_E_KEY_SERVED_OTHERS;
}

// UPDATE BINARY: a write of the current card file.
bool IsCardFileWrite(const unsigned char* cmd, unsigned int length) {
  return length >= 2 && cmd[0] == 0x00 && cmd[1] == 0xD6;
}

// The daemon's cache of the card files dropped (11 11 04).
bool IsCacheDrop(const unsigned char* cmd, unsigned int length) {
  return length >= 3 && cmd[0] == 0x11 && cmd[1] == 0x11 && cmd[2] == 0x04;
}

// What the daemon counts as a write of the key's store: a card-file write, or its cache of the
// card files dropped.
bool CountsAsStoreWrite(const unsigned char* cmd, unsigned int length) {
  return IsCardFileWrite(cmd, length) || IsCacheDrop(cmd, length);
}

// The store's file a selection names (its index among KAVRO_STORE_FILE_IDS), or
// KAVRO_STORE_FILES for any other file and for one not known.
std::size_t StoreFileOf(std::uint32_t selected) {
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i)
    if (selected == KAVRO_STORE_FILE_IDS[i]) return i;
  return KAVRO_STORE_FILES;
}

// The store's areas, which chains are written into while they are free: the directory names
// nothing of them until a write of its own.
bool IsStoreArea(std::uint32_t selected) {
  const std::size_t file = StoreFileOf(selected);
  return file != KAVRO_STORE_FILES && file != 0;
}

// An event wait that the daemon parks until the next event (mode byte 0).
bool IsParkedEventWait(const unsigned char* cmd, unsigned int length) {
  return IsEventWait(cmd, length) && length > 7 && cmd[7] == 0;
}

// READ BINARY of the current file (a short file id in P1 names its own file: not made again).
bool ReadsCurrentFile(const unsigned char* cmd, unsigned int length) {
  return length >= 2 && cmd[0] == 0x00 && cmd[1] == 0xB0;
}

// A spread pause (the first of kTurnedAwayFirstPauseMs and up to as much again), so that
// connections sent back together do not come back together.
std::uint32_t SpreadPause(std::uint32_t pauseMs) {
  thread_local std::minstd_rand jitter(static_cast<std::uint32_t>(::getpid()) ^
                                       static_cast<std::uint32_t>(std::time(nullptr)));
  return pauseMs + jitter() % pauseMs;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CKavroSocketIns::CKavroSocketIns()
    : m_socket(),
      m_pReply(nullptr),
      m_nReplyLength(0),
      m_nSlotId(0),
      m_nErrNo(0),
      m_bLent(false),
      m_nSelectedFile(devcmd::kSelectionUnknown) {
  std::memset(m_szPath, 0, sizeof(m_szPath));
  m_pReply = m_buffer.GetBufferSetLength(kReplyCapacity, KRW::KRW_BUFFER_ZERO_FILL);
}

CKavroSocketIns::CKavroSocketIns(unsigned int fd)
    : m_socket(static_cast<int>(fd)),
      m_pReply(nullptr),
      m_nReplyLength(0),
      m_nSlotId(0),
      m_nErrNo(0),
      m_bLent(true),
      m_nSelectedFile(devcmd::kSelectionUnknown) {
  std::memset(m_szPath, 0, sizeof(m_szPath));
  m_pReply = m_buffer.GetBufferSetLength(kReplyCapacity, KRW::KRW_BUFFER_ZERO_FILL);
}

CKavroSocketIns::~CKavroSocketIns() { OPENSSL_cleanse(m_buffer.GetBuffer(), kReplyCapacity); }

void CKavroSocketIns::Init(unsigned int slot) {
  char name[64];
  if (slot == 0) {
    std::snprintf(name, sizeof(name), "%s_%s", "QVT", "RNB");
  } else {
    std::snprintf(name, sizeof(name), "%s_%s_%u", "QVT", "RNB", slot);
  }
  GetTmpPath(m_szPath, name, KavroPaths::kSocketExtension);
  m_nSlotId = slot;
  m_nErrNo = 0;
  m_nSelectedFile = devcmd::kSelectionUnknown;
  m_bStoreWritten = false;
  m_bStoreWrittenBefore = false;
  m_storeBase = StoreBase();
  m_bTakingStoreBase = false;
  m_bStoreReadUnbased = false;
  m_bOtherFileRead = false;
  m_bStoreReadStale = false;
  m_bOtherFileReadStale = false;
  m_bStaleWriteRefused = false;
  m_bNamedWriteSent = false;
}

int CKavroSocketIns::ConnectSocket() {
  if (!Connect()) KRW::KrwThrow(KAVRO_E_NO_CONNECTION);
  return 0;
}

bool CKavroSocketIns::Connect() {
  m_nSelectedFile = devcmd::kSelectionUnknown;
  if (m_bStoreWritten) m_bStoreWrittenBefore = true;
  m_bFresh = false;
  m_bToldEnded = false;
  m_bKeyAtRest = true;
  m_bPinSteps = false;
  m_bSessionSet = false;
  // The socket file before and after the connect: the same one is the same listening socket, of
  // one arrival of the key in the slot.
  const auto fileNow = [this]() {
    SocketFile file;
    struct stat st {};
    if (::lstat(m_szPath, &st) == 0 && S_ISSOCK(st.st_mode)) {
      file.device = st.st_dev;
      file.inode = st.st_ino;
      file.changed = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                     static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
      file.known = true;
    }
    return file;
  };
  const SocketFile before = fileNow();
  m_socketFile = SocketFile();
  int r = m_socket.ClientInitSession();
  if (r != 0) {
    KRW_TRACE(g_TokenTrace, kLevelError, "CKavroSocketIns ConnectSocket Fail:%x\n", r);
    m_nErrNo = KAVRO_E_NO_CONNECTION;
    return false;
  }
  r = m_socket.ClientSetupSession(m_szPath);
  if (r != 0) {
    KRW_TRACE(g_TokenTrace, kLevelError, "CKavroSocketIns ClientSetupSession Fail:%x\n", r);
    m_nErrNo = KAVRO_E_NO_CONNECTION;
    return false;
  }
  // Anyone may bind a name in /tmp before the daemon does: PINs, PIN cryptograms and key
  // commands go only to a socket of root or of this process's user. Nothing has been sent.
  if (!PeerIsDaemon()) {
    m_socket.ClientCloseSession();
    return false;
  }
  const SocketFile after = fileNow();
  if (before.Same(after)) m_socketFile = after;
  m_bFresh = true;
  return true;
}

void CKavroSocketIns::CloseSocket() {
  OPENSSL_cleanse(m_buffer.GetBuffer(), kReplyCapacity);
  m_pReply = m_buffer.GetBuffer();
  m_nReplyLength = 0;
  if (!m_bLent) m_socket.ClientCloseSession();
}

void CKavroSocketIns::Cancel() { m_socket.Cancal(); }

int CKavroSocketIns::Execute(const unsigned char* cmd, unsigned int length) {
  unsigned int replyLength = kReplyCapacity;
  return Execute(cmd, length, m_buffer.GetBuffer(), &replyLength);
}

int CKavroSocketIns::Execute(const unsigned char* cmd, unsigned int length, unsigned char* reply,
                             unsigned int* replyLength) {
  // Event waits and arrival queries leave no lines: they are frequent and carry nothing to see.
  const bool quiet =
      cmd != nullptr && (IsEventWait(cmd, length) ||
                         IsArrivalQuery(cmd, length, m_nSlotId == 0 && !m_bLent));
  KRW::CTrace trace(nullptr, 0, &g_TokenTrace);
  if (!quiet) trace.Entry(kLevelInfo, "CKavroSocketIns Execute");
  // The store's write counts before the call's first read of the store.
  NoteBeforeCardFileCommand(cmd, length);
  const unsigned int capacity = replyLength != nullptr ? *replyLength : 0;
  // A connection's first command is kept until its answer: should the daemon have turned the
  // connection away, it goes again, and its reply may have landed where the command lay.
  std::unique_ptr<devcmd::CSecretBuffer> first;
  if (m_bFresh && !m_bLent && cmd != nullptr && length != 0 && length <= kMaxMessage)
    first.reset(new devcmd::CSecretBuffer(cmd, length));
  m_bFresh = false;
  // So is a read the daemon may end the connection under, which goes again over a new one.
  const bool mayReadAgain = MayReadAgain(cmd, length);
  std::unique_ptr<devcmd::CSecretBuffer> read;
  if (mayReadAgain && !first) read.reset(new devcmd::CSecretBuffer(cmd, length));
  const std::uint32_t selected = m_nSelectedFile;
  int result;
  // Steps the daemon would take for another connection's, refused here: a PIN command's step
  // cut by a read made again, and a card-file write that may rest on what the call read before
  // one, which may no longer be what the key holds.
  const char* refused =
      PinStepCut(cmd, length)
          ? "a PIN command's step after its tries read was made again"
          : IsCardFileWrite(cmd, length) && WriteMayRestOnStaleRead()
                ? "a card-file write from what the call read before a read made again, which the "
                  "key's files may have outgrown"
                : nullptr;
  if (refused != nullptr) {
    KRW_TRACE(g_TokenTrace, kLevelError,
              "CKavroSocketIns slot %u: %s over another connection: refused\n", m_nSlotId,
              refused);
    if (replyLength != nullptr) *replyLength = 0;
    m_nReplyLength = 0;
    m_nErrNo = KAVRO_E_KEY_SERVED_OTHERS;
    result = -1;
  } else {
    result = Exchange(cmd, length, reply, replyLength, trace, quiet);
  }
  if (first && m_nErrNo == KAVRO_E_KEY_SERVED_OTHERS) {
    result = AskAgainTurnedAway(first->data(), length, reply, replyLength, capacity, trace, quiet,
                                result);
  } else if (mayReadAgain && m_nErrNo == KAVRO_E_KEY_SERVED_OTHERS) {
    result = ReadAgain(read->data(), length, reply, replyLength, capacity, selected, result);
  }
  if (m_nErrNo == KAVRO_E_STATUS_BASE + kSecurityNotSatisfied && m_pinRecheck != nullptr &&
      !m_bRechecking) {
    // The re-check's commands use this object's buffer, where the command may lie.
    devcmd::CSecretBytes<kMaxMessage> again;
    std::memcpy(again.data(), first ? first->data() : read ? read->data() : cmd, length);
    const unsigned int refusedLength = *replyLength;
    if (RecheckedPin()) {
      *replyLength = capacity;
      result = Exchange(again.data(), length, reply, replyLength, trace, quiet);
    } else if (m_nErrNo != KAVRO_E_STATUS_BASE + kSecurityNotSatisfied) {
      // The key left during the re-check, or the daemon ended the connection: that is the
      // command's failure, not the refusal.
      *replyLength = 0;
      m_nReplyLength = 0;
      result = -1;
    } else {
      // The refusal stays the command's reply.
      m_pReply = reply;
      m_nReplyLength = refusedLength;
    }
  }
  NoteCardFileCommand(first ? first->data() : read ? read->data() : cmd, length, selected, result);
  FollowKeySteps(first ? first->data() : read ? read->data() : cmd, length, result);
  // The leave line carries the failure: a transport failure, the daemon's error reply or a
  // status word that is not one of the key's successes.
  if (result != KAVRO_SW_OK && result != KAVRO_SW_WAIT_BUTTON && result != KAVRO_SW_ACCEPTED)
    trace.SetErrorNo(FailureCode());
  return result;
}

bool CKavroSocketIns::MayReadAgain(const unsigned char* cmd, unsigned int length) const {
  if (m_bLent || m_nSlotId == 0 || m_bReadingAgain || !m_socketFile.known || cmd == nullptr ||
      length == 0 || length > kMaxMessage || !keysteps::ReadsOnly(cmd, length))
    return false;
  // A new connection has neither the font mode nor the settings this one set for what follows.
  if (m_bSessionSet) return false;
  // Within a PIN command's steps only their tries read, which begins them anew: no other
  // connection's PIN may come between the two reads of the counter a verdict compares.
  const bool triesRead = keysteps::IsTriesRead(cmd, length);
  if (m_bPinSteps && keysteps::PreparesPinCommand(cmd, length) && !triesRead) return false;
  // Where the key keeps something else for the next command (a challenge, a security
  // environment, a wait), only that tries read.
  if (!m_bKeyAtRest && !(m_bPinSteps && triesRead)) return false;
  return !ReadsCurrentFile(cmd, length) || m_nSelectedFile != devcmd::kSelectionUnknown;
}

int CKavroSocketIns::ReadAgain(const unsigned char* cmd, unsigned int length,
                               unsigned char* reply, unsigned int* replyLength,
                               unsigned int capacity, std::uint32_t selected, int result) {
  const bool pinSteps = m_bPinSteps;
  if (m_nReadsAgain == 0) m_firstReadAgainMs = NowMs();
  while (m_nReadsAgain < kEndedReadTries &&
         NowMs() - m_firstReadAgainMs <= static_cast<std::int64_t>(kEndedReadBoundMs)) {
    ++m_nReadsAgain;
    std::this_thread::sleep_for(std::chrono::milliseconds(SpreadPause(kTurnedAwayFirstPauseMs)));
    const SocketFile file = m_socketFile;
    m_socket.ClientCloseSession();
    if (!Connect() || !m_socketFile.Same(file)) {
      // The key socket went away, or is another's now: the key the call read is gone.
      KRW_TRACE(g_TokenTrace, kLevelError,
                "CKavroSocketIns slot %u: the daemon ended the connection, and the key's socket is "
                "gone or another's since\n",
                m_nSlotId);
      m_socket.ClientCloseSession();
      m_socketFile = SocketFile();
      if (replyLength != nullptr) *replyLength = 0;
      m_nReplyLength = 0;
      m_nErrNo = KAVRO_E_NO_CONNECTION;
      return -1;
    }
    KRW_TRACE(g_TokenTrace, kLevelInfo,
              "CKavroSocketIns slot %u: the daemon ended the connection in the middle of the "
              "call: a read made again (%u)\n",
              m_nSlotId, m_nReadsAgain);
    m_bReadingAgain = true;
    bool ready = true;
    try {
      // The thread's binding; whether what the call read before may be stale now; and the card
      // file the read is of, as on the connection ended.
      devcmd::CheckBoundArrival(*this, m_nSlotId);
      JudgeEarlierReads();
      if (ReadsCurrentFile(cmd, length)) {
        // By the id the key knows it by, as the connection ended had it selected.
        const unsigned char select[] = {0x00, 0xA4, 0x00, 0x00, 0x02,
                                        static_cast<unsigned char>(selected >> 8),
                                        static_cast<unsigned char>(selected)};
        ready = Execute(select, sizeof(select)) == static_cast<int>(KAVRO_SW_OK);
      }
    } catch (const KRW::CKrwException& e) {
      m_nErrNo = e.GetUCode();
      ready = false;
    } catch (...) {
      m_nErrNo = KAVRO_E_GENERAL;
      ready = false;
    }
    if (ready) {
      *replyLength = capacity;
      result = Execute(cmd, length, reply, replyLength);
    } else {
      // The selection's refusal is no answer of the read's.
      if (m_nErrNo == KAVRO_E_STATUS_BASE + KAVRO_SW_OK) m_nErrNo = KAVRO_E_GENERAL;
      *replyLength = 0;
      m_nReplyLength = 0;
      result = -1;
    }
    m_bReadingAgain = false;
    if (m_nErrNo != KAVRO_E_KEY_SERVED_OTHERS) break;
  }
  // Within a PIN command's steps, the next of them would follow a tries read of the connection
  // ended: refused here (a PIN operation then begins again with its tries read). A tries read
  // made again begins them anew.
  if (pinSteps && !keysteps::IsTriesRead(cmd, length)) m_bPinStepsCut = true;
  return result;
}

void CKavroSocketIns::FollowKeySteps(const unsigned char* cmd, unsigned int length, int result) {
  if (m_bLent || cmd == nullptr) return;
  // Never reached the key: what it keeps is as it was.
  if (m_nErrNo == KAVRO_E_KEY_SERVED_OTHERS) return;
  if (result < 0 || result > 0xFFFF || result == static_cast<int>(KAVRO_SW_WAIT_BUTTON)) {
    // A wait, or a command that may have reached the key without a word of its: it keeps
    // something, or may.
    m_bKeyAtRest = false;
    m_bPinSteps = false;
    return;
  }
  m_bPinSteps = keysteps::IsTriesRead(cmd, length) ||
                (m_bPinSteps && keysteps::PreparesPinCommand(cmd, length));
  m_bKeyAtRest = keysteps::LeavesNothingBehind(cmd, length);
  if (keysteps::SetsSessionState(cmd, length)) m_bSessionSet = true;
}

void CKavroSocketIns::NoteBeforeCardFileCommand(const unsigned char* cmd, unsigned int length) {
  if (m_bLent || m_nSlotId == 0 || cmd == nullptr || !ReadsCurrentFile(cmd, length)) return;
  if (m_storeBase.taken || m_bTakingStoreBase) return;
  // A file not known may be one of the store's.
  if (StoreFileOf(m_nSelectedFile) == KAVRO_STORE_FILES &&
      m_nSelectedFile != devcmd::kSelectionUnknown)
    return;
  m_bTakingStoreBase = true;
  StoreBase base;
  base.taken = StoreCountsNow(&base.arrival, base.key);
  m_bTakingStoreBase = false;
  if (base.taken) m_storeBase = base;
}

void CKavroSocketIns::NoteCardFileCommand(const unsigned char* cmd, unsigned int length,
                                          std::uint32_t selected, int result) {
  if (m_bLent || m_nSlotId == 0 || cmd == nullptr) return;
  const bool unknown = selected == devcmd::kSelectionUnknown;
  const std::size_t file = StoreFileOf(selected);
  if (ReadsCurrentFile(cmd, length)) {
    if (file != KAVRO_STORE_FILES || unknown) m_bStoreReadUnbased |= !m_storeBase.taken;
    if (file == KAVRO_STORE_FILES) m_bOtherFileRead = true;
    return;
  }
  if (!CountsAsStoreWrite(cmd, length)) return;
  const bool write = IsCardFileWrite(cmd, length);
  // The daemon's word that the connection served others: the write never reached the key.
  if (result == -1 && m_nErrNo == KAVRO_E_KEY_SERVED_OTHERS) {
    if (write) m_bStaleWriteRefused = true;
    return;
  }
  if (!write || !IsStoreArea(selected)) m_bNamedWriteSent = true;
  // Counted as the daemon counts it, or not at all: a write it carried out of the file the
  // connection selected (one whose file is not known may count for any), a drop for all three.
  if (!m_storeBase.taken || result != static_cast<int>(KAVRO_SW_OK)) return;
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i)
    if (!write || i == file) ++m_storeBase.own[i];
}

void CKavroSocketIns::JudgeEarlierReads() {
  if (m_bOtherFileRead) m_bOtherFileReadStale = true;
  if (m_bStoreReadStale || (!m_storeBase.taken && !m_bStoreReadUnbased)) return;
  std::uint64_t arrival = 0;
  std::uint64_t key[KAVRO_STORE_FILES] = {};
  bool moved = m_bStoreReadUnbased || !StoreCountsNow(&arrival, key) ||
               arrival != m_storeBase.arrival;
  for (std::size_t i = 0; i < KAVRO_STORE_FILES && !moved; ++i)
    moved = key[i] != m_storeBase.key[i] + m_storeBase.own[i];
  if (!moved) return;
  m_bStoreReadStale = true;
  KRW_TRACE(g_TokenTrace, kLevelError,
            "CKavroSocketIns slot %u: the key's store was written by another since the call read "
            "it: the call's writes of it are refused\n",
            m_nSlotId);
}

bool CKavroSocketIns::WriteMayRestOnStaleRead() const noexcept {
  if (StoreFileOf(m_nSelectedFile) != KAVRO_STORE_FILES) return m_bStoreReadStale;
  return m_bStoreReadStale || m_bOtherFileReadStale;
}

bool CKavroSocketIns::PinStepCut(const unsigned char* cmd, unsigned int length) {
  if (!m_bPinStepsCut || cmd == nullptr) return false;
  m_bPinStepsCut = false;
  return !keysteps::IsTriesRead(cmd, length) &&
         (keysteps::PreparesPinCommand(cmd, length) || keysteps::IsUserPinCommand(cmd, length));
}

int CKavroSocketIns::Exchange(const unsigned char* cmd, unsigned int length, unsigned char* reply,
                              unsigned int* replyLength, const KRW::CTrace& trace, bool quiet) {
  m_nReplyLength = 0;
  if (cmd == nullptr || length == 0 || reply == nullptr || replyLength == nullptr ||
      *replyLength == 0) {
    m_nErrNo = KAVRO_E_INVALID_ARGUMENT;
    return -1;
  }
  const unsigned int capacity = *replyLength;
  *replyLength = 0;
  // The daemon takes one read of at most kMaxMessage bytes as one command; a longer command would
  // arrive as two.
  if (length > kMaxMessage) {
    KRW_TRACE(g_TokenTrace, kLevelError, "CKavroSocketIns Execute: command of %u bytes refused\n",
              length);
    m_nErrNo = KAVRO_E_INVALID_ARGUMENT;
    return -1;
  }
  if (!m_bLent && m_nSlotId != 0 && CountsAsStoreWrite(cmd, length)) m_bStoreWritten = true;
  const devcmd::TraceShape shape = devcmd::TraceShapeOf(cmd, length, m_nSelectedFile);
  // Until its status word says otherwise, a command that may change the current file leaves it
  // unknown.
  const std::uint32_t selectedBefore = m_nSelectedFile;
  m_nSelectedFile = devcmd::SelectionAfter(cmd, length, 0, selectedBefore);
  char title[64];
  if (!quiet) {
    std::snprintf(title, sizeof(title), "Send Data to Slot id :%d", static_cast<int>(m_nSlotId));
    trace.WriteHexHead(kLevelInfo, title, cmd, static_cast<int>(length),
                       shape.commandShown < 0 ? static_cast<int>(length) : shape.commandShown);
  }

  int r = m_socket.ClientSendData(cmd, length);
  if (r != 0) {
    if (EndedByDaemon()) return -1;
    // Its word read with the last reply: the connection the daemon closed after it.
    if (m_bToldEnded) return EndedByDaemonSaid();
    return TransportFailure("ClientSendData failed!! errno:%d,%s\n", r, quiet);
  }
  unsigned int received = capacity;
  r = m_socket.ClientRecvData(reply, &received,
                              IsParkedEventWait(cmd, length) ? KAVRO_WAIT_FOREVER : m_nReplyTimeoutMs);
  if (r != 0 && errno == ETIMEDOUT && !m_bLent) {
    // A reply that comes after all would pass for the next command's.
    const int error = errno;
    m_socket.ClientCloseSession();
    errno = error;
  }
  // A reply and, right after it, the daemon's word that it ended the connection, read together
  // (the reply read late, its client stopped meanwhile): the reply is the command's, and the
  // connection one the daemon has closed. No key's status word is FF FF, no frame ends so.
  bool endedAfter = false;
  if (r == 0 && !m_bLent && m_nSlotId == 0) {
    // The daemon's word that it ended the connection is no frame: it ends in FF FF, not 90 00.
    if (IsEndedWord(reply, received)) return EndedByDaemonSaid();
    const unsigned int read = received;
    r = CompleteControlReply(reply, capacity, &received);
    endedAfter = r == 0 && read == received + 6 && IsEndedWord(reply + received, 6);
  } else if (r == 0 && received > 6 && IsEndedWord(reply + received - 6, 6)) {
    received -= 6;
    endedAfter = true;
  } else if (r == 0 && received == capacity && DropReplyRest()) {
    // The reply did not fit: cut short, its last bytes would pass for a status word.
    KRW_TRACE(g_TokenTrace, kLevelError,
              "CKavroSocketIns Execute: reply longer than its buffer of %u bytes\n", capacity);
    OPENSSL_cleanse(reply, capacity);
    m_nErrNo = KAVRO_E_NO_CONNECTION;
    return -1;
  }
  if (r != 0) {
    if (m_bToldEnded && errno != ETIMEDOUT) return EndedByDaemonSaid();
    return TransportFailure("ClientRecvData failed!! errno:%d,%s\n", r, quiet);
  }
  if (!quiet) {
    std::snprintf(title, sizeof(title), "Recv Data From Slot id :%d", static_cast<int>(m_nSlotId));
    trace.WriteHexHead(kLevelInfo, title, reply, static_cast<int>(received),
                       shape.replyHidden ? 0 : static_cast<int>(received));
  }
  m_pReply = reply;

  // The daemon's error reply: its 32-bit code, then FF FF.
  if (received == 6 && reply[4] == 0xFF && reply[5] == 0xFF) {
    m_nErrNo = BigEndian::UInt32FromBytes(reply);
    m_bToldEnded = m_nErrNo == KAVRO_E_KEY_SERVED_OTHERS;
    m_nReplyLength = 6;
    *replyLength = 6;
    return -1;
  }
  m_bToldEnded = endedAfter;
  // No status word: not a reply of the daemon.
  if (received < 2) {
    KRW_TRACE(g_TokenTrace, kLevelError, "CKavroSocketIns Execute: reply of %u bytes\n", received);
    m_nErrNo = KAVRO_E_NO_CONNECTION;
    return -1;
  }
  const unsigned int sw = BigEndian::UInt16FromBytes(reply + received - 2);
  m_nSelectedFile = devcmd::SelectionAfter(cmd, length, static_cast<int>(sw), selectedBefore);
  m_nReplyLength = received - 2;
  *replyLength = received - 2;
  m_nErrNo = KAVRO_E_STATUS_BASE + sw;
  return static_cast<int>(sw);
}

int CKavroSocketIns::AskAgainTurnedAway(const unsigned char* cmd, unsigned int length,
                                        unsigned char* reply, unsigned int* replyLength,
                                        unsigned int capacity, const KRW::CTrace& trace,
                                        bool quiet, int result) {
  // The daemon ends a connection before its first command reaches the key (one over the bound of
  // a user's connections, or one that sent nothing in time) with the same word as one it ends
  // later; the first command of a connection so answered never reached the key. A card-file
  // write is the exception: the daemon refuses one with that word when the key's files changed
  // since the reads of a connection it set aside, and that refusal stands.
  if (IsCardFileWrite(cmd, length)) return result;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::uint32_t pauseMs = kTurnedAwayFirstPauseMs;
  for (int asked = 2;; ++asked) {
    const std::uint32_t pause = SpreadPause(pauseMs);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (spent.count() + pause > static_cast<long long>(m_nTurnedAwayBoundMs)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    // An event wait another thread ended meanwhile is not made again.
    if (m_socket.IsCancelled()) return result;
    const SocketFile file = m_socketFile;
    m_socket.ClientCloseSession();
    // The daemon or the key gone meanwhile: the lost connection. So is another key in the slot
    // where a read is made again: the call read the one before.
    if (!Connect() || (m_bReadingAgain && !m_socketFile.Same(file))) {
      m_socket.ClientCloseSession();
      m_nErrNo = KAVRO_E_NO_CONNECTION;
      *replyLength = 0;
      return -1;
    }
    m_bFresh = false;
    if (!quiet) {
      KRW_TRACE(g_TokenTrace, kLevelInfo,
                "CKavroSocketIns slot %u: turned away by the daemon before its turn, asked again "
                "(%d)\n",
                m_nSlotId, asked);
    }
    *replyLength = capacity;
    result = Exchange(cmd, length, reply, replyLength, trace, quiet);
    if (m_nErrNo != KAVRO_E_KEY_SERVED_OTHERS) return result;
    pauseMs = std::min(pauseMs * 2, kTurnedAwayLongestPauseMs);
  }
  KRW_TRACE(g_TokenTrace, kLevelError,
            "CKavroSocketIns slot %u: turned away by the daemon for %u ms: given up\n", m_nSlotId,
            m_nTurnedAwayBoundMs);
  return result;
}

bool CKavroSocketIns::RecheckedPin() {
  const std::uint32_t selected = m_nSelectedFile;
  m_bRechecking = true;
  bool again = false;
  unsigned int failure = KAVRO_E_STATUS_BASE + kSecurityNotSatisfied;
  try {
    failure = m_pinRecheck(*this, m_pinRecheckContext);
    again = failure == 0;
    // A command on the current file goes to the file it was meant for.
    if (again && m_nSelectedFile != selected) {
      again = selected != devcmd::kSelectionUnknown && SelectICFile(0x00, selected) == KAVRO_SW_OK;
      if (!again) failure = m_nErrNo;
    }
  } catch (const KRW::CKrwException& e) {
    failure = e.GetUCode();
  } catch (...) {
  }
  m_bRechecking = false;
  // The refusal stays unless the connection itself failed meanwhile.
  if (!again)
    m_nErrNo = failure == KAVRO_E_NO_CONNECTION || failure == KAVRO_E_KEY_SERVED_OTHERS
                   ? failure
                   : KAVRO_E_STATUS_BASE + kSecurityNotSatisfied;
  return again;
}

int CKavroSocketIns::TransportFailure(const char* format, int result, bool quiet) {
  if (!quiet) {
    int e = errno;
    KRW_TRACE(g_TokenTrace, kLevelError, format, e, std::strerror(e));
    KRW_TRACE(g_TokenTrace, kLevelError, "Error :%x\n", result);
  }
  m_nErrNo = KAVRO_E_NO_CONNECTION;
  // Whichever way the socket failed (-1, -2 or -3), the caller sees the one lost connection.
  return -1;
}

bool CKavroSocketIns::EndedByDaemon() {
  // Key and control connections alike: the daemon says why it ends one before it closes it.
  const int error = errno;
  unsigned char said[6];
  const ssize_t n = recv(m_socket.GetClientID(), said, sizeof(said), MSG_PEEK | MSG_DONTWAIT);
  errno = error;
  if (n < 0 || !IsEndedWord(said, static_cast<unsigned int>(n))) return false;
  EndedByDaemonSaid();
  return true;
}

int CKavroSocketIns::EndedByDaemonSaid() {
  m_bToldEnded = true;
  KRW_TRACE(g_TokenTrace, kLevelError,
            "CKavroSocketIns slot %u: the daemon ended the connection, the key is still there\n",
            m_nSlotId);
  m_nErrNo = KAVRO_E_KEY_SERVED_OTHERS;
  return -1;
}

int CKavroSocketIns::CompleteControlReply(unsigned char* reply, unsigned int capacity,
                                          unsigned int* length) {
  if (*length < 3) return 0;  // too short to announce anything; classified by the caller
  const unsigned int total = 3u + BigEndian::UInt16FromBytes(reply + 1);
  if (total > capacity) {
    KRW_TRACE(g_TokenTrace, kLevelError,
              "CKavroSocketIns control reply of %u bytes exceeds %u\n", total, capacity);
    return -1;
  }
  while (*length < total) {
    unsigned int more = total - *length;
    int r = m_socket.ClientRecvData(reply + *length, &more, kControlRestTimeoutMs);
    if (r != 0) return r;
    *length += more;
  }
  *length = total;
  return 0;
}

bool CKavroSocketIns::DropReplyRest() {
  // A reply is one write of the daemon: the rest of a reply is already waiting when its first
  // bytes are read. Bounded, so that a peer that never stops sending cannot hold the call.
  unsigned char scrap[256];
  unsigned int dropped = 0;
  while (dropped < kReplyCapacity) {
    const ssize_t n = recv(m_socket.GetClientID(), scrap, sizeof(scrap), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<unsigned int>(n);
  }
  OPENSSL_cleanse(scrap, sizeof(scrap));
  return dropped != 0;
}

bool CKavroSocketIns::GetData(void* destination, unsigned int offset, unsigned int count) const {
  if (destination == nullptr || count == 0) return count == 0;
  unsigned char* out = static_cast<unsigned char*>(destination);
  unsigned int available = offset < m_nReplyLength ? m_nReplyLength - offset : 0;
  unsigned int copied = available < count ? available : count;
  if (copied != 0) std::memcpy(out, m_pReply + offset, copied);
  if (copied < count) std::memset(out + copied, 0, count - copied);
  return copied == count;
}

bool CKavroSocketIns::GetAllData(void* destination, unsigned int* length) const {
  if (length == nullptr) return false;
  const unsigned int room = *length;
  *length = m_nReplyLength;
  if (m_nReplyLength > room || (destination == nullptr && m_nReplyLength != 0)) return false;
  if (m_nReplyLength != 0) std::memcpy(destination, m_pReply, m_nReplyLength);
  return true;
}

unsigned int CKavroSocketIns::FailureCode() const noexcept {
  if (m_nErrNo == 0 || m_nErrNo == KAVRO_E_STATUS_BASE + KAVRO_SW_OK) return KAVRO_E_GENERAL;
  return m_nErrNo;
}

void CKavroSocketIns::ThrowFailure() const { KRW::KrwThrow(FailureCode()); }

bool CKavroSocketIns::PeerIsDaemon() {
  uid_t uid = 0;
  const bool known = GetPeerUid(m_socket.GetClientID(), &uid) == 0;
  if (known && IsTrustedPeerUid(uid)) return true;
  KRW_TRACE(g_TokenTrace, kLevelError,
            "CKavroSocketIns slot %u: the socket's owner (uid %d) is not the daemon\n", m_nSlotId,
            known ? static_cast<int>(uid) : -1);
  m_nErrNo = KAVRO_E_NO_CONNECTION;
  return false;
}
