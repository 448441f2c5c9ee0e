#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "server/server_container.h"

namespace shell {

/// The main window: the program's name in large blue letters, and below it a few lines of the
/// server's state. It takes no input; closing it is how the user stops the server.
class MainWindow : public QWidget {
 public:
  /// Builds the window at its fixed size and layout, still hidden.
  MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// The caption "Vornhold"; sizes itself to its text.
  QLabel* caption() const { return caption_; }
  /// The server's state below the caption; empty until Watch.
  QLabel* status() const { return status_; }

  /// Shows what `source` reports now and again once a second, on the window's thread. `source`
  /// must be cheap and never wait (ServerContainer::Status is).
  void Watch(std::function<server::ServerStatus()> source);

 private:
  void Refresh();

  QLabel* caption_;
  QLabel* status_;
  QTimer refresh_;
  std::function<server::ServerStatus()> source_;
};

/// The status lines the window shows for `status`.
QString StatusText(const server::ServerStatus& status);

}  // namespace shell
