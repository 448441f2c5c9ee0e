#pragma once

#include <QLabel>
#include <QWidget>

namespace shell {

/// The main window: the program's name in large blue letters and nothing else. It takes no
/// input and shows no server state; closing it is how the user stops the server.
class TForm1 : public QWidget {
 public:
  /// Builds the window from its stored description, still hidden.
  TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  /// The caption "Vornhold"; sizes itself to its text.
  QLabel* Label1;
};

/// The main window; set from allocation until it is destroyed.
extern TForm1* Form1;

}  // namespace shell
