/*
 * Registers the compiled-in pinpad resources; call_once makes repeat and concurrent calls do it
 * once.
 */
#include "PinpadResources.h"

#include <QtGlobal>

#include <mutex>

static void InitPinpadResources() { Q_INIT_RESOURCE(pinpad); }

void EnsurePinpadResources() {
  static std::once_flag once;
  std::call_once(once, InitPinpadResources);
}
