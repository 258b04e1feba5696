// What the control loop calls after every key arrival: the daemon's home-page request, which
// opens the bank's page through the PIN pad daemon when the daemon's settings ask for it.
#ifndef ZIZEWATCH_HOME_PAGE_REQUEST_H
#define ZIZEWATCH_HOME_PAGE_REQUEST_H

#include <cstdint>

class IHomePageRequest {
 public:
  virtual ~IHomePageRequest() = default;
  // Called after the arrival's reply was sent; slot is 0 when the registration failed.
  virtual void OpenWeb(std::uint32_t slot) = 0;
};

#endif
