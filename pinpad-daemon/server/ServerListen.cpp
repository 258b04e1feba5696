#include "ServerListen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "KavroSocketUtil.h"
#include "PinpadClient.h"
#include "PinpadFolder.h"
#include "RequestRules.h"
#include "ServerManager.h"
#include "ServerWork.h"

using namespace pinpad_daemon;

namespace {

constexpr int kBacklog = 5;
// Reached through a folder of this user alone; only this user and root connect.
constexpr mode_t kSocketFileMode = 0600;
// A pause after an accept that failed for want of resources, so the loop does not spin.
constexpr useconds_t kAcceptPauseUs = 100 * 1000;

}  // namespace

serverListen::serverListen(const std::string& folder) : QObject(nullptr), m_manager(nullptr) {
  initSocket(folder);
}

serverListen::~serverListen() = default;

int serverListen::initSocket(const std::string& folder) {
  KRW::UniqueFd fd(NewUnixStreamSocket());  // close-on-exec, SO_REUSEADDR, above descriptor 2
  if (!fd.valid()) return -1;
  const std::string path = PinpadSocketIn(folder);
  sockaddr_un address{};
  socklen_t used = 0;
  if (FillUnixAddress(path.c_str(), &address, &used) != 0) return -1;
  // Left by an earlier run (only this user makes names in the folder).
  ::unlink(path.c_str());
  // The mode is set on the socket file itself, never through a link; peers of other users are
  // closed unanswered all the same.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), kBacklog) != 0 ||
      ::fchmodat(AT_FDCWD, path.c_str(), kSocketFileMode, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  m_socket = std::move(fd);
  return 0;
}

int serverListen::acceptSocket() {
  for (;;) {
    const int client = ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
    // A connection that went away before it was taken, or a signal: the next one at once.
    // Anything else (descriptors or memory short): a short pause, then again.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EPROTO)
      ::usleep(kAcceptPauseUs);
  }
}

void serverListen::setServerManager(void* manager) {
  m_manager = static_cast<serverManager*>(manager);
}

void serverListen::onStartListen() {
  QThread* mainThread = QCoreApplication::instance()->thread();
  for (;;) {
    KRW::UniqueFd client(acceptSocket());
    uid_t peer = 0;
    // Peers of another user, and connections beyond the limit, are closed unanswered.
    if (GetPeerUid(client.get(), &peer) != 0 || !IsServedPeer(peer) ||
        serverWork::liveWorkers() >= kMaxWorkers)
      continue;
    auto* worker = new serverWork(client.release(), m_manager);
    auto* thread = new QThread();
    worker->moveToThread(thread);
    // The thread object is released by the main thread's loop once its thread has finished.
    thread->moveToThread(mainThread);
    connect(thread, &QThread::started, worker, &serverWork::onStartWork);
    connect(worker, &serverWork::endWork, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    thread->start();
  }
}
