// The PIN pad daemon's listener: the socket of its user, .KavroPinPad_RNB.sock in the folder of
// that user's daemon (PinpadFolder.h), and the accept loop on a thread of its own, which gives every admitted connection a serverWork on a new
// thread.
#ifndef PINPAD_DAEMON_SERVER_LISTEN_H
#define PINPAD_DAEMON_SERVER_LISTEN_H

#include <QObject>

#include <string>

#include "unix/krwunix.fd.h"

class serverManager;

class serverListen : public QObject {
  Q_OBJECT

 public:
  // Sets up the listening socket in folder (initSocket).
  explicit serverListen(const std::string& folder);
  ~serverListen() override;

  // A Unix stream socket at .KavroPinPad_RNB.sock in folder (a file left there is removed
  // first), backlog 5, mode 0600: 0, or -1 when a step fails.
  int initSocket(const std::string& folder);
  bool isListening() const { return m_socket.valid(); }
  // The next connection; failed accepts are retried, so the result is always a connection.
  int acceptSocket();
  void setServerManager(void* manager);

 public slots:
  // For ever: accept, then a worker on a thread of its own for a served peer; peers of another
  // user, and connections beyond the worker limit, are closed at once.
  void onStartListen();

 private:
  KRW::UniqueFd m_socket;
  serverManager* m_manager;
};

#endif
