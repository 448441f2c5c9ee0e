#pragma once

#include <QApplication>
#include <QWidget>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace server {
class TServerContainer1;
}

namespace shell {

/// The server container; set from allocation until it is destroyed. It lives here because the
/// shell alone creates it.
extern server::TServerContainer1* ServerContainer1;

/// The application object: Qt's, plus what the program expects of it. It owns what CreateForm
/// makes and destroys it the last created first; the first window it creates is the main
/// window, whose closing ends the message loop; an exception that escapes the handling of an
/// event is reported and the loop goes on.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  /// Allocates a T, stores it in `global` before its construction runs, constructs it from
  /// `args` and owns it. When the construction throws, `global` is reset to empty and the
  /// exception goes on.
  template <class T, class... Args>
  void CreateForm(T*& global, Args&&... args);

  /// Shows the main window and dispatches events until the loop is told to end.
  void Run();
  /// Destroys every component CreateForm made, the last created first, resetting its global.
  void DestroyComponents();

  /// The platform's report of an exception that left the entry point: a task-modal box
  /// captioned "Application Error", returning when it is dismissed; standard error alone
  /// where there is no display.
  void ShowStartupError(std::exception_ptr error);
  /// Reports an exception on the main thread: a box captioned with the application's title,
  /// or standard error where there is no display.
  void ShowException(std::exception_ptr error);

  /// False under Qt's offscreen and minimal platforms, which have no screen to show a box on.
  bool HasDisplay() const;

  bool notify(QObject* receiver, QEvent* event) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void TakeOwnership(std::function<void()> destroy, QWidget* window);

  /// Destroyers of the owned components, in creation order.
  std::vector<std::function<void()>> components_;
  /// The first window created; closing it terminates the application.
  QWidget* main_form_ = nullptr;
};

/// The report text for an exception that ended start-up: its class, the module and address
/// where it was raised, and its message.
std::string StartupErrorText(std::exception_ptr error);

/// Brings the process up, serves until the window is closed or the session ends, and takes
/// it down again. Returns the exit code: 0 after a normal stop, 1 after a failed start-up.
int Run(int& argc, char** argv);

template <class T, class... Args>
void TApplication::CreateForm(T*& global, Args&&... args) {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* storage = ::operator new(sizeof(T));
  global = static_cast<T*>(storage);
  try {
    ::new (storage) T(std::forward<Args>(args)...);
  } catch (...) {
    global = nullptr;
    ::operator delete(storage);
    throw;
  }
  T* object = global;
  QWidget* window = nullptr;
  if constexpr (std::is_base_of_v<QWidget, T>) window = object;
  TakeOwnership(
      [&global, object] {
        object->~T();
        ::operator delete(object);
        if (global == object) global = nullptr;
      },
      window);
}

}  // namespace shell
