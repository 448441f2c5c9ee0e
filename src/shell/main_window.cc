#include "shell/server_main_unit.h"

#include <QFont>
#include <QFontDatabase>
#include <QPalette>

namespace shell {
namespace {

// The stored description of the window, laid out for 96 pixels per inch.
constexpr const char* kCaption = "Vornhold";
constexpr int kClientWidth = 635;
constexpr int kClientHeight = 321;
constexpr int kLabelLeft = 152;
constexpr int kLabelTop = 96;
constexpr int kLabelStoredWidth = 311;
constexpr int kLabelStoredHeight = 126;

/// The first of `families` that is installed, else the first (and fontconfig's best match).
QString InstalledFamily(const QStringList& families) {
  const QStringList installed = QFontDatabase::families();
  for (const QString& f : families) {
    if (installed.contains(f, Qt::CaseInsensitive)) return f;
  }
  return families.front();
}

QFont StoredFont(const QStringList& families, int pixel_height) {
  QFont font(InstalledFamily(families));
  font.setPixelSize(pixel_height);
  font.setStyle(QFont::StyleNormal);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace

TForm1* Form1 = nullptr;

TForm1::TForm1() : QWidget(nullptr) {
  setWindowTitle(kCaption);
  resize(kClientWidth, kClientHeight);
  // clBtnFace: the system's button-face colour behind everything.
  QPalette form_palette = palette();
  form_palette.setColor(QPalette::Window, form_palette.color(QPalette::Button));
  setPalette(form_palette);
  setAutoFillBackground(true);
  // Debian has neither face; DejaVu Sans and Comic Neue (a casual hand) stand in.
  setFont(StoredFont({"Tahoma", "DejaVu Sans"}, 11));

  Label1 = new QLabel(kCaption, this);
  Label1->setGeometry(kLabelLeft, kLabelTop, kLabelStoredWidth, kLabelStoredHeight);
  Label1->setFont(StoredFont({"Tempus Sans ITC", "Comic Neue"}, 96));
  QPalette label_palette = Label1->palette();
  label_palette.setColor(QPalette::WindowText, QColor(0, 0, 255));  // clBlue
  Label1->setPalette(label_palette);
  Label1->adjustSize();  // auto-size: the label fits its text, from its stored top-left

  // The window exists from here on, hidden until the message loop starts.
  winId();
}

}  // namespace shell
