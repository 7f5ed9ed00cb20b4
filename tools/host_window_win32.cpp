/*
 * Creates black top-level and child windows of one window class and turns their messages into Key
 * values. Each play window carries a pointer to the display's State, through which windowProc
 * appends to the keys queue; poll pumps the thread's messages and hands that queue over. Messages
 * go to the thread that created the window, so creating and polling belong on the same thread and
 * the queue has no lock. WM_CLOSE merely queues Key::kQuit, and the window stays until destroy or
 * the destructor.
 */
#include <windows.h>

#include <chrono>
#include <deque>

#include "host_window.h"

namespace qvplay {

namespace {

const char kWindowClass[] = "qvplay.play";

// The window procedure's reach into the state of the display the window
// belongs to: set on creation, read only on the thread that owns both.
template <class State>
State* stateOf(HWND hwnd) {
  return reinterpret_cast<State*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

// Letter keys have the uppercase character as their virtual key code whatever the Shift state, so
// 'S' matches both cases. For an unmapped key the result is false and `key` is left unset.
bool keyOf(WPARAM vk, Key& key) {
  switch (vk) {
    case VK_SPACE:
      key = Key::kPause;
      return true;
    case 'S':
      key = Key::kStep;
      return true;
    case VK_LEFT:
      key = Key::kSeekBack;
      return true;
    case VK_RIGHT:
      key = Key::kSeekForward;
      return true;
    case VK_ADD:
    case VK_OEM_PLUS:  // the '=' key, '+' with shift
      key = Key::kFaster;
      return true;
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
      key = Key::kSlower;
      return true;
    case 'P':
      key = Key::kSnapshot;
      return true;
    case 'R':
      key = Key::kRecord;
      return true;
    case 'Q':
    case VK_ESCAPE:
      key = Key::kQuit;
      return true;
    default:
      return false;
  }
}

// The outer size of a top-level window whose client area is w x h.
SIZE outerSize(int w, int h, DWORD style) {
  // The call pushes the corners outwards, so left and top turn negative. With a frame of, say, 8
  // pixels and 31 at the top, a 100 x 50 client becomes (-8, -31, 108, 58), an outer size of 116 x
  // 89.
  RECT r{0, 0, w, h};
  AdjustWindowRect(&r, style, FALSE);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// WS_CLIPCHILDREN keeps the top's black background from being painted over its children.
constexpr DWORD kTopStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

}  // namespace

struct HostDisplay::State {
  bool open = false;
  std::deque<Key> keys;
  std::vector<QvWindowHandle> tops;

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // lpCreateParams is the last argument of CreateWindowExA: the State for play windows, null for
    // the probe in open().
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lp);
      SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Still null for the probe and for messages that precede WM_NCCREATE; those get the default
    // handling.
    State* state = stateOf<State>(hwnd);
    if (state != nullptr) {
      Key key;
      switch (msg) {
        case WM_CLOSE:
          // Closing is the program's decision, after the port is freed.
          state->keys.push_back(Key::kQuit);
          // Passing WM_CLOSE on to DefWindowProcA would destroy the window at once.
          return 0;
        case WM_KEYDOWN:
          if (keyOf(wp, key)) state->keys.push_back(key);
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
  }

  void pump() {
    MSG msg;
    // The null window handle takes messages for all windows of this thread, not just the ones
    // created here.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
};

HostDisplay::HostDisplay() : m_state(new State) {}

HostDisplay::~HostDisplay() {
  // DestroyWindow calls windowProc before it returns, and that reads the State, so the windows
  // have to go while m_state is alive.
  for (QvWindowHandle w : m_state->tops) DestroyWindow(reinterpret_cast<HWND>(w));
  m_state->pump();
}

bool HostDisplay::isOpen() const { return m_state->open; }

bool HostDisplay::open() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &State::windowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = kWindowClass;
  // A later HostDisplay in the same process finds the class registered already, which is no
  // failure.
  if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // A window system that cannot show windows (no display behind it) fails
  // here rather than on the play window.
  HWND probe = CreateWindowExA(0, kWindowClass, "", kTopStyle, 0, 0, 16, 16, nullptr, nullptr,
                               wc.hInstance, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  m_state->open = true;
  return true;
}

std::string HostDisplay::name() const { return m_state->open ? "the desktop" : ""; }

QvWindowHandle HostDisplay::createTop(int w, int h, const std::string& title) {
  SIZE outer = outerSize(w, h, kTopStyle);
  // Without WS_VISIBLE the window stays hidden until showAll.
  HWND hwnd = CreateWindowExA(0, kWindowClass, title.c_str(), kTopStyle, 0, 0, outer.cx, outer.cy,
                              nullptr, nullptr, GetModuleHandleA(nullptr), m_state.get());
  if (hwnd == nullptr) return 0;
  auto handle = reinterpret_cast<QvWindowHandle>(hwnd);
  m_state->tops.push_back(handle);
  return handle;
}

QvWindowHandle HostDisplay::createChild(QvWindowHandle parent, int x, int y, int w, int h) {
  // Visible from the start, but it shows only once its parent does. It is not added to tops, since
  // destroying the parent destroys it too.
  HWND hwnd = CreateWindowExA(0, kWindowClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, x, y, w,
                              h, reinterpret_cast<HWND>(parent), nullptr, GetModuleHandleA(nullptr),
                              m_state.get());
  return reinterpret_cast<QvWindowHandle>(hwnd);
}

void HostDisplay::showAll() {
  for (QvWindowHandle top : m_state->tops) {
    HWND hwnd = reinterpret_cast<HWND>(top);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
  }
  // Let the window system settle the new windows before the first frames.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    m_state->pump();
  }
}

void HostDisplay::resize(QvWindowHandle window, int w, int h) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  // A child has no frame, so its outer size is the client size; a top needs the frame added.
  const bool top = (GetWindowLongA(hwnd, GWL_STYLE) & WS_CHILD) == 0;
  SIZE outer = top ? outerSize(w, h, kTopStyle) : SIZE{w, h};
  SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  m_state->pump();
}

void HostDisplay::destroy(QvWindowHandle window) {
  for (auto it = m_state->tops.begin(); it != m_state->tops.end(); ++it) {
    if (*it == window) {
      m_state->tops.erase(it);
      break;
    }
  }
  DestroyWindow(reinterpret_cast<HWND>(window));
  m_state->pump();
}

std::vector<Key> HostDisplay::poll(int timeoutMs) {
  // The wait below wakes for newly arrived input, not for messages already seen in the queue, so
  // these are dispatched first. Any message ends the wait, not just a key, so the result can be
  // empty before the timeout is up.
  m_state->pump();
  if (m_state->keys.empty() && timeoutMs > 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(timeoutMs), QS_ALLINPUT);
    m_state->pump();
  }
  std::vector<Key> keys(m_state->keys.begin(), m_state->keys.end());
  m_state->keys.clear();
  return keys;
}

}  // namespace qvplay
