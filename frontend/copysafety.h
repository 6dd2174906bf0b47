// Rules that keep a copy of found files from ever destroying data: names from the disk are made
// harmless, nothing existing is replaced, and the scanned device is never written to.
#pragma once
#include <QString>
#include <QStringList>

class IDevice;

// Room that a copy leaves each name, in bytes of the destination's encoding: enough below the
// usual limit of 255 for "name (nnnnn).ext".
const int kMaxComponentBytes = 240;
// One path component from the disk made safe to create: no separators, no character that draws
// nothing or turns the text around, never "." or "..", never blanks alone, never empty; at most
// `maxBytes` bytes, shortened as "stem~.ext" so that the extension stays.
QString SanitiseComponent(const QString& name, int maxBytes = kMaxComponentBytes);
// A folder name of at most `maxBytes` bytes: itself, or "stem~" and a short code of the whole
// name, so that two long names that begin alike stay two folders.
QString ShortFolderName(const QString& name, int maxBytes);
// Six hex digits that the whole name decides: the same name gives the same code in every copy.
QString NameCode(const QString& name);
// The size of a name in the bytes the file system stores.
int NameBytes(const QString& name);
// The '/'-separated path of a found file as safe components (empty parts dropped).
QStringList SafeComponents(const QString& path);
// Whether `path` lies strictly inside the folder `root` once both are normalised.
bool IsInsideFolder(const QString& root, const QString& path);
// "name (n).ext" for n >= 2; the extension is the text after the last dot that is not the first character.
QString NumberedName(const QString& fileName, int n);
// The real path of the file or block device the engine reads for `device`, or empty when unknown.
QString ScannedDevicePath(IDevice* device);
// Why copying into `targetFolder` could write to the scanned device at `scannedPath`, or empty when
// it cannot. An unknown scanned path is refused: the target could not be checked against it.
QString TargetRefusal(const QString& targetFolder, const QString& scannedPath);
