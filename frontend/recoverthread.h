// The copy worker: writes the ticked found files into a folder of the user's choice, one at a time,
// never replacing anything and never leaving that folder, and counts what it could and could not copy.
#pragma once
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <atomic>

#include "frontend/nodes.h"

class IScanOperator;
class QFile;

class JMRecoverFileThreader : public QThread {
  Q_OBJECT
 public:
  ~JMRecoverFileThreader() override;
  // Takes the ticked files of every record now, on the caller's thread: the window may change
  // check marks while the copy runs, and the copy must not read them then. Files without data
  // are never taken: nothing was promised of them.
  void SetRecoverParams(const QList<QXFolderRecord*>& records, QString targetFolder, IScanOperator* scanner);
  // The target folder, already open: everything is made below this descriptor, which the copy
  // takes over and closes. Without it the copy opens `targetFolder` itself.
  void SetTargetHandle(int folder);
  // Asks the copy to end after the file being copied (that file is then removed).
  void RequestStop() { m_stop.store(true); }

  int Copied() const { return m_copied; }
  int Failed() const { return m_failed; }
  bool Stopped() const { return m_stop.load(); }
  // One line per failed file: its path on the scanned device and why it failed.
  const QStringList& Failures() const { return m_failures; }
  // The reason of the first failure alone, as the system gave it.
  const QString& FirstReason() const { return m_firstReason; }
  // The copied files that were given a numbered name beside an existing one ("grandma (2).jpg"),
  // as paths inside the target folder.
  const QStringList& Renamed() const { return m_renamed; }
  // The found folders that were given a numbered name because a file of their name stood in the
  // way, as paths inside the target folder.
  const QStringList& RenamedFolders() const { return m_renamedFolders; }
  // Names the destination could not take as they are (too long for it, or with characters that
  // mislead), each once: "found path → path inside the target folder".
  const QStringList& ChangedNames() const { return m_changedNames; }

  // Copies the files of the records in order, and tells how far it is by bytes: the share of the
  // ticked files' bytes done, moving inside a large file and ending at 100 when nothing stopped it.
  void RecoverFiles(const QVector<QVector<QXQuickScanFileNode*>>& records);
  // True when the whole file was written; otherwise `why` tells the reason.
  bool RecoverOneFile(QXQuickScanFileNode* node, QString* why);

 signals:
  void singalRecoverProgress(int num);
  void signalRecoverFinish();

 protected:
  void run() override;

 private:
  // The folder of the found folder `parts` inside the target, made one level at a time; -1 with
  // `why` set when it cannot be had. The descriptor stays the copy's (kept for the next file).
  int OpenFolderOf(const QStringList& parts, QString* destination, QString* why);
  // The names of the folders of `parts` not yet placed, shortened as far as the destination's
  // longest path needs, given the room `used` that the placed ones take.
  QStringList PlanFolders(const QStringList& parts, int first, int used) const;
  bool CreateTarget(int folder, const QString& folderPath, const QString& name, QFile* file, QString* made,
                    QString* why);
  void NoteChanged(const QString& found, const QString& copied);
  void CloseOpenFolder();
  // Counts `bytes` as done and says the new share when it has grown by a whole percent.
  void Advance(uint64_t bytes);

  QVector<QVector<QXQuickScanFileNode*>> m_records;
  QString m_targetFolder;
  IScanOperator* m_scanner = nullptr;
  int m_root = -1;
  // The longest name and path the destination takes, and the bytes of the target folder's path.
  int m_nameRoom = 0;
  int m_pathRoom = 0;
  int m_rootBytes = 0;
  // Each found folder (its path on the disk) and where it went inside the target folder; the
  // places taken by a found folder in this copy.
  QHash<QString, QString> m_folderCopy;
  QSet<QString> m_claimed;
  QSet<QString> m_noted;
  // The folder the last file went to, held open for the next one of the same folder.
  QString m_openKey;
  int m_openFolder = -1;
  std::atomic<bool> m_stop{false};
  int m_copied = 0;
  int m_failed = 0;
  QStringList m_failures;
  QString m_firstReason;
  QStringList m_renamed;
  QStringList m_renamedFolders;
  QStringList m_changedNames;
  QString m_lastRename;
  uint64_t m_totalBytes = 0;
  uint64_t m_doneBytes = 0;
  int m_shownPercent = -1;
};
