#pragma once

#include <QLabel>
#include <QWidget>

namespace shell {

/// The main window: the program's name in large blue letters and nothing else. It takes no
/// input and shows no server state; closing it is how the user stops the server.
class MainWindow : public QWidget {
 public:
  /// Builds the window at its fixed size and layout, still hidden.
  MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// The caption "Vornhold"; sizes itself to its text.
  QLabel* caption() const { return caption_; }

 private:
  QLabel* caption_;
};

}  // namespace shell
