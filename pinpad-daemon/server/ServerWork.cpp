#include "ServerWork.h"

#include "KeyCallbacks.h"
#include "PinpadClient.h"
#include "RequestRules.h"
#include "krwapi.h"

using namespace pinpad_daemon;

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
  if (!recvInfo(std::chrono::steady_clock::now() +
                std::chrono::milliseconds(kRequestPhaseMs))) {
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
  int descriptor = -1;
  const bool whole =
      ReceiveRequest(m_client.get(), deadline, m_request, descriptor, m_text, m_font);
  if (descriptor >= 0) m_shareSocketFd.reset(descriptor);
  return whole;
}

void serverWork::handleCommonInfo() {
  // Counted before it is handed over, so that no burst passes the limit.
  if (n_workNum.fetch_add(1) >= kMaxRequestsInProgress) {
    // Refused in the request's own reply form: a file request's is one byte, 00 (none chosen).
    const bool fileRequest = m_request.nFunctionType == PINPAD_FUNC_CHOOSE_FILE ||
                             m_request.nFunctionType == PINPAD_FUNC_SAVE_FILE;
    QByteArray busy(fileRequest ? 1 : PINPAD_RESULT_SIZE, 0);
    if (!fileRequest)
      KRW::Helper::BigEndian::UInt32ToBytes(PINPAD_RESULT_FAILED,
                                            reinterpret_cast<unsigned char*>(busy.data()));
    onEndPinpad(busy);
    return;
  }
  m_toManager = connect(this, &serverWork::startPinpad, m_manager, &serverManager::onStartPinpad,
                        Qt::QueuedConnection);
  emit startPinpad(m_shareSocketFd.get(), &m_request);
}

void serverWork::handleOpenLongTimeProcessDlg() {
  if (IsServableWaitRequest(m_request)) {
    // The flag first, the claim second: a dialog that is closing sees the flag when it gives its
    // claim back, and opens again.
    b_longTimeProcessing.store(true);
    if (serverManager::claimWaitDialog()) {
      const QMetaObject::Connection toManager =
          connect(this, &serverWork::startLongTimeProcessDlg, m_manager,
                  &serverManager::onStartLongTimeProcessDlg, Qt::QueuedConnection);
      // The pad type travels by value: this worker and its request are gone before the dialog.
      emit startLongTimeProcessDlg(m_request.nPadType);
      disconnect(toManager);
    }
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
