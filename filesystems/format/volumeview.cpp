/*
 * CVolumeView makes a volume that starts at m_firstSector read as a device of its own. Absolute
 * seeks move by m_base bytes and sector numbers by m_firstSector, Moved shifts device answers
 * back, and a set length cuts reads short. After SetBootCopy, reads that touch the first
 * m_copySectors sectors go through Overlay, which lays the copy's bytes over them on the same
 * channel. CMovedFiles shifts each file's runs into device sectors, strips the runs of files the
 * present volume wrote over, and moves the reader's paths under the volume's folder.
 */
#include "filesystems/format/volumeview.h"

#include <algorithm>
#include <vector>

#include "common/inc/idevicebitmap.h"
#include "common/inc/ifileinfo.h"
#include "common/inc/kestrum_types.h"
#include "filemanager/fileinfo.h"

// The product is taken in uint64_t before the cast: sector 2048 of 512-byte sectors gives
// 1,048,576.
CVolumeView::CVolumeView(IStorageDevice* device, uint64_t firstSector, uint32_t sectorBytes)
    : m_device(device), m_firstSector(firstSector), m_base(int64_t(firstSector * sectorBytes)),
      m_sectorBytes(sectorBytes) {}

void CVolumeView::SetBootCopy(uint64_t copy, uint32_t sectors) {
  // The copy lies past the region it stands for, inside the volume.
  if (copy < sectors || copy > uint64_t(INT64_MAX) - m_firstSector - sectors) return;
  // A refused call keeps any earlier copy. The bound keeps m_firstSector + m_copy + first, which
  // Overlay forms, inside int64_t.
  m_copy = copy;
  m_copySectors = sectors;
}

void CVolumeView::Overlay(uint8_t* buf, int64_t pos, int got, bool clone, bool reseek) {
  const int64_t region = int64_t(m_copySectors) * m_sectorBytes;
  if (m_copySectors == 0 || got <= 0 || pos < 0 || pos >= region || m_sectorBytes == 0) return;
  const int64_t end = std::min<int64_t>(pos + got, region);
  // Example with 512-byte sectors and 12 copied sectors (region 6144): pos 1000 and got 600 give
  // end 1600, first 1 and last 3, so three sectors are read from the copy and its bytes 488 to
  // 1088 land in buf[0..600).
  const uint64_t first = uint64_t(pos) / m_sectorBytes, last = uint64_t(end - 1) / m_sectorBytes;
  std::vector<uint8_t> copy(size_t(last - first + 1) * m_sectorBytes);
  const int64_t at = int64_t(m_firstSector + m_copy + first);
  const uint32_t n = uint32_t(last - first + 1);
  int read = clone ? m_device->CloneReadSectors(at, copy.data(), n) : m_device->ReadSectors(at, copy.data(), n);
  // Only a full read of all n sectors is used.
  if (read == int(n))
    std::copy(copy.begin() + (pos - int64_t(first) * m_sectorBytes),
              copy.begin() + (end - int64_t(first) * m_sectorBytes), buf);
  else
    std::fill(buf, buf + (end - pos), uint8_t(0));  // the copy is gone too: no stale bytes
  // Read and CloneRead reseek to m_base + pos + got, just past the bytes returned; the sector
  // reads pass false.
  if (!reseek) return;
  // Back to where the plain read left the channel.
  if (clone)
    m_device->CloneSeek(m_base + pos + got, 0);
  else
    m_device->Seek(m_base + pos + got, 0);
}

uint32_t CVolumeView::BytesWithin(int64_t pos, uint32_t count) const {
  if (!m_length) return count;
  const uint64_t end = m_length * m_sectorBytes;
  if (pos < 0 || uint64_t(pos) >= end) return 0;
  // Example: 100 sectors of 512 bytes end at 51,200, so pos 51,000 with count 1024 keeps 200
  // bytes.
  return uint32_t(std::min<uint64_t>(count, end - uint64_t(pos)));
}

