/*
 * CScanOperator holds the file manager, the scan parameter, a saved result file and an adopted
 * device view, and forwards listing, filter and file-operation calls to the file manager,
 * answering RC_FAIL when none is set. The factory maps each scan kind to its creator. Deleted-file
 * kinds go through OpenDeletedScanner, which may put a volume view from the boot-record search
 * under the scanner and hands that view to the scanner to release. Format and raw kinds are
 * created over the device as given.
 */
#include "scanoperate/scanoperator.h"

#include "common/inc/ifilemanager.h"
#include "common/inc/seams.h"
#include "common/inc/volumefind.h"

#include <vector>

CScanOperator::CScanOperator() : m_pFileManager(nullptr), m_pScanParam(nullptr), m_pResultFile(nullptr) {}

CScanOperator::~CScanOperator() {
  if (m_pResultFile) DestroyResultFile(m_pResultFile);
  m_pResultFile = nullptr;
  // An adopted view lives exactly as long as the scanner that reads it.
  if (m_ownedDevice) m_ownedDevice->Release();
}

void CScanOperator::AdoptDevice(IStorageDevice* view) {
  // Adopting the same view again keeps it; a different one releases the old view first.
  if (m_ownedDevice && m_ownedDevice != view) m_ownedDevice->Release();
  m_ownedDevice = view;
}

namespace {

// The deleted-file scanner of a file system, over the device as it is.
IScanOperator* CreateDeletedScanner(IStorageDevice* device, int fileSystem) {
  switch (fileSystem) {
    case FS_FAT16: return CreateFat16DelScanner(device);
    case FS_FAT32: return CreateFat32DelScanner(device);
    case FS_NTFS: return CreateNtfsDelScanner(device);
    case FS_EXFAT: return CreateExfatDelScanner(device);
    case FS_HFSP: return CreateHfspDelScanner(device);
    default: return nullptr;
  }
}

// A deleted-file scanner reads its volume's boot sector: where that sector is damaged but a
// copy that its formatter left stands (the search for volumes says which), the scanner
// reads the volume through the copy. Nothing is written to the device.
IScanOperator* OpenDeletedScanner(IStorageDevice* device, int fileSystem) {
  // With no device, or no file system, there is no search; FS_NONE reaches the switch default and
  // answers null.
  if (!device || fileSystem == FS_NONE) return CreateDeletedScanner(device, fileSystem);
  std::vector<FoundVolume> found;
  IStorageDevice* view = nullptr;
  // Only the first volume found is used, and only when its file system is the one asked for;
  // otherwise view stays null and the scanner reads the device directly.
  if (FindVolumes(device, FindScope::kBootRecords, FindArea::kVolume, &found) == 0 && !found.empty() &&
      found[0].fileSystem == fileSystem)
    view = OpenFoundVolume(device, found[0]);
  IScanOperator* scanner = CreateDeletedScanner(view ? view : device, fileSystem);
  if (view) {
    // Only a CScanOperator can take ownership of the view; any other scanner is released together
    // with the view, and the call answers null rather than leave the view without an owner.
    CScanOperator* owner = dynamic_cast<CScanOperator*>(scanner);
    if (owner)
      owner->AdoptDevice(view);
    else {
      if (scanner) scanner->Release();
      view->Release();
      scanner = nullptr;
    }
  }
  return scanner;
}

}  // namespace

IFileManager* CScanOperator::GetFileManager() { return m_pFileManager; }

IScanOperator* CScanOperator::SetFileManager(IFileManager* manager) {
  m_pFileManager = manager;
  return this;
}

int CScanOperator::GetScanParam(IScanParam** out) {
  if (!out || !m_pScanParam) return RC_BAD_ARGUMENT;
  *out = m_pScanParam;
  return 0;
}

// Release deletes the scanner, so the destructor frees the result file and any adopted view.
void CScanOperator::Release() { delete this; }

int CScanOperator::GetFileOp(IFileInfo* file, IFileOP** out) {
  if (!m_pFileManager) return RC_FAIL;
  return m_pFileManager->GetFileOp(file, out);
}

int CScanOperator::ListFiles(IFilter* filter, INotifySink* sink) {
  if (!m_pFileManager) return RC_FAIL;
  return m_pFileManager->ListFiles(filter, sink);
}

int CScanOperator::CreateFilter(IFilter** out) {
  if (!m_pFileManager) return RC_FAIL;
  return m_pFileManager->CreateFilter(out);
}

int CScanOperator::SaveResult(const char16_t* path, INotifySink* sink) {
  if (!path) return RC_FAIL;
  // The whole scanner goes to SaveScanResult; only a null path is refused here.
  return SaveScanResult(this, path, sink);
}

int CScanOperator::LoadResult(INotifySink* sink, int skipDeviceCheck) {
  if (!m_pResultFile || !sink) return RC_FAIL;
  return LoadScanResultRecords(m_pResultFile, sink, skipDeviceCheck);
}

CScanOperator* CScanOperator::SetResultFile(SaveFileSystem* file) {
  // A different file destroys the previous one; passing the attached file again keeps it.
  if (m_pResultFile && m_pResultFile != file) DestroyResultFile(m_pResultFile);
  m_pResultFile = file;
  return this;
}

IScanOperator* CIScanDeviceFactory::CreateScanner(IStorageDevice* device, int scanType) {
  switch (scanType) {
    case Scan_Deleted:
      if (!device) return nullptr;
      // Scan_Deleted takes whatever file system the device reports, while the other deleted kinds
      // force one.
      return OpenDeletedScanner(device, device->GetFileSystem());
    case Scan_DeletedFat16: return OpenDeletedScanner(device, FS_FAT16);
    case Scan_DeletedFat32: return OpenDeletedScanner(device, FS_FAT32);
    case Scan_DeletedNtfs: return OpenDeletedScanner(device, FS_NTFS);
    case Scan_DeletedExfat: return OpenDeletedScanner(device, FS_EXFAT);
    case Scan_DeletedHfsp: return OpenDeletedScanner(device, FS_HFSP);
    case Scan_Format: return CreateFormatScanner(device);
    // The second argument is the FAT type: 1 for the FAT16 kind, 2 for the FAT32 kind.
    case Scan_FormatFat16: return CreateFatFormatScanner(device, 1);
    case Scan_FormatFat32: return CreateFatFormatScanner(device, 2);
    case Scan_FormatNtfs: return CreateNtfsFormatScanner(device);
    case Scan_FormatExfat: return CreateExfatFormatScanner(device);
    case Scan_FormatHfsp: return CreateHfspFormatScanner(device);
    case Scan_Raw: return CreateRawScanner(device);
    default: return nullptr;
  }
}
