#include "shell/main_window.h"

#include <QDateTime>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPalette>
#include <QStringList>
#include <chrono>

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
// The status lines, below the caption's box.
constexpr int kStatusTop = kLabelTop + kLabelHeight + 6;
constexpr int kStatusWidth = kClientWidth - kLabelLeft - 8;
constexpr int kStatusHeight = kClientHeight - kStatusTop - 4;
constexpr std::chrono::milliseconds kRefreshPeriod{1000};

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

  status_ = new QLabel(this);
  status_->setGeometry(kLabelLeft, kStatusTop, kStatusWidth, kStatusHeight);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status_->setTextFormat(Qt::PlainText);  // an error's text is shown as it is, never as markup
  refresh_.setInterval(static_cast<int>(kRefreshPeriod.count()));
  QObject::connect(&refresh_, &QTimer::timeout, this, [this] { Refresh(); });

  // The window exists from here on, hidden until the message loop starts.
  winId();
}

void MainWindow::Watch(std::function<server::ServerStatus()> source) {
  source_ = std::move(source);
  Refresh();
  refresh_.start();
}

void MainWindow::Refresh() {
  if (!source_) return;
  const QString text = StatusText(source_());
  // An error's text may be long: each line is cut to the label's width.
  QStringList lines = text.split('\n');
  const QFontMetrics metrics(status_->font());
  for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideRight, status_->width());
  status_->setText(lines.join('\n'));
}

namespace {

/// `text` on one line: control characters a client (or a server's message) may have put in it
/// would break the lines.
QString OneLine(const std::string& text) {
  QString line = QString::fromStdString(text);
  for (QChar& c : line) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  return line;
}

}  // namespace

QString StatusText(const server::ServerStatus& s) {
  QString listening =
      QStringLiteral("Listening: TCP/IP port %1, HTTP port %2").arg(s.tcp_port).arg(s.http_port);
  if (!s.admin.empty())
    listening += QStringLiteral(", admin %1").arg(QString::fromStdString(s.admin));
  const QString counts =
      QStringLiteral("Connections open: %1    Calls: %2 served, %3 failed    Uploads: %4")
          .arg(s.connections)
          .arg(s.calls_ok)
          .arg(s.calls_failed)
          .arg(s.upload_accumulators == "client" ? QStringLiteral("per client")
                                                 : QStringLiteral("shared by all clients"));
  QString database;
  switch (s.database.state) {
    case db::Health::State::kUp:
      database = QStringLiteral("Database: reachable");
      break;
    case db::Health::State::kUnknown:
      database = QStringLiteral("Database: not answered yet");
      break;
    case db::Health::State::kRefuses:
      database = QStringLiteral("Database: refuses: %1").arg(OneLine(s.database.reason));
      break;
    case db::Health::State::kUnreachable:
      database = QStringLiteral("Database: unreachable: %1").arg(OneLine(s.database.reason));
      break;
  }
  QString error = QStringLiteral("Last error: none");
  if (s.last_error) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(s.last_error->at.time_since_epoch())
            .count();
    const QString what = OneLine(s.last_error->text);
    error = QStringLiteral("Last error, %1: %2")
                .arg(QDateTime::fromSecsSinceEpoch(seconds).toString(
                    QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                .arg(what);
  }
  return listening + '\n' + counts + '\n' + database + '\n' + error;
}

}  // namespace shell
