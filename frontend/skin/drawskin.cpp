// Draws the program's skin images at build time, so that every picture the window shows is our
// own and its words are legible in whatever typeface the machine has.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <cstdio>

namespace {

// Shared palette for every picture: kAccent alone colours the rule under each page band, the
// pressed and chosen cards, the tick, the folder and removable-disk icons and the logo letter, so
// changing it changes all of them at once.
const QColor kInk(0x1F, 0x2A, 0x36);
const QColor kAccent(0xD9, 0x94, 0x11);
const QColor kBody(0xF3, 0xF5, 0xF8);
const QColor kPanel(0xFF, 0xFF, 0xFF);
const QColor kLine(0xC9, 0xD1, 0xDB);

// g_out is set from argv[1] in main before any Save. g_written records, in order, each name that
// was actually written, and main lists exactly these in the qrc, so a picture that failed to save
// never appears in it.
QString g_out;
QStringList g_written;

// Failure is printed and returned rather than fatal: main folds each result with &=, so every
// other picture is still drawn and only the exit code reports the failure.
bool Save(const QImage& img, const QString& name) {
  const QString path = g_out + QLatin1Char('/') + name;
  if (!img.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  g_written << name;
  return true;
}

QImage Canvas(int w, int h, const QColor& fill) {
  // A premultiplied alpha format lets buttons and icons start fully transparent, so their rounded
  // corners show whatever lies behind them.
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(fill);
  return img;
}

QFont Font(int pixels, bool bold) {
  QFont f(QStringLiteral("DejaVu Sans"));
  // Pixel size, not point size, so the text fills the same pixels whatever resolution the
  // offscreen screen reports.
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

void Text(QPainter& p, const QRect& r, const QString& s, int pixels, bool bold, const QColor& c,
          int flags = Qt::AlignLeft | Qt::AlignVCenter) {
  p.setFont(Font(pixels, bold));
  p.setPen(c);
  // Word wrap is always added, so a caption longer than its rectangle breaks onto further lines
  // instead of running past the edge.
  p.drawText(r, flags | Qt::TextWordWrap, s);
}

// A rounded button with its words; the pressed twin is darker with the words nudged down.
QImage Button(int w, int h, const QString& words, const QColor& base, bool pressed, int pixels) {
  QImage img = Canvas(w, h, Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, h);
  // Unpressed, the gradient runs light at the top to dark at the bottom; pressed, it starts
  // darker, so the button reads as sunk.
  const QColor top = pressed ? base.darker(125) : base.lighter(112);
  const QColor bottom = pressed ? base.darker(105) : base.darker(108);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  QPainterPath path;
  // Inset by one pixel so the 1 px outline stays inside the image. The corner radius is the
  // smaller of 8 and a third of the height: 6 for the 20-high Stop button, 8 for 31 or 84.
  path.addRoundedRect(QRectF(1, 1, w - 2, h - 2), qMin(8, h / 3), qMin(8, h / 3));
  p.fillPath(path, g);
  p.setPen(QPen(base.darker(150), 1));
  p.drawPath(path);
  // The pressed twin moves its text rectangle down by one pixel.
  Text(p, QRect(0, pressed ? 1 : 0, w, h), words, pixels, true, Qt::white, Qt::AlignCenter);
  return img;
}

// A mode button: a symbol at the left, the mode's name and a short line under it.
QImage ModeButton(int w, int h, const QString& title, const QString& line, const QColor& base, bool pressed,
                  int symbol) {
  // The base is drawn with empty words. Its icon and texts are then shifted by d, the same
  // one-pixel nudge that Button gives pressed text.
  QImage img = Button(w, h, QString(), base, pressed, 16);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const int d = pressed ? 1 : 0;
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(Qt::NoBrush);
  // A 40x40 icon box at x 14, so the text column starting at x 64 begins 10 px to its right.
  QRect icon(14, 22 + d, 40, 40);
  switch (symbol) {
    case 0:  // a bin with an arrow out of it
      p.drawRect(icon.adjusted(6, 10, -6, 0));
      p.drawLine(icon.left() + 2, icon.top() + 8, icon.right() - 2, icon.top() + 8);
      // The arrow runs from 34 px below the box top to 4 px above it, leaving the bin through its
      // lid.
      p.drawLine(icon.center().x(), icon.top() + 34, icon.center().x(), icon.top() - 4);
      break;
    case 1:  // a magnifier
      p.drawEllipse(icon.adjusted(0, 0, -12, -12));
      p.drawLine(icon.right() - 14, icon.bottom() - 14, icon.right(), icon.bottom());
      break;
    case 2:  // stacked volumes
      // Three bars 10 px high at a 13 px pitch leave 3 px gaps; the last bar ends 36 px below the
      // top.
      for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRect(icon.left(), icon.top() + i * 13, 40, 10), 3, 3);
      break;
    // Symbol 3 and any unlisted value.
    default:  // a disk with a question
      p.drawEllipse(icon);
      Text(p, icon, QStringLiteral("?"), 24, true, Qt::white, Qt::AlignCenter);
      break;
  }
  // Title row y 12 to 42, short line y 42 to 76, top-aligned so it can wrap to a second line; w -
  // 70 leaves 6 px at the right.
  Text(p, QRect(64, 12 + d, w - 70, 30), title, 17, true, Qt::white);
  Text(p, QRect(64, 42 + d, w - 70, 34), line, 11, false, QColor(255, 255, 255, 225),
       Qt::AlignLeft | Qt::AlignTop);
  return img;
}

// The chosen mode: the pressed look with a white edge and a tick in a corner, so that it is told
// from a card that only lies under the mouse.
QImage Chosen(QImage img) {
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(Qt::NoBrush);
  // Inset 2.5 with a 3 px pen puts the stroke exactly on pixels 1 to 4.
  p.drawRoundedRect(QRectF(2.5, 2.5, img.width() - 5, img.height() - 5), 7, 7);
  // Bottom right, where no card's words reach.
  const QRectF badge(img.width() - 27, img.height() - 27, 20, 20);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(badge);
  p.setPen(QPen(kAccent.darker(140), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(badge.left() + 5, badge.center().y());
  tick.lineTo(badge.left() + 9, badge.bottom() - 5);
  tick.lineTo(badge.right() - 4, badge.top() + 5);
  p.drawPath(tick);
  return img;
}

QImage Page(const QString& title, const QString& subtitle, int bandTop) {
  QImage img = Canvas(1112, 648, kBody);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The dark band covers y 0 to bandTop + 50, and the 3 px accent rule lies directly under it;
  // with bandTop 10 these are y 0–60 and 60–63.
  p.fillRect(QRect(0, 0, 1112, bandTop + 50), kInk);
  p.fillRect(QRect(0, bandTop + 50, 1112, 3), kAccent);
  Text(p, QRect(24, bandTop + 4, 500, 26), title, 22, true, Qt::white);
  Text(p, QRect(24, bandTop + 28, 1060, 20), subtitle, 12, false, QColor(0xD5, 0xDC, 0xE4));
  // The footer strip, y 570 to the 648 bottom, has a 1 px line along its top.
  p.fillRect(QRect(0, 570, 1112, 78), QColor(0xE4, 0xE8, 0xED));
  p.fillRect(QRect(0, 570, 1112, 1), kLine);
  return img;
}

QImage SmallIcon(int kind) {
  QImage img = Canvas(16, 16, Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Kind 0 is the folder; 1 the slate disk; any other value the accent disk.
  if (kind == 0) {  // folder
    p.setPen(QPen(QColor(0xB0, 0x7A, 0x0A), 1));
    p.setBrush(kAccent.lighter(120));
    p.drawRect(QRectF(1.5, 4.5, 13, 9));
    p.drawRect(QRectF(1.5, 2.5, 6, 2));
  } else {  // a disk: fixed in slate, removable in orange
    const QColor c = kind == 1 ? QColor(0x4A, 0x5D, 0x73) : kAccent;
    p.setPen(QPen(c.darker(140), 1));
    p.setBrush(c);
    p.drawRoundedRect(QRectF(1.5, 4.5, 13, 8), 2, 2);
    p.setBrush(QColor(0x7F, 0xE0, 0x7F));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(11, 9, 2.5, 2.5));
  }
  return img;
}

QImage PreviewCard(const QString& words) {
  QImage img = Canvas(180, 120, kPanel);
  QPainter p(&img);
  p.setPen(QPen(kLine, 1, Qt::DashLine));
  // 179x119 keeps the 1 px dashed border inside the 180x120 canvas.
  p.drawRect(QRect(0, 0, 179, 119));
  Text(p, QRect(10, 10, 160, 100), words, 13, false, QColor(0x6B, 0x77, 0x85), Qt::AlignCenter);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QGuiApplication exists so that no display is needed; the application object is
  // still required for fonts and text drawing.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: drawskin <output folder> <qrc file>\n");
    // Exit 2 for bad arguments, kept apart from exit 1 for a failed write.
    return 2;
  }
  g_out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_out);
  bool ok = true;

  {
    // bandTop 10 gives a 60 px band above the mode cards.
    QImage img = Page(QStringLiteral("Velmora"),
                      QStringLiteral("Select the disk or partition that held your files, choose a recovery mode, "
                                     "then start the scan."),
                      10);
    QPainter p(&img);
    Text(p, QRect(20, 330, 800, 40), QStringLiteral("Choose a recovery mode"), 17, true, kInk);
    ok &= Save(img, QStringLiteral("product.png"));
  }
  // A frame's picture is also painted behind its plain children from their own top-left corner,
  // so the top-left stretch of the next two pages stays one even colour.
  {
    // Left column 0–241 stays plain panel, a line at x 241, body from x 242 with its accent edge
    // at y 64.
    QImage img = Canvas(1112, 648, kPanel);
    QPainter p(&img);
    p.fillRect(QRect(242, 64, 870, 506), kBody);
    p.fillRect(QRect(241, 0, 1, 570), kLine);
    p.fillRect(QRect(242, 64, 870, 2), kAccent);
    Text(p, QRect(260, 72, 240, 16), QStringLiteral("Preview"), 12, true, kInk);
    p.fillRect(QRect(0, 570, 1112, 78), QColor(0xE4, 0xE8, 0xED));
    p.fillRect(QRect(0, 570, 1112, 1), kLine);
    ok &= Save(img, QStringLiteral("resultview.png"));
  }
  {
    // bandTop 22 puts the band at y 0–72; the top 22 rows are then repainted in the body colour,
    // so the band starts lower on this page.
    QImage img = Page(QStringLiteral("Lost partitions"),
                      QStringLiteral("The whole disk is searched for lost partitions; each one found can then be scanned."),
                      22);
    QPainter p(&img);
    p.fillRect(QRect(0, 0, 1112, 22), kBody);
    ok &= Save(img, QStringLiteral("seconddisk.png"));
  }
  // A blank panel the size of the 850x471 content frames.
  ok &= Save(Canvas(850, 471, kPanel), QStringLiteral("MainImage.png"));

  // One row per card: output file stem, card width, its two texts, and the symbol index for
  // ModeButton.
  struct Mode {
    const char* file;
    int w;
    const char* title;
    const char* line;
    int symbol;
  };
  const Mode modes[] = {
      {"deletedrecovery", 248, "Deleted Recovery", "Files deleted or emptied from the bin", 0},
      {"deeprecovery", 264, "Deep Recovery", "Search every sector by file signature", 1},
      {"volumerecovery", 264, "Volume Recovery", "Formatted or damaged volumes", 2},
      {"lostvolumerecovery", 248, "Lost Partitions", "Find deleted or lost partitions", 3},
  };
  const QColor modeColour(0x2E, 0x5E, 0x8C);
  // Three pictures per card: <stem>.png in modeColour, <stem>down.png pressed in the darker
  // accent, and <stem>chosen.png, that same pressed picture with Chosen's edge and tick.
  for (const Mode& m : modes) {
    ok &= Save(ModeButton(m.w, 84, QLatin1String(m.title), QLatin1String(m.line), modeColour, false, m.symbol),
               QLatin1String(m.file) + QStringLiteral(".png"));
    ok &= Save(ModeButton(m.w, 84, QLatin1String(m.title), QLatin1String(m.line), kAccent.darker(110), true,
                          m.symbol),
               QLatin1String(m.file) + QStringLiteral("down.png"));
    ok &= Save(Chosen(ModeButton(m.w, 84, QLatin1String(m.title), QLatin1String(m.line), kAccent.darker(110),
                                 true, m.symbol)),
               QLatin1String(m.file) + QStringLiteral("chosen.png"));
  }
  // Start Scan and Recover get normal and pressed pictures; Home and Stop only the normal one.
  const QColor go(0x2E, 0x8B, 0x57);
  ok &= Save(Button(132, 31, QStringLiteral("Start Scan"), go, false, 14), QStringLiteral("startscanbtn.png"));
  ok &= Save(Button(132, 31, QStringLiteral("Start Scan"), go, true, 14), QStringLiteral("startscandown.png"));
  ok &= Save(Button(132, 31, QStringLiteral("Recover"), go, false, 14), QStringLiteral("recovernom.png"));
  ok &= Save(Button(132, 31, QStringLiteral("Recover"), go, true, 14), QStringLiteral("recoverydown.png"));
  ok &= Save(Button(81, 31, QStringLiteral("Home"), QColor(0x4A, 0x5D, 0x73), false, 14),
             QStringLiteral("homeNom.png"));
  ok &= Save(Button(49, 20, QStringLiteral("Stop"), QColor(0xB0, 0x3A, 0x2E), false, 11),
             QStringLiteral("stopbutton.png"));
  {
    QImage img = Canvas(32, 32, Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(kInk);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRect(0, 0, 32, 32), 7, 7);
    Text(p, QRect(0, 0, 32, 32), QStringLiteral("V"), 22, true, kAccent, Qt::AlignCenter);
    ok &= Save(img, QStringLiteral("smallog.png"));
  }
  ok &= Save(PreviewCard(QStringLiteral("No preview for this kind of file")), QStringLiteral("notsupportpreview.png"));
  ok &= Save(PreviewCard(QStringLiteral("The image could not be shown")), QStringLiteral("contact.png"));
  ok &= Save(SmallIcon(0), QStringLiteral("folder.png"));
  ok &= Save(SmallIcon(1), QStringLiteral("Image.png"));
  ok &= Save(SmallIcon(2), QStringLiteral("extImage.png"));

  // The qrc is written only after every picture has been tried; if it cannot be opened, main
  // returns 1 and no resource file is written.
  QFile qrc(QString::fromLocal8Bit(argv[2]));
  if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  QTextStream out(&qrc);
  // The prefix plus the bare-name alias form the ":/SorbeckRecovery/Skin/<name>" paths the window
  // loads. rcc resolves a relative g_out against the qrc file's own folder.
  out << "<RCC>\n  <qresource prefix=\"/SorbeckRecovery/Skin\">\n";
  for (const QString& name : g_written)
    out << "    <file alias=\"" << name << "\">" << g_out << '/' << name << "</file>\n";
  out << "  </qresource>\n</RCC>\n";
  // A failed picture still yields a qrc without it, but the nonzero exit reports the failure.
  return ok ? 0 : 1;
}
