/*
 * windowsMatchingPid walks the X window tree and collects the windows whose _NET_WM_PID matches.
 * The class lookups pick from that list the window of a class prefix that holds or contains the
 * input focus. setWebWindow stores a browser window and its rectangle, and starts a listener
 * thread that signals on each configure event so the shade is refitted. customShadeDialogExec
 * sizes the shade, makes it transient for the browser QWindow and runs it. The shade then runs the
 * real dialog.
 */
#include "CustomBaseDialogPrivate.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CustomBaseDialog.h"

namespace {

// Owner of an XCB reply (malloc'ed by XCB).
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply) {
  // A failed request gives a null reply, which the callers test before use.
  return Reply<T>(reply, &std::free);
}

// The class part of a window's WM_CLASS property ("instance\0class\0").
QByteArray WindowClass(xcb_connection_t* connection, xcb_window_t window) {
  auto reply = Own(xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  // Only 8-bit string data is parsed; a missing reply or any other format gives an empty class.
  if (!reply || reply->format != 8) return QByteArray();
  const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  const QByteArray both(value, length);
  // For the bytes app, NUL, App, NUL the split is at 3, mid leaves App and a NUL, and truncating
  // at 3 leaves App; a value without any NUL yields nothing.
  const int split = both.indexOf('\0');
  if (split < 0) return QByteArray();
  QByteArray cls = both.mid(split + 1);
  const int end = cls.indexOf('\0');
  if (end >= 0) cls.truncate(end);
  return cls;
}

}  // namespace

// ---- CustomShadeDialog ---------------------------------------------------------------------

CustomShadeDialog::CustomShadeDialog(QWidget* parent) : QDialog(parent), m_child(nullptr), m_firstResize(true) {
  setWindowFlags((windowFlags() & ~Qt::WindowCloseButtonHint) | Qt::FramelessWindowHint);
  setWindowOpacity(0.5);
}

CustomShadeDialog::~CustomShadeDialog() = default;

void CustomShadeDialog::setChild(QDialog* child) {
  setWindowTitle(QString());
  m_child = child;
}

void CustomShadeDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (m_firstResize) {
    m_firstResize = false;
    // Only the first resize schedules the child. The 200 ms delay lets the shade be shown and
    // placed before the child's nested exec blocks inside showChild.
    QTimer::singleShot(200, this, &CustomShadeDialog::showChild);
  }
}

void CustomShadeDialog::showChild() {
  const int result = m_child != nullptr ? m_child->exec() : 0;
  // 1 is QDialog::Accepted, so the child's accept is passed on; every other result, including a
  // missing child, becomes a reject.
  if (result == 1) {
    accept();
  } else {
    reject();
  }
}

// ---- WebWindowPropertyListen ---------------------------------------------------------------

WebWindowPropertyListen::WebWindowPropertyListen()
    : m_webWindow(XCB_WINDOW_NONE), m_connection(nullptr), m_exit(false) {}

WebWindowPropertyListen::~WebWindowPropertyListen() = default;

void WebWindowPropertyListen::setWebWindowInfo(xcb_connection_t* connection, xcb_window_t window) {
  QMutexLocker lock(&m_mutex);
  m_connection = connection;
  m_webWindow = window;
}

void WebWindowPropertyListen::exitThread() {
  QMutexLocker lock(&m_mutex);
  m_exit = true;
}

void WebWindowPropertyListen::onListenWindowEvent() {
  {
    QMutexLocker lock(&m_mutex);
    if (m_connection == nullptr) return;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Selecting structure-notify on the browser window makes the server send configure events when
    // the window moves or is resized.
    xcb_change_window_attributes(m_connection, m_webWindow, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
  }
  for (;;) {
    {
      QMutexLocker lock(&m_mutex);
      if (m_exit) return;
      // The mutex is held while the queue is drained, so setWebWindowInfo and exitThread wait
      // until the queue is empty.
      while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        // Masking with 0x7F drops the sent-event bit, so configure events forwarded by other
        // clients count too; each event is freed, as XCB requires.
        if ((event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY) emit webWindowPropertyChange();
        std::free(event);
      }
    }
    // The loop never returns to this thread's event loop; only the exit flag ends it.
    QThread::msleep(50);
  }
}

// ---- CustomBaseDialogPrivate ---------------------------------------------------------------

CustomBaseDialogPrivate::CustomBaseDialogPrivate()
    : m_netWmPidAtom(XCB_ATOM_NONE),
      m_connection(nullptr),
      m_webWindow(XCB_WINDOW_NONE),
      m_webPid(0),
      m_webQWindow(nullptr),
      m_webWindowRect(),
      m_shadeDialog(nullptr),
      m_thread(new QThread()),
      m_listen(new WebWindowPropertyListen()) {}

CustomBaseDialogPrivate::~CustomBaseDialogPrivate() {
  // The flag must be set first: the listening slot never returns to its event loop, so quit alone
  // would leave wait blocked.
  m_listen->exitThread();
  m_thread->quit();
  m_thread->wait();
  delete m_listen;
  delete m_thread;
  if (m_connection != nullptr) xcb_disconnect(m_connection);
}

void CustomBaseDialogPrivate::setWebWindow(xcb_connection_t* connection, xcb_window_t window,
                                           QWindow* webWindow) {
  // An earlier, different connection is closed; passing the same connection again keeps it open.
  if (m_connection != nullptr && m_connection != connection) xcb_disconnect(m_connection);
  m_connection = connection;
  m_webWindow = window;
  m_webQWindow = webWindow;
  m_webWindowRect = getWebXWindowRect(connection, window);
  m_listen->setWebWindowInfo(connection, window);
  // The listener is moved, connected and started only once, and later calls only hand it the new
  // window. Its slot is reached through the signal so that it runs on the listener thread.
  if (!m_thread->isRunning()) {
    m_listen->moveToThread(m_thread);
    connect(this, &CustomBaseDialogPrivate::lintenWebWindow, m_listen,
            &WebWindowPropertyListen::onListenWindowEvent);
    connect(m_listen, &WebWindowPropertyListen::webWindowPropertyChange, this,
            &CustomBaseDialogPrivate::onWebWindowPropertyChange);
    m_thread->start();
    emit lintenWebWindow();
  }
}

void CustomBaseDialogPrivate::windowsMatchingPid(xcb_connection_t* connection, xcb_window_t root,
                                                 std::uint32_t pid) {
  if (m_connection != nullptr && m_connection != connection) xcb_disconnect(m_connection);
  m_connection = connection;
  m_webPid = pid;
  static const char kName[] = "_NET_WM_PID";
  auto atom = Own(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof(kName) - 1, kName), nullptr));
  m_netWmPidAtom = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
  if (m_netWmPidAtom != XCB_ATOM_NONE) search(root);
}

