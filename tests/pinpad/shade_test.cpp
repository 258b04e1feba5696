// The browser-window shade of the base dialog, on a real X server (Xvfb): the window search by
// _NET_WM_PID, class and input focus, the window's rectangle, and a dialog run over the shade
// that follows the browser window when it moves.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ConfirmGui.h"
#include "CustomBaseDialogPrivate.h"
#include "PinpadProtocol.h"
#include "support/ModalDriver.h"
#include "test_time.h"

namespace {

// A test's own X connection with a few windows that stand in for browser windows.
class XDesk {
 public:
  XDesk() : m_c(xcb_connect(nullptr, nullptr)) {
    screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    root = screen->root;
  }
  ~XDesk() { xcb_disconnect(m_c); }
  xcb_connection_t* c() const { return m_c; }

  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = r->atom;
    std::free(r);
    return atom;
  }
  xcb_window_t Window(xcb_window_t parent, int x, int y, int w, int h, std::uint32_t pid, const char* cls) {
    const xcb_window_t id = xcb_generate_id(m_c);
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, id, parent, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    if (pid != 0) {
      xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (cls != nullptr) {
      const std::string value = std::string("inst") + '\0' + cls + '\0';
      xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(value.size()), value.data());
    }
    xcb_map_window(m_c, id);
    Sync();
    return id;
  }
  void Focus(xcb_window_t w) {
    xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    Sync();
  }
  void Move(xcb_window_t w, int x, int y) {
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(m_c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    Sync();
  }
  void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

  xcb_screen_t* screen;
  xcb_window_t root;

 private:
  xcb_connection_t* m_c;
};

TEST(Shade, NoSearchWithoutThePidAtom) {
  XDesk desk;  // a fresh server: nobody has interned _NET_WM_PID yet
  CustomBaseDialogPrivate shade;
  shade.windowsMatchingPid(xcb_connect(nullptr, nullptr), desk.root, 4242);
  EXPECT_TRUE(shade.matchingWindows().isEmpty());
  EXPECT_EQ(shade.getWebXWindow(), 0u);
}

TEST(Shade, FindsTheBrowserWindowByPidClassAndFocus) {
  XDesk desk;
  const xcb_window_t firefox = desk.Window(desk.root, 100, 80, 640, 480, 4242, "Firefox");
  const xcb_window_t inner = desk.Window(firefox, 10, 20, 100, 50, 0, nullptr);
  const xcb_window_t other = desk.Window(desk.root, 0, 0, 50, 50, 9999, "Firefox");
  const xcb_window_t deepin = desk.Window(desk.root, 300, 300, 200, 100, 4242, "Org.deepin.browser");
  const xcb_window_t plain = desk.Window(desk.root, 5, 5, 20, 20, 4242, "Xterm");
  desk.Focus(inner);

  CustomBaseDialogPrivate shade;
  shade.windowsMatchingPid(xcb_connect(nullptr, nullptr), desk.root, 4242);  // owned by shade
  EXPECT_EQ(shade.matchingWindows(), (QList<xcb_window_t>{firefox, deepin, plain}));
  EXPECT_FALSE(shade.matchingWindows().contains(other));
  EXPECT_EQ(shade.getInputFocusWindow(), inner);
  EXPECT_TRUE(shade.isMatchActiveWindow(inner, firefox));
  EXPECT_TRUE(shade.isMatchActiveWindow(firefox, firefox));
  EXPECT_FALSE(shade.isMatchActiveWindow(firefox, inner));
  EXPECT_EQ(shade.getWebXWindow(), firefox);
  EXPECT_EQ(shade.getUosWebXWindow(), 0u);
  desk.Focus(deepin);
  EXPECT_EQ(shade.getWebXWindow(), 0u);
  EXPECT_EQ(shade.getUosWebXWindow(), deepin);
  desk.Focus(plain);
  EXPECT_EQ(shade.getWebXWindow(), 0u);
  EXPECT_EQ(shade.getUosWebXWindow(), 0u);

  EXPECT_EQ(shade.getWebXWindowRect(desk.c(), firefox), QRect(100, 80, 640, 480));
  EXPECT_EQ(shade.getWebXWindowRect(desk.c(), inner), QRect(110, 100, 100, 50));
  EXPECT_EQ(shade.getWebXWindowRect(desk.c(), firefox).right(), 739);
}

std::uint32_t g_polls = 0;
CustomBaseDialogPrivate* g_private = nullptr;
QRect g_shadeGeometry;
bool g_moved = false;  // the browser's window moved and the shade followed it
// Confirmed at the fourth poll once the shade has followed the browser's window, its geometry as
// the last poll saw it.
std::uint32_t PollOnce(std::uint32_t, unsigned char*, std::uint32_t, std::uint8_t, std::int8_t, std::uint32_t,
                       unsigned char*, std::uint32_t*, unsigned char*, std::uint32_t) {
  ++g_polls;
  if (g_private->shadeDialog() != nullptr) g_shadeGeometry = g_private->shadeDialog()->geometry();
  return g_polls < 4 || !g_moved ? PINPAD_POLL_AGAIN : PINPAD_POLL_CONFIRMED;
}

// A dialog run over the shade: the shade covers the part of the browser window that lies on the
// desktop, follows it when it moves, and passes the dialog's acceptance on.
TEST(Shade, DialogRunsOverTheBrowserWindow) {
  XDesk desk;
  const xcb_window_t browser = desk.Window(desk.root, -50, 40, 400, 300, 4242, "Firefox");
  QScopedPointer<QWindow> foreign(QWindow::fromWinId(browser));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

  ConfirmGui gui;
  tagPADPARAM block;
  block.ZeroFill();
  gui.InidParam(3, reinterpret_cast<void*>(&PollOnce), PINPAD_POLL_AGAIN, &block);
  CustomBaseDialogPrivate* d = gui.privatePart();
  g_private = d;
  d->setWebWindow(xcb_connect(nullptr, nullptr), browser, foreign.data());
  ASSERT_TRUE(d->isCallFromWeb());

  ModalDriver driver;
  driver.Then("confirmation over the shade", IsA<ConfirmGui>(), [&](QWidget*) {
    EXPECT_EQ(g_private->shadeDialog()->geometry(), QRect(-50, 40, 400, 300).intersected(area));
    EXPECT_NEAR(g_private->shadeDialog()->windowOpacity(), 0.5, 0.01);
    EXPECT_TRUE(g_private->shadeDialog()->windowFlags() & Qt::FramelessWindowHint);
    desk.Move(browser, 200, 100);
    // The shade follows the browser's window.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const QWidget* shade = g_private->shadeDialog();
          return shade != nullptr &&
                 shade->geometry() == QRect(200, 100, 400, 300).intersected(area);
        },
        rnbtest::ScaledMs(10000)));
    g_moved = true;
  });
  EXPECT_EQ(gui.doModalAndExec(), QDialog::Accepted);
  driver.ExpectAllDone();
  std::uint32_t result = 1;
  gui.GetReturnValue(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(g_shadeGeometry, QRect(200, 100, 400, 300).intersected(area));
  EXPECT_EQ(d->shadeDialog(), nullptr);
}

}  // namespace
