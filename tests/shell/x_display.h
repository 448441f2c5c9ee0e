#pragma once

// A private Xvfb server for the window tests, and the few X requests they make of it: find a
// window by its title, read its size and icon, take its picture, resize it and close it the way
// a window manager does.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace shell_testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  /// The label's clBlue, allowing for the edge of an antialiased glyph.
  bool blue() const { return b >= 200 && r <= 80 && g <= 80; }
};

/// A window's picture, one Rgb per pixel, row by row.
struct Picture {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  const Rgb& at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  /// The smallest rectangle holding every blue pixel left of `max_width` and above
  /// `max_height`: {left, top, right, bottom}; none when there is no blue at all.
  std::optional<std::array<int, 4>> BlueBox(int max_width = INT_MAX,
                                            int max_height = INT_MAX) const {
    std::optional<std::array<int, 4>> box;
    for (int y = 0; y < std::min(height, max_height); ++y) {
      for (int x = 0; x < std::min(width, max_width); ++x) {
        if (!at(x, y).blue()) continue;
        if (!box) box = std::array<int, 4>{x, y, x, y};
        auto& b = *box;
        b[0] = std::min(b[0], x), b[1] = std::min(b[1], y);
        b[2] = std::max(b[2], x), b[3] = std::max(b[3], y);
      }
    }
    return box;
  }
};

/// Xvfb on a display number it picks itself (-displayfd), stopped with the object.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with a test that dies without cleaning up
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (number.empty() || number.back() != '\n') {
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n == 1) {
        number += c;
      } else if (n == 0 || std::chrono::steady_clock::now() > deadline) {
        close(fds[0]);
        throw std::runtime_error("Xvfb did not start");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    close(fds[0]);
    name_ = ":" + number.substr(0, number.size() - 1);
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) throw std::runtime_error("cannot open display " + name_);
  }
  ~XServer() {
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

  /// A mapped top-level window titled `title`, once one appears within `wait`.
  std::optional<Window> FindWindow(const std::string& title,
                                   std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      if (auto w = MappedWindow(title)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  /// The mapped top-level window titled `title` right now.
  std::optional<Window> MappedWindow(const std::string& title) {
    XSync(display_, False);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                   &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(display_, children[i], &name) && name) {
          if (title == name) found = children[i];
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }

  /// Width and height of the window's client area.
  std::pair<int, int> Size(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    return {a.width, a.height};
  }

  /// The square sizes of the images in the window's _NET_WM_ICON, in their order.
  std::vector<int> IconSizes(Window w) {
    Atom net_wm_icon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::vector<int> sizes;
    if (XGetWindowProperty(display_, w, net_wm_icon, 0, 1 << 24, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
      // 32-bit items come as longs: width, height, then width * height ARGB pixels.
      auto* v = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i + 2 <= items;) {
        unsigned long width = v[i], height = v[i + 1];
        sizes.push_back(width == height ? static_cast<int>(width) : -1);
        i += 2 + width * height;
      }
      XFree(data);
    }
    return sizes;
  }

  Picture Take(Window w) {
    auto [width, height] = Size(w);
    XImage* image = XGetImage(display_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) throw std::runtime_error("XGetImage failed");
    Picture p;
    p.width = width;
    p.height = height;
    p.pixels.reserve(static_cast<size_t>(width) * height);
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = __builtin_ctzl(mask);
      return static_cast<int>(((pixel & mask) >> shift) * 255 / (mask >> shift));
    };
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long px = XGetPixel(image, x, y);
        p.pixels.push_back({channel(px, image->red_mask), channel(px, image->green_mask),
                            channel(px, image->blue_mask)});
      }
    }
    XDestroyImage(image);
    return p;
  }

  /// The window's picture once `ready` holds for it (the window paints after it is mapped).
  template <class Ready>
  Picture TakeWhen(Window w, Ready ready,
                   std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    Picture p = Take(w);
    while (!ready(p) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p = Take(w);
    }
    return p;
  }

  void Resize(Window w, int width, int height) {
    XResizeWindow(display_, w, width, height);
    XSync(display_, False);
  }

  /// What a window manager sends for the title bar's close button, Alt+F4 or the system menu.
  void Close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XSync(display_, False);
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace shell_testing
