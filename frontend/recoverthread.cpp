#include "frontend/recoverthread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <vector>

#include "common/inc/ifileinfo.h"
#include "common/inc/ifileop.h"
#include "common/inc/iscanoperator.h"
#include "frontend/copysafety.h"
#include "frontend/shownnames.h"
#include "platform/desktop/copyfolder.h"

namespace {

const uint32_t kChunk = 0x80000;
// Beyond this many files of one name something is wrong with the target; give up on that file.
const int kMaxNumbered = 10000;
// Room kept for " (nnnnn)" after each name, in case it has to be numbered.
const int kNumberRoom = 8;
// The shortest a folder name is made to fit a long path: a few characters and its code.
const int kShortestFolder = 16;
// The shortest name a file is given.
const int kShortestFile = 12;

QString Tr(const char* text) { return QCoreApplication::translate("SorbeckRecoveryClass", text); }

std::string OnDisk(const QString& name) { return QFile::encodeName(name).toStdString(); }

QString Join(const QStringList& parts, int count) {
  return QStringList(parts.mid(0, count)).join(QLatin1Char('/'));
}

}  // namespace

JMRecoverFileThreader::~JMRecoverFileThreader() {
  CloseOpenFolder();
  plat::CloseDescriptor(m_root);
}

void JMRecoverFileThreader::SetRecoverParams(const QList<QXFolderRecord*>& records, QString targetFolder,
                                             IScanOperator* scanner) {
  m_records.clear();
  for (QXFolderRecord* r : records) {
    QVector<QXQuickScanFileNode*> ticked;
    if (r)
      for (QXQuickScanFileNode* n : r->m_nodes)
        if (n && n->m_checked == 1 && n->m_noDataReason.isEmpty()) ticked << n;
    m_records << ticked;
  }
  m_targetFolder = QDir::cleanPath(targetFolder);
  m_scanner = scanner;
}

void JMRecoverFileThreader::SetTargetHandle(int folder) {
  plat::CloseDescriptor(m_root);
  m_root = folder;
}

void JMRecoverFileThreader::run() { RecoverFiles(m_records); }

void JMRecoverFileThreader::Advance(uint64_t bytes) {
  m_doneBytes = std::min(m_totalBytes, m_doneBytes + bytes);
  // Whole percents only, and only forward: a copy of many small files says each step once.
  const int percent = m_totalBytes ? int(m_doneBytes * 100 / m_totalBytes) : 0;
  if (percent <= m_shownPercent) return;
  m_shownPercent = percent;
  emit singalRecoverProgress(percent);
}

void JMRecoverFileThreader::RecoverFiles(const QVector<QVector<QXQuickScanFileNode*>>& records) {
  m_totalBytes = 0;
  m_doneBytes = 0;
  m_shownPercent = -1;
  if (m_root < 0) m_root = plat::OpenFolder(OnDisk(m_targetFolder), nullptr);
  if (m_root >= 0) {
    m_nameRoom = int(qBound(32L, plat::LongestName(m_root), 4096L));
    m_pathRoom = int(qBound(256L, plat::LongestPath(m_root), 1L << 20));
  }
  m_rootBytes = NameBytes(m_targetFolder);
  for (const auto& record : records)
    for (const QXQuickScanFileNode* node : record)
      if (node) m_totalBytes += node->m_size;
  Advance(0);
  for (const auto& record : records) {
    if (m_stop.load()) break;
    for (QXQuickScanFileNode* node : record) {
      if (m_stop.load()) break;
      if (!node) continue;
      QString why;
      m_lastRename.clear();
      const uint64_t before = m_doneBytes;
      if (RecoverOneFile(node, &why)) {
        ++m_copied;
        if (!m_lastRename.isEmpty()) m_renamed << m_lastRename;
      } else {
        ++m_failed;
        if (m_failures.isEmpty()) m_firstReason = why;
        m_failures << ShownPath(node->m_fullPath) + QStringLiteral(": ") + why;
      }
      // A file that failed part way is done with all the same: its rest counts as passed.
      const uint64_t counted = m_doneBytes - before;
      if (counted < node->m_size) Advance(node->m_size - counted);
    }
  }
  CloseOpenFolder();
  if (!m_stop.load() && m_shownPercent < 100) {
    m_shownPercent = 100;
    emit singalRecoverProgress(100);
  }
  emit signalRecoverFinish();
}

void JMRecoverFileThreader::CloseOpenFolder() {
  if (m_openFolder >= 0 && m_openFolder != m_root) plat::CloseDescriptor(m_openFolder);
  m_openFolder = -1;
  m_openKey.clear();
}

