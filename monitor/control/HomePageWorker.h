// The home-page requests of key arrivals, run one after the other on a thread of their own: the
// PIN pad client may spend seconds trying to reach the PIN pad daemon and then waits for as long
// as the daemon takes, while the control loop must go on serving its clients.
#ifndef ZIZEWATCH_HOME_PAGE_WORKER_H
#define ZIZEWATCH_HOME_PAGE_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "control/HomePageRequest.h"

class CHomePageWorker : public IHomePageRequest {
 public:
  // What runs for each arrival, on the worker thread; ::OpenWeb by default.
  using Request = std::function<void(std::uint32_t slot)>;

  CHomePageWorker();
  explicit CHomePageWorker(Request request);
  // Drops the arrivals not yet taken and waits for the one running.
  ~CHomePageWorker() override;
  CHomePageWorker(const CHomePageWorker&) = delete;
  CHomePageWorker& operator=(const CHomePageWorker&) = delete;

  // Queues the arrival and returns at once (the thread starts with the first one). Never throws:
  // an arrival that cannot be queued is traced and dropped.
  void OpenWeb(std::uint32_t slot) override;

 private:
  void Run();

  Request m_request;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::uint32_t> m_slots;
  bool m_stop = false;
  std::thread m_thread;
};

#endif
