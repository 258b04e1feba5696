// Export mark of the PIN pad library's families. libW5Pinpad_RNB builds its sources with
// RNB_EXPORTS_PINPAD=1; anything else that compiles them keeps the symbols hidden.
#ifndef PINPAD_EXPORT_H
#define PINPAD_EXPORT_H

#include "krwexport.h"

#if defined(RNB_EXPORTS_PINPAD) && RNB_EXPORTS_PINPAD
#define PINPAD_EXPORT RNB_EXPORT
#else
#define PINPAD_EXPORT
#endif

#endif