void JMRecoverFileThreader::NoteChanged(const QString& found, const QString& copied) {
  if (m_noted.contains(found)) return;
  m_noted.insert(found);
  m_changedNames << ShownPath(found) + QStringLiteral(" \u2192 ") + copied;
}

QStringList JMRecoverFileThreader::PlanFolders(const QStringList& parts, int first, int used) const {
  const int cap = qMin(kMaxComponentBytes, m_nameRoom - 15);
  // Folders are shortened with a code of their whole name: two long names that begin alike must
  // not become one folder.
  QStringList safe;
  for (int i = first; i < parts.size(); ++i) safe << SanitiseComponent(parts[i], 1 << 20);
  // The path must end below the destination's limit with a file name of the longest kind.
  const int limit = m_pathRoom - 1 - (1 + cap + kNumberRoom);
  auto need = [&](int room) {
    int n = used;
    for (const QString& s : safe) n += 1 + NameBytes(ShortFolderName(s, room)) + kNumberRoom;
    return n;
  };
  if (need(cap) <= limit) {
    for (QString& s : safe) s = ShortFolderName(s, cap);
    return safe;
  }
  int lo = kShortestFolder, hi = cap - 1;
  if (need(lo) > limit) {
    // Deeper than any shortening makes room for: the folders not yet placed become one, named
    // after the whole of their path, so that each such path still has a folder of its own.
    QStringList one;
    for (int i = first; i + 1 < parts.size(); ++i) one << QString();
    one << QLatin1Char('~') + NameCode(QStringList(parts.mid(first)).join(QLatin1Char('/')));
    return one;
  }
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (need(mid) <= limit)
      lo = mid;
    else
      hi = mid - 1;
  }
  for (QString& s : safe) s = ShortFolderName(s, lo);
  return safe;
}

int JMRecoverFileThreader::OpenFolderOf(const QStringList& parts, QString* destination, QString* why) {
  const QString key = parts.join(QLatin1Char('/'));
  if (m_openFolder >= 0 && key == m_openKey) {
    *destination = m_folderCopy.value(key);
    return m_openFolder;
  }
  CloseOpenFolder();
  auto fail = [&](int folder, const QString& reason) {
    if (folder != m_root) plat::CloseDescriptor(folder);
    *why = Tr("its folder could not be created inside the target folder: ") + reason;
    return -1;
  };
  // From the deepest of its folders placed before, through the places they took.
  int start = parts.size();
  while (start > 0 && !m_folderCopy.contains(Join(parts, start))) --start;
  QString placed = start ? m_folderCopy.value(Join(parts, start)) : QString();
  int folder = m_root;
  for (const QString& name : placed.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    int error = 0;
    // Made again if it went meanwhile; a link or a file put in its place is not followed.
    const int opened = plat::OpenOrMakeFolder(folder, OnDisk(name), nullptr, &error);
    if (opened < 0) return fail(folder, qt_error_string(error));
    if (folder != m_root) plat::CloseDescriptor(folder);
    folder = opened;
  }
  const QStringList plan =
      PlanFolders(parts, start, m_rootBytes + (placed.isEmpty() ? 0 : 1 + NameBytes(placed)));
  for (int i = start; i < parts.size(); ++i) {
    const QString name = plan.value(i - start);
    // A level folded into the one folder of a path too deep for the destination.
    if (name.isEmpty()) continue;
    int opened = -1;
    QString chosen, rel;
    for (int n = 1; n <= kMaxNumbered && opened < 0; ++n) {
      chosen = n == 1 ? name : name + QStringLiteral(" (%1)").arg(n);
      rel = placed.isEmpty() ? chosen : placed + QLatin1Char('/') + chosen;
      // A place another found folder took in this copy belongs to that folder.
      if (m_claimed.contains(rel)) continue;
      int error = 0;
      opened = plat::OpenOrMakeFolder(folder, OnDisk(chosen), nullptr, &error);
      // A file or a link of that name stands there: the folder takes the next number, as a file would.
      if (opened < 0 && error != ENOTDIR) return fail(folder, qt_error_string(error));
    }
    if (opened < 0) return fail(folder, Tr("too many names taken"));
    if (folder != m_root) plat::CloseDescriptor(folder);
    folder = opened;
    placed = rel;
    m_folderCopy.insert(Join(parts, i + 1), placed);
    m_claimed.insert(placed);
    if (chosen != name) m_renamedFolders << placed;
    if (name != parts[i]) NoteChanged(QLatin1Char('/') + Join(parts, i + 1), placed);
  }
  m_folderCopy.insert(key, placed);
  m_openKey = key;
  m_openFolder = folder;
  *destination = placed;
  return folder;
}

