// The PIN pad daemon's three parts on Qt: serverManager on the main thread runs every request's
// dialog through the PIN pad library, serverListen accepts connections on a thread of its own,
// and one serverWork per connection, each on its own thread, reads a request, hands it to the
// manager and writes the reply.
//
//   listener thread        worker thread (one per client)          main thread
//   accept ──────────────▶ count, request, descriptor, blocks
//                          startPinpad(fd, request) ─────────────▶ onStartPinpad: handleMessage
//                                                                   (a dialog in a nested loop;
//                                                                    requests that arrive meanwhile
//                                                                    are served inside it)
//                          onEndPinpad(reply) ◀──── endPinpad ──── to this worker only
//                          reply, close, end
//
// A wait request (function type 3) hands over only its pad type and ends at once; the wait
// dialog stays open until a request of function type 4 clears the long-operation flag. At most
// one wait dialog is open: a wait request while one is open (or on its way) only keeps it open.
#ifndef PINPAD_DAEMON_SERVER_MANAGER_H
#define PINPAD_DAEMON_SERVER_MANAGER_H

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QWidget>

#include <atomic>
#include <memory>

#include "unix/krwunix.fd.h"

#include "KavroPinpad.h"
#include "PinpadProtocol.h"
#include "TokenCallbacks.h"

typedef tagPinpadDaemonParam* pPinpadDaemonParam;
Q_DECLARE_METATYPE(pPinpadDaemonParam)

class serverListen;

class serverManager : public QWidget {
  Q_OBJECT

 public:
  explicit serverManager(const pinpad_daemon::TokenCallbacks& callbacks =
                             pinpad_daemon::DefaultTokenCallbacks());
  ~serverManager() override;

  // The single-instance lock, the PIN pad library's binding and the listener with its thread.
  // False when another daemon holds the lock or the socket cannot be set up; nothing is served
  // then. lock: the lock the program took as it started (checkSingleProcess), kept by the manager;
  // -1: the manager takes it.
  bool init(int lock = -1);

  // Runs one request on this thread with a block of its own and writes the reply: a 4-byte
  // big-endian result, or for function types 5 and 6 the byte 00. *length: the reply's room on
  // entry (at least 4), its length on return. The request's PIN bytes are wiped afterwards.
  void handleMessage(int descriptor, tagPinpadDaemonParam* request, unsigned char* reply,
                     unsigned int* length);

  // Claims the one wait dialog for a wait request: true when none is open or on its way, and the
  // caller is then to hand its request to this manager; false when one is (it stays open, since
  // the request has set the long-operation flag again). The manager gives the claim back when
  // the dialog has ended.
  static bool claimWaitDialog();

 signals:
  void startListen();
  // The reply of one request; connected only to the worker that sent it, for the emit.
  void endPinpad(QByteArray reply);

 public slots:
  void onStartPinpad(int descriptor, pPinpadDaemonParam request);
  void onStartLongTimeProcessDlg(unsigned int padType);

 private:
  // Function types 5 and 6 (choose or save a file): nothing is shown, the reply is the byte 00.
  static void handleChooseFileMessage(unsigned char* reply, unsigned int* length);

  pinpad_daemon::TokenCallbacks m_callbacks;
  std::unique_ptr<CKavroPinpad> m_binding;
  serverListen* m_listener;  // owned by its thread, which runs for the life of the process
  KRW::UniqueFd m_lock;  // the single-instance lock, held while the manager lives
  static std::atomic<bool> s_waitDialog;  // a wait dialog is open or on its way
  static std::atomic<bool> s_waitAsked;   // a wait request claimed since the dialog opened
};

#endif
