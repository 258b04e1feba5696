// The home-page worker thread.
#include "control/HomePageWorker.h"

#include <exception>
#include <utility>

#include "control/KavroHandlerConfig.h"
#include "krwcategories.h"
#include "krwtrace.h"

// Delegates with the free ::OpenWeb, which reads the settings file anew for each arrival.
CHomePageWorker::CHomePageWorker() : CHomePageWorker(&::OpenWeb) {}

CHomePageWorker::CHomePageWorker(Request request) : m_request(std::move(request)) {}

CHomePageWorker::~CHomePageWorker() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Set under the lock, so Run sees it at its next check and returns; the arrivals cleared here
    // are dropped and never run.
    m_stop = true;
    m_slots.clear();
  }
  m_wake.notify_all();
  // Joins only if an arrival ever started the thread, and waits for a request already in
  // m_request.
  if (m_thread.joinable()) m_thread.join();
}

void CHomePageWorker::OpenWeb(std::uint32_t slot) {
  try {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return;
    m_slots.push_back(slot);
    // The thread starts under the lock, so two arrivals cannot both start one; a failing push_back
    // or thread start throws and lands in the catch below.
    if (!m_thread.joinable()) m_thread = std::thread(&CHomePageWorker::Run, this);
  } catch (const std::exception& e) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "OpenWeb(%u) dropped: %s\n", slot,
              e.what());
    return;
  }
  m_wake.notify_one();
}

void CHomePageWorker::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_slots.empty(); });
    if (m_stop) return;
    const std::uint32_t slot = m_slots.front();
    m_slots.pop_front();
    // Unlocked while the request runs, so OpenWeb can queue more arrivals meanwhile.
    lock.unlock();
    try {
      m_request(slot);
    } catch (const std::exception& e) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "OpenWeb(%u) failed: %s\n", slot,
                e.what());
    } catch (...) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "OpenWeb(%u) failed\n", slot);
    }
    lock.lock();
  }
}
