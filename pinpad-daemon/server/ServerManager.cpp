#include "ServerManager.h"

#include <unistd.h>

#include <QThread>

#include <cstring>
#include <string>

#include "KavroPaths.h"
#include "KeyCallbacks.h"
#include "PinpadClient.h"
#include "PinpadFolder.h"
#include "RequestKey.h"
#include "RequestRules.h"
#include "ServerListen.h"
#include "ServerWork.h"
#include "SingleInstance.h"
#include "krwapi.h"

using namespace pinpad_daemon;

namespace {

// The wait dialog works on no key connection: -1.
constexpr std::uint32_t kNoDevice = 0xFFFFFFFFu;

}  // namespace

serverManager::serverManager(const TokenCallbacks& callbacks)
    : QWidget(nullptr), m_callbacks(callbacks), m_listener(nullptr) {}

serverManager::~serverManager() = default;

bool serverManager::init(int lock) {
  m_lock.reset(lock);
  // The folder of this user's daemon, where only this user makes names: the lock and the socket
  // are both there, found once.
  const std::string folder = PinpadDaemonFolder(::geteuid(), true);
  if (folder.empty()) return false;
  if (!m_lock.valid()) m_lock.reset(checkSingleProcess(folder));
  if (!m_lock.valid()) return false;
  qRegisterMetaType<pPinpadDaemonParam>("pPinpadDaemonParam");
  m_binding = std::make_unique<CKavroPinpad>(KavroPaths::kPinpadLibrary);

  auto* listener = new serverListen(folder);
  if (!listener->isListening()) {
    delete listener;
    m_lock.reset();
    return false;
  }
  auto* thread = new QThread();
  listener->setServerManager(this);
  listener->moveToThread(thread);
  connect(thread, &QThread::finished, listener, &QObject::deleteLater);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  connect(this, &serverManager::startListen, listener, &serverListen::onStartListen);
  m_listener = listener;
  thread->start();
  emit startListen();
  return true;
}

void serverManager::onStartPinpad(int descriptor, pPinpadDaemonParam request) {
  // The worker that asked; it waits for this reply, so it outlives the request.
  serverWork* worker = qobject_cast<serverWork*>(sender());
  unsigned char reply[PINPAD_REPLY_CAPACITY] = {};
  unsigned int length = sizeof(reply);
  handleMessage(descriptor, request, reply, &length);
  if (worker == nullptr) return;
  // Connected for this one emit: a request answered inside another's dialog must not reach the
  // outer request's worker.
  const QMetaObject::Connection toWorker = connect(this, &serverManager::endPinpad, worker,
                                                   &serverWork::onEndPinpad, Qt::QueuedConnection);
  emit endPinpad(QByteArray(reinterpret_cast<const char*>(reply), static_cast<int>(length)));
  disconnect(toWorker);
}

void serverManager::handleMessage(int descriptor, tagPinpadDaemonParam* request,
                                  unsigned char* reply, unsigned int* length) {
  if (request == nullptr || reply == nullptr || length == nullptr || *length < PINPAD_RESULT_SIZE)
    return;
  // The request's own block: a request served inside this one's dialog has another, so neither
  // sees the other's slot, PINs, tries or display text.
  tagPADPARAM block;
  std::memcpy(static_cast<void*>(&block), &request->padParam, sizeof(block));
  std::uint32_t result = PINPAD_RESULT_FAILED;
  switch (request->nFunctionType) {
    case PINPAD_FUNC_PIN:
      if (m_binding != nullptr && IsServablePinRequest(*request)) {
        void* callback = PinCallbackFor(m_callbacks, request->nPadType);
        // The PIN goes to the key the client names, or to none.
        const CRequestKeyBinding key(block, m_callbacks.tokenParam);
        if (callback != nullptr && key.Holds())
          result = m_binding->Indicator(&block, nullptr, callback, 0, nullptr);
      }
      break;
    case PINPAD_FUNC_BUTTON:
      if (m_binding != nullptr && IsServableButtonRequest(*request)) {
        const PinpadButtonPollCallback poll =
            request->nPadType == PAD_USE_TYPE_SIGNCONFIRM ? &SignPoll : &ButtonPoll;
        result = m_binding->CreateKey(&block, static_cast<std::uint32_t>(descriptor),
                                      reinterpret_cast<void*>(poll), request->nPadType, nullptr);
      }
      break;
    case PINPAD_FUNC_CHOOSE_FILE:
    case PINPAD_FUNC_SAVE_FILE:
      WipePins(block);
      WipePins(request->padParam);
      handleChooseFileMessage(reply, length);
      return;
    default:
      break;
  }
  WipePins(block);
  WipePins(request->padParam);
  KRW::Helper::BigEndian::UInt32ToBytes(result, reply);
  *length = PINPAD_RESULT_SIZE;
}

void serverManager::handleChooseFileMessage(unsigned char* reply, unsigned int* length) {
  reply[0] = 0;
  *length = 1;
}

std::atomic<bool> serverManager::s_waitDialog{false};
std::atomic<bool> serverManager::s_waitAsked{false};

bool serverManager::claimWaitDialog() {
  // Marked before the claim: a dialog that is closing and gives its claim back after this
  // request found it held sees the mark.
  s_waitAsked.store(true);
  return !s_waitDialog.exchange(true);
}

void serverManager::onStartLongTimeProcessDlg(unsigned int padType) {
  for (;;) {
    s_waitAsked.store(false);
    if (m_binding != nullptr) {
      // The binding's own block as its constructor made it: a wait dialog reads nothing of a
      // request.
      tagPADPARAM block;
      std::memcpy(static_cast<void*>(&block), m_binding->GetParam(), sizeof(block));
      m_binding->CreateKey(&block, kNoDevice, reinterpret_cast<void*>(&X_IsLongTimeProcessingEnd),
                           padType, nullptr);
    }
    s_waitDialog.store(false);
    // A wait request that came while the dialog was closing found it still claimed and set the
    // flag again: the dialog opens again, unless that request's own claim is on its way. Only
    // for such a request: a dialog that could not open (no PIN pad library) ends with the flag
    // still set, and is not tried again until the next wait request.
    if (m_binding == nullptr || !b_longTimeProcessing.load() || !s_waitAsked.load() ||
        !claimWaitDialog())
      return;
  }
}
