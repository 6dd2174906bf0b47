/*
 * Weak fallback definitions for the engine's factories and hooks: each factory here returns null,
 * saving and loading results answer RC_NOT_SUPPORTED, HfsCatalogLeafSectors counts 0 and the
 * volume search finds nothing. A strong definition of the same function elsewhere in the link
 * replaces its fallback, so a program built with only some layers still links and gets these
 * answers for the others.
 */
#include "common/inc/seams.h"

#include "common/inc/kestrum_types.h"
#include "common/inc/volumefind.h"

// GCC and Clang attribute: the linker keeps a strong definition of the same symbol over this one
// when both are present.
#define KESTRUM_WEAK __attribute__((weak))

KESTRUM_WEAK IStorageDevice* CreateStorageDevice() { return nullptr; }
KESTRUM_WEAK IFileManager* CreateFileManager() { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateFat16DelScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateFat32DelScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateNtfsDelScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateExfatDelScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateHfspDelScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateFormatScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateFatFormatScanner(IStorageDevice*, int) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateNtfsFormatScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateExfatFormatScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateHfspFormatScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK IScanOperator* CreateRawScanner(IStorageDevice*) { return nullptr; }
KESTRUM_WEAK int HfsCatalogLeafSectors(const unsigned char*, unsigned) { return 0; }
KESTRUM_WEAK void DestroyResultFile(SaveFileSystem*) {}
KESTRUM_WEAK int SaveScanResult(IScanOperator*, const char16_t*, INotifySink*) { return RC_NOT_SUPPORTED; }
KESTRUM_WEAK int LoadScanResultRecords(SaveFileSystem*, INotifySink*, int) { return RC_NOT_SUPPORTED; }

// Success with an empty list rather than an error code, so callers see a device on which no volume
// was found; the list is cleared only when one is given.
KESTRUM_WEAK int FindVolumes(IStorageDevice*, FindScope, FindArea, std::vector<FoundVolume>* out) {
  if (out) out->clear();
  return 0;
}
// Null, the answer volumefind.h gives when the device itself already shows the volume, so a caller
// falls back to reading the device directly.
KESTRUM_WEAK IStorageDevice* OpenFoundVolume(IStorageDevice*, const FoundVolume&) { return nullptr; }
