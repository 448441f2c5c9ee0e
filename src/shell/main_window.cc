#include "shell/main_window.h"

#include <QFont>
#include <QFontDatabase>
#include <QPalette>

namespace shell {
namespace {

// The window's size and layout, for 96 pixels per inch.
constexpr const char* kCaption = "Vornhold";
constexpr int kClientWidth = 635;
constexpr int kClientHeight = 321;
constexpr int kLabelLeft = 152;
constexpr int kLabelTop = 96;
constexpr int kLabelWidth = 311;
constexpr int kLabelHeight = 126;

/// The first of `families` that is installed, else the first (and fontconfig's best match).
QString InstalledFamily(const QStringList& families) {
  const QStringList installed = QFontDatabase::families();
  for (const QString& f : families) {
    if (installed.contains(f, Qt::CaseInsensitive)) return f;
  }
  return families.front();
}

QFont FirstInstalledFont(const QStringList& families, int pixel_height) {
  QFont font(InstalledFamily(families));
  font.setPixelSize(pixel_height);
  font.setStyle(QFont::StyleNormal);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace

MainWindow::MainWindow() : QWidget(nullptr) {
  setWindowTitle(kCaption);
  resize(kClientWidth, kClientHeight);
  // The system's button-face colour behind everything.
  QPalette window_palette = palette();
  window_palette.setColor(QPalette::Window, window_palette.color(QPalette::Button));
  setPalette(window_palette);
  setAutoFillBackground(true);
  // Debian has neither face; DejaVu Sans and Comic Neue (a casual hand) stand in.
  setFont(FirstInstalledFont({"Tahoma", "DejaVu Sans"}, 11));

  caption_ = new QLabel(kCaption, this);
  caption_->setGeometry(kLabelLeft, kLabelTop, kLabelWidth, kLabelHeight);
  caption_->setFont(FirstInstalledFont({"Tempus Sans ITC", "Comic Neue"}, 96));
  QPalette label_palette = caption_->palette();
  label_palette.setColor(QPalette::WindowText, QColor(0, 0, 255));  // pure blue
  caption_->setPalette(label_palette);
  caption_->adjustSize();  // the label fits its text, from its fixed top-left

  // The window exists from here on, hidden until the message loop starts.
  winId();
}

}  // namespace shell
