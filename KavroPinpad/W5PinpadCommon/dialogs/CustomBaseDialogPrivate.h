// The browser-window shade of the base dialog: finds the browser's X window by process id,
// window class and input focus (through XCB; the library links no Xlib), lays a half-transparent
// frameless dialog over it and runs the requested dialog inside it, following the browser
// window's moves. It is active only once a browser window has been set (setWebWindow), which
// nothing in the system does; the queries are usable on any X connection given to them.
#ifndef PINPAD_CUSTOM_BASE_DIALOG_PRIVATE_H
#define PINPAD_CUSTOM_BASE_DIALOG_PRIVATE_H

#include <QDialog>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdint>

class CustomBaseDialog;
class QWindow;

// The half-transparent frameless dialog laid over the browser window; it runs its child
// dialog modally once it has been shown and sized.
class CustomShadeDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CustomShadeDialog(QWidget* parent = nullptr);
  ~CustomShadeDialog() override;

  void setChild(QDialog* child);

 public slots:
  void showChild();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QDialog* m_child;  // not owned
  bool m_firstResize;
};

// Watches the browser window for configure events on a thread of its own.
class WebWindowPropertyListen : public QObject {
  Q_OBJECT

 public:
  WebWindowPropertyListen();
  ~WebWindowPropertyListen() override;

  void setWebWindowInfo(xcb_connection_t* connection, xcb_window_t window);
  void exitThread();

 signals:
  void webWindowPropertyChange();

 public slots:
  void onListenWindowEvent();

 private:
  QMutex m_mutex;
  xcb_window_t m_webWindow;
  xcb_connection_t* m_connection;
  bool m_exit;
};

class CustomBaseDialogPrivate : public QObject {
  Q_OBJECT

 public:
  CustomBaseDialogPrivate();
  // Closes the X connection when one is set, ends the listener and its thread.
  ~CustomBaseDialogPrivate() override;

  bool isCallFromWeb() const { return m_webQWindow != nullptr; }
  // Makes the shade active for a browser window: the connection (owned from now on), its X
  // window and the QWindow that wraps it. Nothing in the system calls it.
  void setWebWindow(xcb_connection_t* connection, xcb_window_t window, QWindow* webWindow);

  // Lists the windows below root whose _NET_WM_PID is pid (only when the atom exists). The
  // connection is kept (and owned) for the queries that follow.
  void windowsMatchingPid(xcb_connection_t* connection, xcb_window_t root, std::uint32_t pid);
  void search(xcb_window_t window);
  const QList<xcb_window_t>& matchingWindows() const { return m_windows; }
  xcb_window_t getInputFocusWindow();
  // True when window is the focus window or the focus window lies below it.
  bool isMatchActiveWindow(xcb_window_t focus, xcb_window_t window);
  // The first listed window of a class beginning with "Firefox" (or "Org.deepin.browser") that
  // holds the input focus; 0 when there is none.
  xcb_window_t getWebXWindow();
  xcb_window_t getUosWebXWindow();
  // The window's rectangle in root coordinates.
  QRect getWebXWindowRect(xcb_connection_t* connection, xcb_window_t window);
  // Fits the shade to the browser window within the available desktop area; an empty
  // intersection changes nothing.
  void setCustomShadeDialogGeometry();
  int customShadeDialogExec(CustomBaseDialog* dialog);
  void setWebWindowRect(const QRect& rect) { m_webWindowRect = rect; }
  CustomShadeDialog* shadeDialog() const { return m_shadeDialog; }

 signals:
  void lintenWebWindow();

 public slots:
  void onWebWindowPropertyChange();

 private:
  xcb_window_t webWindowOfClass(const char* classPrefix);

  xcb_atom_t m_netWmPidAtom;
  xcb_connection_t* m_connection;
  xcb_window_t m_webWindow;
  std::uint32_t m_webPid;
  QList<xcb_window_t> m_windows;
  QWindow* m_webQWindow;
  QRect m_webWindowRect;
  CustomShadeDialog* m_shadeDialog;
  QThread* m_thread;
  WebWindowPropertyListen* m_listen;
};

#endif