bool JMRecoverFileThreader::CreateTarget(int folder, const QString& folderPath, const QString& name,
                                         QFile* file, QString* made, QString* why) {
  for (int n = 1; n <= kMaxNumbered; ++n) {
    const QString candidate = n == 1 ? name : NumberedName(name, n);
    int error = 0;
    const int fd = plat::CreateFileAt(folder, OnDisk(candidate), &error);
    if (fd < 0) {
      // Whatever stands there, a link included, stays as it is: the file takes the next number.
      if (error == EEXIST) continue;
      *why = Tr("the file could not be created: ") + qt_error_string(error);
      return false;
    }
    // Unbuffered: a failed write reports the system's own reason at once, not a later flush's guess.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
      plat::CloseDescriptor(fd);
      plat::RemoveFileAt(folder, OnDisk(candidate));
      *why = Tr("the file could not be created: ") + file->errorString();
      return false;
    }
    *made = candidate;
    if (n > 1) m_lastRename = folderPath.isEmpty() ? candidate : folderPath + QLatin1Char('/') + candidate;
    return true;
  }
  *why = Tr("too many files of the same name");
  return false;
}

bool JMRecoverFileThreader::RecoverOneFile(QXQuickScanFileNode* node, QString* why) {
  if (!node || !node->m_file || !m_scanner) {
    *why = Tr("no data is known for it");
    return false;
  }
  // The scan said it has no data: nothing is made for it, and the reason is the scan's.
  if (!node->m_noDataReason.isEmpty()) {
    *why = node->m_noDataReason;
    return false;
  }
  if (m_root < 0) {
    *why = Tr("the target folder could not be opened");
    return false;
  }
  QStringList parts = (node->m_treePath.isEmpty() ? node->m_fullPath : node->m_treePath)
                          .split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) parts << node->m_fileName;
  const QString fileName = parts.takeLast();
  QString folderPath;
  const int folder = OpenFolderOf(parts, &folderPath, why);
  if (folder < 0) return false;
  const int cap = qMin(kMaxComponentBytes, m_nameRoom - 15);
  const int room = qMin(cap, m_pathRoom - 1 - m_rootBytes - NameBytes(folderPath) - 2 - kNumberRoom);
  if (room < kShortestFile) {
    *why = Tr("its path is too long for the target folder");
    return false;
  }
  const QString name = SanitiseComponent(fileName, room);
  // Every name was made one level at a time below the target; the path they spell stays inside it too.
  if (!IsInsideFolder(m_targetFolder, folderPath.isEmpty() ? name : folderPath + QLatin1Char('/') + name)) {
    *why = Tr("its path leads outside the target folder");
    return false;
  }
  QFile out;
  QString made;
  if (!CreateTarget(folder, folderPath, name, &out, &made, why)) return false;
  if (name != fileName) {
    const QString found =
        parts.isEmpty() ? fileName : parts.join(QLatin1Char('/')) + QLatin1Char('/') + fileName;
    NoteChanged(QLatin1Char('/') + found, folderPath.isEmpty() ? made : folderPath + QLatin1Char('/') + made);
  }

  const uint64_t size = node->m_file->GetSize();
  IFileOP* op = nullptr;
  bool whole = false;
  if (m_scanner->GetFileOp(node->m_file, &op) != 0 || !op) {
    *why = Tr("its data cannot be read");
  } else {
    std::vector<char> buf(kChunk);
    uint64_t offset = 0;
    while (offset < size) {
      if (m_stop.load()) {
        *why = Tr("the copy was stopped");
        break;
      }
      const uint32_t chunk = uint32_t(std::min<uint64_t>(size - offset, kChunk));
      std::fill(buf.begin(), buf.end(), 0);
      uint32_t got = 0;
      if (op->Read(buf.data(), chunk, offset, &got) != 0 || got == 0 || got > chunk) {
        // A failed read counts the bytes it got before the failure: the report names the byte
        // where reading really stopped.
        *why = Tr("reading stopped at byte %1 of %2").arg(offset + (got <= chunk ? got : 0)).arg(size);
        break;
      }
      // A short write is no failure yet: the next one gives the system's reason (a full disk).
      qint64 written = 0;
      while (written < qint64(got)) {
        const qint64 n = out.write(buf.data() + written, qint64(got) - written);
        if (n <= 0) break;
        written += n;
      }
      if (written != qint64(got)) {
        *why = Tr("writing failed: ") + out.errorString();
        break;
      }
      offset += got;
      Advance(got);
    }
    whole = offset == size;
  }
  if (whole && !out.flush()) {
    *why = Tr("writing failed: ") + out.errorString();
    whole = false;
  }
  out.close();
  // A file cut short must not look like a recovered one.
  if (!whole) plat::RemoveFileAt(folder, OnDisk(made));
  return whole;
}