int CVolumeView::Read(void* buf, uint32_t count) {
  // pos is fetched only when an overlay or a length needs it. Otherwise it is -1, which
  // BytesWithin passes and Overlay ignores, as Overlay also ignores a failed seek.
  const int64_t pos = m_copySectors || m_length ? Moved(m_device->Seek(0, 1)) : -1;
  count = BytesWithin(pos, count);
  if (count == 0) return 0;
  int got = m_device->Read(buf, count);
  Overlay(static_cast<uint8_t*>(buf), pos, got, false, true);
  return got;
}

int CVolumeView::CloneRead(void* buf, uint32_t count) {
  const int64_t pos = m_copySectors || m_length ? Moved(m_device->CloneSeek(0, 1)) : -1;
  count = BytesWithin(pos, count);
  if (count == 0) return 0;
  int got = m_device->CloneRead(buf, count);
  Overlay(static_cast<uint8_t*>(buf), pos, got, true, true);
  return got;
}

int CVolumeView::GetSize(uint64_t* size) {
  uint64_t whole = 0;
  int rc = m_device->GetSize(&whole);
  if (rc != 0 || !size) return rc != 0 ? rc : -1;
  *size = whole > uint64_t(m_base) ? whole - uint64_t(m_base) : 0;
  // The size is the device's bytes past m_base, cut to the set length when that product cannot
  // overflow.
  if (m_length && m_length <= UINT64_MAX / m_sectorBytes) *size = std::min<uint64_t>(*size, m_length * m_sectorBytes);
  return 0;
}

int64_t CVolumeView::Moved(int64_t devicePos) const { return devicePos < 0 ? devicePos : devicePos - m_base; }

int64_t CVolumeView::Seek(int64_t offset, int origin) {
  // Only absolute seeks are shifted; relative offsets reach the device as given.
  if (origin == 0 && (offset < 0 || offset > INT64_MAX - m_base)) return -1;
  return Moved(m_device->Seek(origin == 0 ? offset + m_base : offset, origin));
}

int64_t CVolumeView::CloneSeek(int64_t offset, int origin) {
  if (origin == 0 && (offset < 0 || offset > INT64_MAX - m_base)) return -1;
  return Moved(m_device->CloneSeek(origin == 0 ? offset + m_base : offset, origin));
}

uint32_t CVolumeView::Within(int64_t first, uint32_t count) const {
  // With no length every count passes; a first at or past the end gives 0.
  if (!m_length || uint64_t(first) >= m_length) return m_length ? 0 : count;
  return uint32_t(std::min<uint64_t>(count, m_length - uint64_t(first)));
}

int CVolumeView::ReadSectors(int64_t first, void* buf, uint32_t count) {
  if (first < 0 || uint64_t(first) > uint64_t(INT64_MAX) - m_firstSector) return -1;
  count = Within(first, count);
  if (count == 0) return 0;
  int got = m_device->ReadSectors(first + int64_t(m_firstSector), buf, count);
  // Only reads that start inside the copied region are overlaid. Example: first 0 with 4 sectors
  // of 512 gives pos 0 and 2048 bytes; the byte count is capped at INT32_MAX to fit Overlay's int.
  if (got > 0 && uint64_t(first) < m_copySectors)
    Overlay(static_cast<uint8_t*>(buf), first * m_sectorBytes, int(std::min<int64_t>(int64_t(got) * m_sectorBytes, INT32_MAX)), false, false);
  return got;
}

int CVolumeView::CloneReadSectors(int64_t first, void* buf, uint32_t count) {
  if (first < 0 || uint64_t(first) > uint64_t(INT64_MAX) - m_firstSector) return -1;
  count = Within(first, count);
  if (count == 0) return 0;
  int got = m_device->CloneReadSectors(first + int64_t(m_firstSector), buf, count);
  if (got > 0 && uint64_t(first) < m_copySectors)
    Overlay(static_cast<uint8_t*>(buf), first * m_sectorBytes, int(std::min<int64_t>(int64_t(got) * m_sectorBytes, INT32_MAX)), true, false);
  return got;
}