void CustomBaseDialogPrivate::search(xcb_window_t window) {
  auto pid = Own(xcb_get_property_reply(
      m_connection, xcb_get_property(m_connection, 0, window, m_netWmPidAtom, XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  // A window counts only when the property holds one 32-bit value equal to the pid. Its children
  // are then searched in turn, depth first.
  if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) == 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(pid.get()), sizeof(value));
    if (value == m_webPid) m_windows.append(window);
  }
  auto tree = Own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) search(children[i]);
}

xcb_window_t CustomBaseDialogPrivate::getInputFocusWindow() {
  if (m_connection == nullptr) return XCB_WINDOW_NONE;
  auto focus = Own(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
  return focus ? focus->focus : xcb_window_t{XCB_WINDOW_NONE};
}

bool CustomBaseDialogPrivate::isMatchActiveWindow(xcb_window_t focus, xcb_window_t window) {
  if (m_connection == nullptr) return false;
  xcb_window_t current = focus;
  while (current != XCB_WINDOW_NONE) {
    if (current == window) return true;
    auto tree = Own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, current), nullptr));
    if (!tree || current == tree->root) return false;
    current = tree->parent;
  }
  return false;
}

xcb_window_t CustomBaseDialogPrivate::webWindowOfClass(const char* classPrefix) {
  if (m_connection == nullptr) return XCB_WINDOW_NONE;
  const xcb_window_t focus = getInputFocusWindow();
  for (xcb_window_t window : m_windows) {
    // Windows are tried in the order search found them; the first whose class starts with the
    // prefix and that holds the focus is returned.
    if (WindowClass(m_connection, window).startsWith(classPrefix) && isMatchActiveWindow(focus, window)) {
      return window;
    }
  }
  return XCB_WINDOW_NONE;
}

xcb_window_t CustomBaseDialogPrivate::getWebXWindow() { return webWindowOfClass("Firefox"); }

xcb_window_t CustomBaseDialogPrivate::getUosWebXWindow() { return webWindowOfClass("Org.deepin.browser"); }

QRect CustomBaseDialogPrivate::getWebXWindowRect(xcb_connection_t* connection, xcb_window_t window) {
  if (connection == nullptr) return QRect();
  auto geometry = Own(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
  if (!geometry) return QRect();
  auto origin = Own(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, window, geometry->root, 0, 0), nullptr));
  if (!origin) return QRect();
  return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

void CustomBaseDialogPrivate::setCustomShadeDialogGeometry() {
  if (m_shadeDialog == nullptr) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = m_webWindowRect.intersected(screen->availableGeometry());
  if (area.isValid() && !area.isEmpty()) m_shadeDialog->setGeometry(area);
}

int CustomBaseDialogPrivate::customShadeDialogExec(CustomBaseDialog* dialog) {
  std::unique_ptr<CustomShadeDialog> shade(new CustomShadeDialog(nullptr));
  m_shadeDialog = shade.get();
  shade->setChild(dialog);
  setCustomShadeDialogGeometry();
  // winId creates the native window, so windowHandle is not null and the transient parent can be
  // set before exec.
  shade->winId();
  if (QWindow* handle = shade->windowHandle()) handle->setTransientParent(m_webQWindow);
  const int result = shade->exec();
  // The pointer is cleared before the shade is destroyed at scope end, so a late configure signal
  // finds no shade to move.
  m_shadeDialog = nullptr;
  return result;
}

void CustomBaseDialogPrivate::onWebWindowPropertyChange() {
  const QRect rect = getWebXWindowRect(m_connection, m_webWindow);
  // An unchanged rectangle, as from a configure event that only restacks the window, is not
  // reapplied.
  if (rect != m_webWindowRect) {
    m_webWindowRect = rect;
    setCustomShadeDialogGeometry();
  }
}
