#include "filesystems/format/volumeview.h"

#include <algorithm>
#include <vector>

#include "common/inc/ifileinfo.h"
#include "filemanager/fileinfo.h"

CVolumeView::CVolumeView(IStorageDevice* device, uint64_t firstSector, uint32_t sectorBytes)
    : m_device(device), m_firstSector(firstSector), m_base(int64_t(firstSector * sectorBytes)),
      m_sectorBytes(sectorBytes) {}

void CVolumeView::SetBootCopy(uint64_t copy, uint32_t sectors) {
  // The copy lies past the region it stands for, inside the volume.
  if (copy < sectors || copy > uint64_t(INT64_MAX) - m_firstSector - sectors) return;
  m_copy = copy;
  m_copySectors = sectors;
}

void CVolumeView::Overlay(uint8_t* buf, int64_t pos, int got, bool clone, bool reseek) {
  const int64_t region = int64_t(m_copySectors) * m_sectorBytes;
  if (m_copySectors == 0 || got <= 0 || pos < 0 || pos >= region || m_sectorBytes == 0) return;
  const int64_t end = std::min<int64_t>(pos + got, region);
  const uint64_t first = uint64_t(pos) / m_sectorBytes, last = uint64_t(end - 1) / m_sectorBytes;
  std::vector<uint8_t> copy(size_t(last - first + 1) * m_sectorBytes);
  const int64_t at = int64_t(m_firstSector + m_copy + first);
  const uint32_t n = uint32_t(last - first + 1);
  int read = clone ? m_device->CloneReadSectors(at, copy.data(), n) : m_device->ReadSectors(at, copy.data(), n);
  if (read == int(n))
    std::copy(copy.begin() + (pos - int64_t(first) * m_sectorBytes),
              copy.begin() + (end - int64_t(first) * m_sectorBytes), buf);
  else
    std::fill(buf, buf + (end - pos), uint8_t(0));  // the copy is gone too: no stale bytes
  if (!reseek) return;
  // Back to where the plain read left the channel.
  if (clone)
    m_device->CloneSeek(m_base + pos + got, 0);
  else
    m_device->Seek(m_base + pos + got, 0);
}

int CVolumeView::Read(void* buf, uint32_t count) {
  const int64_t pos = m_copySectors ? Moved(m_device->Seek(0, 1)) : -1;
  int got = m_device->Read(buf, count);
  Overlay(static_cast<uint8_t*>(buf), pos, got, false, true);
  return got;
}

int CVolumeView::CloneRead(void* buf, uint32_t count) {
  const int64_t pos = m_copySectors ? Moved(m_device->CloneSeek(0, 1)) : -1;
  int got = m_device->CloneRead(buf, count);
  Overlay(static_cast<uint8_t*>(buf), pos, got, true, true);
  return got;
}

int CVolumeView::GetSize(uint64_t* size) {
  uint64_t whole = 0;
  int rc = m_device->GetSize(&whole);
  if (rc != 0 || !size) return rc != 0 ? rc : -1;
  *size = whole > uint64_t(m_base) ? whole - uint64_t(m_base) : 0;
  return 0;
}

int64_t CVolumeView::Moved(int64_t devicePos) const { return devicePos < 0 ? devicePos : devicePos - m_base; }

int64_t CVolumeView::Seek(int64_t offset, int origin) {
  if (origin == 0 && (offset < 0 || offset > INT64_MAX - m_base)) return -1;
  return Moved(m_device->Seek(origin == 0 ? offset + m_base : offset, origin));
}

int64_t CVolumeView::CloneSeek(int64_t offset, int origin) {
  if (origin == 0 && (offset < 0 || offset > INT64_MAX - m_base)) return -1;
  return Moved(m_device->CloneSeek(origin == 0 ? offset + m_base : offset, origin));
}

int CVolumeView::ReadSectors(int64_t first, void* buf, uint32_t count) {
  if (first < 0 || uint64_t(first) > uint64_t(INT64_MAX) - m_firstSector) return -1;
  int got = m_device->ReadSectors(first + int64_t(m_firstSector), buf, count);
  if (got > 0 && uint64_t(first) < m_copySectors)
    Overlay(static_cast<uint8_t*>(buf), first * m_sectorBytes, int(std::min<int64_t>(int64_t(got) * m_sectorBytes, INT32_MAX)), false, false);
  return got;
}

int CVolumeView::CloneReadSectors(int64_t first, void* buf, uint32_t count) {
  if (first < 0 || uint64_t(first) > uint64_t(INT64_MAX) - m_firstSector) return -1;
  int got = m_device->CloneReadSectors(first + int64_t(m_firstSector), buf, count);
  if (got > 0 && uint64_t(first) < m_copySectors)
    Overlay(static_cast<uint8_t*>(buf), first * m_sectorBytes, int(std::min<int64_t>(int64_t(got) * m_sectorBytes, INT32_MAX)), true, false);
  return got;
}

int CMovedFiles::AddFile(const char16_t* folderPath, IFileInfo* file) {
  // Resident data, holes and zeros marks have no place on the device to move.
  if (file) {
    for (RunList* r = dynamic_cast<RunList*>(file->GetRunList()); r; r = r->m_next)
      if (r->m_start != RUN_HOLE && !IsZerosMark(r->m_start)) r->m_start += m_firstSector;
  }
  return m_files->AddFile(folderPath, file);
}
