#include "frontend/shownnames.h"

#include <QChar>
#include <QCoreApplication>
#include <QStringList>

namespace {

// Every character of the name is taken as a code point; a surrogate without its pair stands alone.
template <typename Fn>
void ForEachCodePoint(const QString& s, Fn fn) {
  for (int i = 0; i < s.size(); ++i) {
    const QChar c = s.at(i);
    if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
      fn(QChar::surrogateToUcs4(c, s.at(i + 1)), 2);
      ++i;
    } else {
      fn(uint(c.unicode()), 1);
    }
  }
}

bool BlanksOnly(const QString& name) {
  if (name.isEmpty()) return false;
  for (const QChar c : name)
    if (c != QLatin1Char(' ')) return false;
  return true;
}

QString Code(uint cp) {
  const QString hex = QString::number(cp, 16).toUpper();
  return cp > 0xFFFF ? QStringLiteral("\\U") + hex.rightJustified(8, QLatin1Char('0'))
                     : QStringLiteral("\\u") + hex.rightJustified(4, QLatin1Char('0'));
}

}  // namespace

bool IsHiddenCharacter(uint cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;  // a surrogate without its pair
  if (QChar::isNonCharacter(cp)) return true;
  switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      break;
  }
  // Characters drawn as nothing that Unicode counts as letters or spaces.
  return cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 || cp == 0x180E;
}

bool NameMisleads(const QString& name) {
  if (name == QLatin1String(".") || name == QLatin1String("..") || BlanksOnly(name)) return true;
  bool hidden = false;
  ForEachCodePoint(name, [&](uint cp, int) { hidden = hidden || IsHiddenCharacter(cp); });
  return hidden;
}

QString ShownName(const QString& name) {
  if (!NameMisleads(name)) return name;
  // "." and ".." and blanks alone are shown whole as codes: each is a real name on the disk.
  const bool whole = name == QLatin1String(".") || name == QLatin1String("..") || BlanksOnly(name);
  QString out;
  ForEachCodePoint(name, [&](uint cp, int) {
    if (whole || IsHiddenCharacter(cp))
      out += Code(cp);
    else if (cp == '\\')
      out += QStringLiteral("\\\\");
    else
      out += QString::fromUcs4(&cp, 1);
  });
  return out;
}

QString ShownPath(const QString& path) {
  QStringList parts = path.split(QLatin1Char('/'));
  for (QString& p : parts)
    if (!p.isEmpty()) p = ShownName(p);
  return parts.join(QLatin1Char('/'));
}

QString NameTip(const QString& text, bool isPath) {
  const QString shown = isPath ? ShownPath(text) : ShownName(text);
  if (shown == text) return text;
  // Isolated, so that a direction override inside it cannot turn the line after it around.
  return QChar(0x2068) + text + QChar(0x2069) + QLatin1Char('\n') +
         QCoreApplication::translate("SorbeckRecovery",
                                     "Shown as %1: characters that draw nothing or change how the name reads "
                                     "are written as \\u codes.")
             .arg(shown);
}
