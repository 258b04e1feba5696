// Where the PIN pad's dialogs and callbacks run: on the thread of the process's QApplication, or
// on the library's own GUI thread in a process without one (see PinpadApi.h).
#ifndef PINPAD_GUI_HOST_H
#define PINPAD_GUI_HOST_H

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace PinpadHost {

// Runs request on the GUI thread and returns its result; 0xE011FFFF when no dialog can be shown
// (a QCoreApplication without widgets, or no platform to start one on). Requests handed over
// from other threads run one after another.
std::uint32_t RunWithDialogs(const std::function<std::uint32_t()>& request);

// The platform the library's own QApplication starts on, from the list in QT_QPA_PLATFORM
// ("wayland;xcb"; each entry a name with options after a colon): the first entry that is
// offscreen or minimal, or xcb while an X display answers; when no entry fits (or the list is
// empty), xcb while an X display answers. Other platforms are never chosen, since a platform that
// fails to start ends the whole process. Empty when nothing can start.
QByteArray ChoosePlatform();
// Whether a QApplication could start here: ChoosePlatform() finds one.
bool PlatformAvailable();

}  // namespace PinpadHost

#endif
