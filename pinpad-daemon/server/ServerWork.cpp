#include "ServerWork.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KeyCallbacks.h"
#include "PinpadClient.h"
#include "RequestRules.h"

using namespace pinpad_daemon;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the connection can be read, at most until the deadline.
bool ReadableBefore(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Exactly count bytes before the deadline; false on a time-out, an error or the end of the stream.
bool ReadBefore(int fd, void* buffer, std::size_t count, Clock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    if (!ReadableBefore(fd, deadline)) return false;
    const ssize_t n = ::read(fd, p + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::atomic<int> serverWork::n_workNum{0};
std::atomic<int> serverWork::s_liveWorkers{0};

serverWork::serverWork(int client, serverManager* manager)
    : QObject(nullptr), m_client(client), m_manager(manager), m_text() {
  m_request.ZeroFill();
  s_liveWorkers.fetch_add(1);
}

serverWork::~serverWork() {
  WipePins(m_request.padParam);
  s_liveWorkers.fetch_sub(1);
}

int serverWork::liveWorkers() { return s_liveWorkers.load(); }

void serverWork::onStartWork() {
  const std::int32_t count = n_workNum.load();
  Writen(m_client.get(), &count, sizeof(count));  // a client that has gone is seen at the next read
  if (!recvInfo(Clock::now() + std::chrono::milliseconds(kRequestPhaseMs))) {
    m_client.reset();
    emit endWork();
    return;
  }
  if (m_request.nFunctionType == PINPAD_FUNC_OPEN_WAIT) {
    handleOpenLongTimeProcessDlg();
    return;
  }
  if (m_request.nFunctionType == PINPAD_FUNC_CLOSE_WAIT) b_longTimeProcessing.store(false);
  handleCommonInfo();
}

bool serverWork::recvInfo(Deadline deadline) {
  m_request.ZeroFill();
  if (!ReadBefore(m_client.get(), &m_request, sizeof(m_request), deadline)) return false;
  DropForeignPointers(m_request);
  if (m_request.bHasDescriptor != 0) {
    // No usable descriptor message: the request runs without a key connection.
    int descriptor = -1;
    if (ReadableBefore(m_client.get(), deadline) &&
        recvShareSocketFd(m_client.get(), &descriptor) == 0)
      m_shareSocketFd.reset(descriptor);
  }
  if (m_request.nFunctionType == PINPAD_FUNC_BUTTON &&
      m_request.nPadType == PAD_USE_TYPE_SIGNCONFIRM)
    return recvSigInfo(deadline);
  return true;
}

void serverWork::cleanSigInfo() {
  std::memset(m_text, 0, sizeof(m_text));
  std::vector<unsigned char>().swap(m_font);
}

bool serverWork::recvSigInfo(Deadline deadline) {
  cleanSigInfo();
  std::uint32_t textLength = 0;
  if (!ReadBefore(m_client.get(), &textLength, sizeof(textLength), deadline) ||
      textLength > kMaxTextBlock ||
      (textLength > 0 && !ReadBefore(m_client.get(), m_text, textLength, deadline)))
    return false;
  std::uint32_t fontLength = 0;
  if (!ReadBefore(m_client.get(), &fontLength, sizeof(fontLength), deadline) ||
      fontLength > kMaxFontBlock)
    return false;
  if (fontLength > 0) {
    m_font.resize(fontLength);
    if (!ReadBefore(m_client.get(), m_font.data(), fontLength, deadline)) return false;
  }
  // The copy points at this worker's buffers and holds the lengths that arrived.
  tagPADPARAM& p = m_request.padParam;
  p.pbInsRecv = m_text;
  p.nInsRecvLen = textLength;
  p.pbFontMap = fontLength > 0 ? m_font.data() : nullptr;
  p.nFontMapLen = fontLength;
  return true;
}

void serverWork::handleCommonInfo() {
  m_toManager = connect(this, &serverWork::startPinpad, m_manager, &serverManager::onStartPinpad,
                        Qt::QueuedConnection);
  emit startPinpad(m_shareSocketFd.get(), &m_request);
  n_workNum.fetch_add(1);
}

void serverWork::handleOpenLongTimeProcessDlg() {
  if (IsServableWaitRequest(m_request)) {
    b_longTimeProcessing.store(true);
    const QMetaObject::Connection toManager =
        connect(this, &serverWork::startLongTimeProcessDlg, m_manager,
                &serverManager::onStartLongTimeProcessDlg, Qt::QueuedConnection);
    // The pad type travels by value: this worker and its request are gone before the dialog.
    emit startLongTimeProcessDlg(m_request.nPadType);
    disconnect(toManager);
  }
  m_client.reset();
  emit endWork();
}

void serverWork::onEndPinpad(QByteArray reply) {
  const std::uint32_t length = static_cast<std::uint32_t>(reply.size());
  // A client that has gone gets nothing; the worker ends as usual.
  if (Writen(m_client.get(), &length, sizeof(length)) == static_cast<int>(sizeof(length)) &&
      length > 0)
    Writen(m_client.get(), reply.constData(), length);
  m_shareSocketFd.reset();
  m_client.reset();
  WipePins(m_request.padParam);
  n_workNum.fetch_sub(1);
  disconnect(m_toManager);
  emit endWork();
}
