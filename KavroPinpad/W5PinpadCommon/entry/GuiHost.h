// Where the PIN pad's dialogs and callbacks run: on the thread of the process's QApplication, or
// on the library's own GUI thread in a process without one (see PinpadApi.h).
#ifndef PINPAD_GUI_HOST_H
#define PINPAD_GUI_HOST_H

#include <cstdint>
#include <functional>

namespace PinpadHost {

// Runs request on the GUI thread and returns its result; 0xE011FFFF when no dialog can be shown
// (a QCoreApplication without widgets, or no platform to start one on). Requests handed over
// from other threads run one after another.
std::uint32_t RunWithDialogs(const std::function<std::uint32_t()>& request);

// Whether a QApplication could start here: QT_QPA_PLATFORM names offscreen or minimal, or the
// platform is xcb (the default) and an X display answers.
bool PlatformAvailable();

}  // namespace PinpadHost

#endif
