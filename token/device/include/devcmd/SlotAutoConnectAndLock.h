// The per-call connection guard of the token API: binds a fresh CKavroSocketIns to a slot and
// connects it for the duration of one API call; the connection closes when the guard goes, on
// whichever path the call ends. Two calls use two connections: the daemon serialises a key.
// While the calling thread's work on the slot is bound to an arrival of its key
// (devcmd/KeyArrival.h), the connection must reach that arrival.
#ifndef KAVRO_SLOT_AUTO_CONNECT_H
#define KAVRO_SLOT_AUTO_CONNECT_H

#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyArrival.h"
#include "devcmd/OwnStoreWrites.h"
#include "unix/krwunix.sync.h"

class CSlotAutoConnectAndLock {
 public:
  // Init and ConnectSocket; a failed connection, or one that reaches another arrival of the key
  // than the thread's binding names, throws 0x8010002E.
  CSlotAutoConnectAndLock(CKavroSocketIns& socket, unsigned int slot) : m_socket(socket) {
    m_socket.Init(slot);
    m_socket.ConnectSocket();
    if (slot == 0) return;
    try {
      devcmd::CheckBoundArrival(m_socket, slot);
    } catch (...) {
      m_socket.CloseSocket();
      throw;
    }
  }
  // A connection that wrote the store tells the calling thread's tallies its writes first.
  ~CSlotAutoConnectAndLock() {
    devcmd::COwnStoreWrites::NoteClosing(m_socket, m_socket.GetSlotID());
    m_socket.CloseSocket();
  }
  CSlotAutoConnectAndLock(const CSlotAutoConnectAndLock&) = delete;
  CSlotAutoConnectAndLock& operator=(const CSlotAutoConnectAndLock&) = delete;

  CKavroSocketIns* operator->() const noexcept { return &m_socket; }
  CKavroSocketIns& Get() const noexcept { return m_socket; }

 private:
  CKavroSocketIns& m_socket;
  KRW::CCriticalSection m_cs;  // never entered: the guard serialises nothing
};

#endif
