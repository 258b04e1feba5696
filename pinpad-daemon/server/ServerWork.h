// One connection of the PIN pad daemon, served on a thread of its own: the worker count, the
// request with its descriptor and blocks, then either the hand-over to the main thread and the
// reply, or (a wait request, or anything that fails to arrive whole) the end without reply.
#ifndef PINPAD_DAEMON_SERVER_WORK_H
#define PINPAD_DAEMON_SERVER_WORK_H

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <chrono>
#include <vector>

#include "unix/krwunix.fd.h"

#include "PinpadProtocol.h"
#include "ServerManager.h"

class serverWork : public QObject {
  Q_OBJECT

 public:
  serverWork(int client, serverManager* manager);
  ~serverWork() override;

  // Requests handed to the main thread and not yet answered: the worker count every client reads.
  static std::atomic<int> n_workNum;
  // Workers that exist (connections being served), for the worker limit.
  static int liveWorkers();

 signals:
  void startPinpad(int descriptor, pPinpadDaemonParam request);
  void startLongTimeProcessDlg(unsigned int padType);
  void endWork();

 public slots:
  void onStartWork();
  void onEndPinpad(QByteArray reply);

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // Reads the request, the descriptor and the blocks (ReceiveRequest); false: the connection
  // ends without reply.
  bool recvInfo(Deadline deadline);
  void handleCommonInfo();
  void handleOpenLongTimeProcessDlg();

  static std::atomic<int> s_liveWorkers;

  KRW::UniqueFd m_client;
  KRW::UniqueFd m_shareSocketFd;  // the lent key connection; none: -1
  serverManager* m_manager;
  QMetaObject::Connection m_toManager;
  tagPinpadDaemonParam m_request;
  unsigned char m_text[PINPAD_INSRECV_MAX];
  std::vector<unsigned char> m_font;
};

#endif