void CMovedFiles::SetPresent(IDeviceBitmap* bitmap, uint64_t start, uint64_t sectors, uint32_t sectorBytes) {
  // With m_hasPresent set, a null bitmap makes every overlapping range count as used.
  m_hasPresent = true;
  m_present = bitmap;
  m_presentStart = start;
  m_presentSectors = sectors;
  m_sectorBytes = sectorBytes ? sectorBytes : 512;
}

bool CMovedFiles::PresentUses(uint64_t first, uint64_t count) const {
  if (!m_hasPresent || count == 0) return false;
  const uint64_t end = first + count, pEnd = m_presentStart + m_presentSectors;
  if (end <= m_presentStart || first >= pEnd) return false;
  if (!m_present || m_present->GetClusterSize() <= 0) return true;
  const uint64_t from = std::max(first, m_presentStart) - m_presentStart, to = std::min(end, pEnd) - m_presentStart;
  const uint64_t cluster = uint64_t(m_present->GetClusterSize());
  // heap is the byte offset of cluster 0; a negative answer counts as 0.
  const uint64_t heap = uint64_t(std::max<int64_t>(0, m_present->GetFirstClusterOffset()));
  const uint64_t fromByte = from * m_sectorBytes, toByte = to * m_sectorBytes;
  // The last format wrote everything before its first cluster.
  if (fromByte < heap) return true;
  const uint64_t clusters = m_present->GetClusterCount();
  // Example: heap 4096, 4096-byte clusters and 512-byte sectors, with overlap sectors 16 to 24,
  // cover bytes 8192 to 12288. So c starts at 1, and only cluster 1 is tested, since cluster 2
  // begins at 12288.
  for (uint64_t c = (fromByte - heap) / cluster; c * cluster + heap < toByte; ++c) {
    if (c >= clusters) break;  // past what the present volume counts
    if (m_present->BitGet(int64_t(c))) return true;
  }
  return false;
}

int CMovedFiles::AddFile(const char16_t* folderPath, IFileInfo* file) {
  if (file) {
    // Resident data, holes and zeros marks have no place on the device to move.
    bool taken = false;
    RunList* runs = dynamic_cast<RunList*>(file->GetRunList());
    for (RunList* r = runs; r; r = r->m_next) {
      if (r->m_start == RUN_HOLE || IsZerosMark(r->m_start)) continue;
      // Runs are moved in place, so the file object itself changes before it goes on. Once one run
      // is taken, PresentUses is skipped for the rest.
      r->m_start += m_firstSector;
      taken = taken || PresentUses(r->m_start, r->m_count);
    }
    if (taken) {
      // The present volume wrote there: whatever lies in those clusters is its own. Where
      // what it uses is not known, only that the file's place is not to be trusted is said.
      file->SetRunList(nullptr);
      file->AddFlags(m_present ? FF_NODATA | FF_OVERWRITTEN : FF_NODATA);
    }
  }
  if (m_folder.empty() || !folderPath) return m_files->AddFile(folderPath, file);
  // The reader's "/Volume/..." and "Lost Location/..." go under the volume's own folder.
  std::u16string path = folderPath, rest;
  size_t at = 0;
  while (at < path.size() && path[at] == u'/') ++at;
  const std::u16string root = u"Volume";
  // Examples: "/Volume/docs" gives rest "/docs" and "Volume" alone gives "", both placed under "/"
  // + folder. "Lost Location/x" and "/Volumes/x" do not match and keep their whole path under the
  // folder.
  if (path.compare(at, root.size(), root) == 0 && (path.size() == at + root.size() || path[at + root.size()] == u'/'))
    rest = path.substr(at + root.size());
  else
    rest = u"/" + path.substr(at);
  return m_files->AddFile((u"/" + m_folder + rest).c_str(), file);
}
