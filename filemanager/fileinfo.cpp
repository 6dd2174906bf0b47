/*
 * Implements the saved-result form and the deep copies of found-file records and their run lists.
 * CFileInfo::Save writes a fixed header and the name, then, unless FF_NODATA is set, calls its run
 * list's own Save. CFileInfo::Load reads the same fields and picks the run-list class from the
 * flags (resident, then encrypted, else plain), so the flags and the class held must agree.
 * RunList writes (start, count) pairs closed by an end pair, CPermanentRunList writes a value and
 * its resident bytes, and CEncRunList writes two StreamDesc records and a value. Copies go through
 * CloneRuns, which tells the three classes apart by dynamic_cast.
 */
#include "filemanager/fileinfo.h"

#include <cstring>
#include <new>

#include "common/inc/bytes.h"
#include "common/layout/ntfs_boot.h"
#include "filemanager/archiveio.h"
#include "filemanager/wtext.h"

using namespace archiveio;

namespace {

// The pair that ends a saved run list.
const uint64_t kRunEndStart = 0xFFFFFFFFFFFFFFFDull;
// RunList::Load stops at the first pair equal to both kRunEndStart and kRunEndCount, so a stored
// run with exactly these two values would end the list there.
const uint32_t kRunEndCount = 0xFFFFFFFDu;
// A saved list longer than this is corrupt: even a badly fragmented NTFS file stays far below.
const size_t kMaxLoadedRuns = 1u << 20;
// Resident bytes live inside one NTFS FILE record: up to its 4 KiB on a 4Kn disk.
const uint32_t kMaxResident = layout::kNtfsMaxRecordBytes;

// Writes count characters of UTF-16 as little-endian bytes.
int PutText(IArchive* a, const char16_t* s, size_t count) {
  // Stops at the first failed write and returns -1, leaving the units already written in the
  // stream.
  for (size_t i = 0; i < count; ++i)
    if (PutU16(a, s[i]) != 0) return -1;
  return 0;
}

// Reads count (1..MAX_PATH_ZQ) UTF-16 characters into a new buffer whose last character is
// forced to be the terminator whatever the file held.
char16_t* GetText(IArchive* a, size_t count) {
  // GetUnits rejects a count of 0 or above MAX_PATH_ZQ, so this buffer, the copy below and s[count
  // - 1] all stay in range.
  char16_t units[MAX_PATH_ZQ];
  if (!GetUnits(a, count, units)) return nullptr;
  char16_t* s = new (std::nothrow) char16_t[count];
  if (!s) return nullptr;
  std::memcpy(s, units, 2 * count);
  // A saved name of count units therefore keeps at most count - 1 characters: count 4 holding
  // "abcd" loads as "abc".
  s[count - 1] = 0;
  return s;
}

void ReleaseRuns(IRunList* runs) {
  if (runs) runs->Release();
}

// Any other IRunList class gives null, so the copy then has no run list at all.
IRunList* CloneRuns(IRunList* runs) {
  if (!runs) return nullptr;
  if (auto* p = dynamic_cast<CPermanentRunList*>(runs)) return p->Clone();
  if (auto* e = dynamic_cast<CEncRunList*>(runs)) return e->Clone();
  if (auto* r = dynamic_cast<RunList*>(runs)) return r->Clone();
  return nullptr;
}

StreamDesc* NewStream() {
  StreamDesc* d = new StreamDesc;
  d->dataSize = 0;
  d->allocSize = 0;
  d->name = nullptr;
  d->resident = 0;
  d->runs = nullptr;
  return d;
}

void FreeStream(StreamDesc* d) {
  if (!d) return;
  delete[] d->name;
  ReleaseRuns(d->runs);
  delete d;
}

StreamDesc* CloneStream(const StreamDesc* d) {
  if (!d) return nullptr;
  StreamDesc* c = NewStream();
  c->dataSize = d->dataSize;
  c->allocSize = d->allocSize;
  c->name = wtext::Dup(d->name);
  c->runs = CloneRuns(d->runs);
  // The flag follows the object actually held, so that no reader takes one class for the other.
  c->resident = dynamic_cast<CPermanentRunList*>(c->runs) ? 1 : 0;
  return c;
}

// Writes a 32-byte block, a u32 unit count of the name including its terminator (0 for no name),
// the name, then the run list. A null d is saved as an all-empty stream.
int SaveStream(IArchive* a, const StreamDesc* d) {
  StreamDesc empty = {0, 0, nullptr, 0, nullptr};
  if (!d) d = &empty;
  uint8_t block[32] = {};
  kbytes::PutLe64(block, d->dataSize);
  kbytes::PutLe64(block + 8, d->allocSize);
  // The flag is taken from the object's IsResident, not from d->resident, so LoadStream builds the
  // class that actually wrote the list.
  bool resident = d->runs && d->runs->IsResident();
  kbytes::PutLe32(block + 20, resident ? 1 : 0);
  if (a->Write(block, 32) != 0) return -1;
  size_t n = d->name ? wtext::Len(d->name) : 0;
  if (d->name) {
    // A name that would not fit GetText's limit fails the whole save instead of being cut.
    if (n + 1 > MAX_PATH_ZQ) return -1;
    if (PutU32(a, uint32_t(n + 1)) != 0 || PutText(a, d->name, n + 1) != 0) return -1;
  } else if (PutU32(a, 0) != 0) {
    return -1;
  }
  // With no runs an empty RunList is written: one (0, 0) run and the end pair. LoadStream always
  // reads a list, so it needs these bytes.
  if (d->runs) return d->runs->Save(a);
  RunList none;
  return none.Save(a);
}

StreamDesc* LoadStream(IArchive* a) {
  // 32 bytes: data size at 0, allocated size at 8, the resident flag at 20; the rest is
  // written as zeros.
  uint8_t block[32];
  uint64_t dataSize = 0, allocSize = 0;
  uint32_t resident = 0;
  if (a->Read(block, sizeof block) != 0 || !kbytes::ReadLe64(block, sizeof block, 0, &dataSize) ||
      !kbytes::ReadLe64(block, sizeof block, 8, &allocSize) || !kbytes::ReadLe32(block, sizeof block, 20, &resident))
    return nullptr;
  StreamDesc* d = NewStream();
  d->dataSize = dataSize;
  d->allocSize = allocSize;
  d->resident = resident ? 1 : 0;
  uint32_t count;
  // The comma expression frees the half-built stream and returns null in one statement.
  if (!GetU32(a, &count)) return FreeStream(d), nullptr;
  if (count) {
    d->name = GetText(a, count);
    if (!d->name) return FreeStream(d), nullptr;
  }
  // The saved resident flag alone picks the class, matching how SaveStream set it.
  IRunList* runs = d->resident ? static_cast<IRunList*>(new CPermanentRunList)
                               : static_cast<IRunList*>(new RunList);
  if (runs->Load(a) != 0) {
    runs->Release();
    FreeStream(d);
    return nullptr;
  }
  d->runs = runs;
  return d;
}

}  // namespace

// ---------------------------------------------------------------- RunList

RunList::RunList() : m_start(0), m_count(0), m_next(nullptr) {}
RunList::RunList(uint64_t start, uint32_t count) : m_start(start), m_count(count), m_next(nullptr) {}

RunList::~RunList() {
  // Iterative: a chain of a million nodes must not recurse a million deep.
  RunList* p = m_next;
  m_next = nullptr;
  while (p) {
    RunList* next = p->m_next;
    p->m_next = nullptr;
    delete p;
    p = next;
  }
}

void RunList::Release() { delete this; }

// The first node with no sectors and a zeros-mark start wins. For a start of RUN_ZEROS_FROM + 5000
// the result is 5000.
uint64_t ZerosFrom(const RunList* runs) {
  for (const RunList* r = runs; r; r = r->m_next)
    if (r->m_count == 0 && IsZerosMark(r->m_start)) return r->m_start - RUN_ZEROS_FROM;
  return UINT64_MAX;
}

uint64_t RunList::GetTotalCount() const {
  uint64_t total = 0;
  // Sums m_count over every node, so RUN_HOLE runs count their sectors and zeros marks add
  // nothing.
  for (const RunList* p = this; p; p = p->m_next) total += p->m_count;
  return total;
}

// Walks the whole chain on each call, so appending n runs one by one costs O(n squared) steps.
RunList* RunList::Append(uint64_t start, uint32_t count) {
  RunList* last = this;
  while (last->m_next) last = last->m_next;
  last->m_next = new RunList(start, count);
  return last->m_next;
}

RunList* RunList::Clone() const {
  RunList* head = new RunList(m_start, m_count);
  RunList* tail = head;
  for (const RunList* p = m_next; p; p = p->m_next) {
    tail->m_next = new RunList(p->m_start, p->m_count);
    tail = tail->m_next;
  }
  return head;
}

// The head is written too, even when it is an empty (0, 0) node.
int RunList::Save(IArchive* archive) {
  if (!archive) return -1;
  for (const RunList* p = this; p; p = p->m_next) {
    if (PutU64(archive, p->m_start) != 0 || PutU32(archive, p->m_count) != 0) return -1;
  }
  if (PutU64(archive, kRunEndStart) != 0 || PutU32(archive, kRunEndCount) != 0) return -1;
  return 0;
}

// The old chain is dropped first. On failure -1 is returned and the nodes read so far stay in the
// list.
int RunList::Load(IArchive* archive) {
  if (!archive) return -1;
  delete m_next;
  m_next = nullptr;
  m_start = 0;
  m_count = 0;
  RunList* tail = nullptr;
  for (size_t n = 0;; ++n) {
    uint64_t start;
    uint32_t count;
    if (!GetU64(archive, &start) || !GetU32(archive, &count)) return -1;
    if (start == kRunEndStart && count == kRunEndCount) return 0;
    // n is the index of the run just read, so at most kMaxLoadedRuns runs are accepted before the
    // end pair.
    if (n >= kMaxLoadedRuns) return -1;
    // The first run is stored in this node itself. An end pair read at once leaves the head as (0,
    // 0).
    if (!tail) {
      m_start = start;
      m_count = count;
      tail = this;
    } else {
      tail->m_next = new (std::nothrow) RunList(start, count);
      if (!tail->m_next) return -1;
      tail = tail->m_next;
    }
  }
}

// ---------------------------------------------------------------- CPermanentRunList

CPermanentRunList::CPermanentRunList() : m_value(0), m_data(nullptr), m_length(0) {}
CPermanentRunList::~CPermanentRunList() { delete[] m_data; }
void CPermanentRunList::Release() { delete this; }

// Accepts 1 to kMaxResident bytes. The old buffer is replaced only after the copy succeeds, so a
// failure leaves the previous data as it was.
int CPermanentRunList::SetData(const void* bytes, int len) {
  if (len <= 0 || uint32_t(len) > kMaxResident || !bytes) return RC_MISSING;
  uint8_t* copy = new (std::nothrow) uint8_t[len];
  if (!copy) return RC_NO_MEMORY;
  std::memcpy(copy, bytes, size_t(len));
  delete[] m_data;
  m_data = copy;
  m_length = uint32_t(len);
  return 0;
}

// Hands out the owned buffer, which may be null, with no length. The pointer lasts until the next
// SetData or the object's destruction, and GetLength gives the size.
int CPermanentRunList::GetData(const uint8_t** out) const {
  if (!out) return RC_MISSING;
  *out = m_data;
  return 0;
}

CPermanentRunList* CPermanentRunList::Clone() const {
  CPermanentRunList* c = new CPermanentRunList;
  c->m_value = m_value;
  // A failed SetData is not reported, so the copy may hold the value without the bytes.
  if (m_data && m_length) c->SetData(m_data, int(m_length));
  return c;
}

int CPermanentRunList::Save(IArchive* archive) {
  if (!archive) return -1;
  if (PutU64(archive, m_value) != 0 || PutU32(archive, m_length) != 0) return -1;
  if (m_length && archive->Write(m_data, m_length) != 0) return -1;
  return 0;
}

// The value is stored only after the bytes are accepted, so a failed load leaves m_value as it
// was.
int CPermanentRunList::Load(IArchive* archive) {
  if (!archive) return -1;
  uint64_t value;
  uint32_t len;
  if (!GetU64(archive, &value) || !GetU32(archive, &len)) return -1;
  if (len < 1 || len > kMaxResident) return -1;
  uint8_t buf[kMaxResident];
  if (archive->Read(buf, len) != 0) return -1;
  if (SetData(buf, int(len)) != 0) return -1;
  m_value = value;
  return 0;
}

// ---------------------------------------------------------------- CEncRunList

CEncRunList::CEncRunList() : m_first(nullptr), m_second(nullptr), m_value(0) {}
CEncRunList::~CEncRunList() {
  FreeStream(m_first);
  FreeStream(m_second);
}
void CEncRunList::Release() { delete this; }

// Counts only a data stream held as a plain RunList. A resident or absent stream gives 0.
uint64_t CEncRunList::GetDataSectorCount() const {
  if (!m_second || !m_second->runs) return 0;
  auto* r = dynamic_cast<RunList*>(m_second->runs);
  return r ? r->GetTotalCount() : 0;
}

CEncRunList* CEncRunList::Clone() const {
  CEncRunList* c = new CEncRunList;
  c->m_first = CloneStream(m_first);
  c->m_second = CloneStream(m_second);
  c->m_value = m_value;
  return c;
}

// A null m_first or m_second is written as an empty stream by SaveStream, so the layout is always
// two streams and a u64.
int CEncRunList::Save(IArchive* archive) {
  if (!archive) return -1;
  if (SaveStream(archive, m_first) != 0 || SaveStream(archive, m_second) != 0) return -1;
  return PutU64(archive, m_value);
}

// Both streams and the value are read before anything is replaced. Any failure frees what was read
// and leaves this object unchanged.
int CEncRunList::Load(IArchive* archive) {
  if (!archive) return -1;
  StreamDesc* first = LoadStream(archive);
  if (!first) return -1;
  StreamDesc* second = LoadStream(archive);
  uint64_t value;
  if (!second || !GetU64(archive, &value)) {
    FreeStream(first);
    FreeStream(second);
    return -1;
  }
  FreeStream(m_first);
  FreeStream(m_second);
  m_first = first;
  m_second = second;
  m_value = value;
  return 0;
}

// ---------------------------------------------------------------- CFileInfo

CFileInfo::CFileInfo()
    : m_size(0), m_flags(0), m_name(nullptr), m_runs(nullptr), m_createTime(0), m_modifyTime(0),
      m_validity(0) {}

CFileInfo::~CFileInfo() {
  ReleaseRuns(m_runs);
  delete[] m_name;
}

uint64_t CFileInfo::GetSize() { return uint64_t(m_size); }
// A negative size is ignored, so m_size never becomes negative through this setter.
void CFileInfo::SetSize(int64_t size) {
  if (size >= 0) m_size = size;
}
uint64_t CFileInfo::GetCreateTime() { return uint64_t(m_createTime); }
uint64_t CFileInfo::GetModifyTime() { return uint64_t(m_modifyTime); }
void CFileInfo::SetTimes(uint64_t create, uint64_t modify) {
  m_createTime = int64_t(create);
  m_modifyTime = int64_t(modify);
}
IRunList* CFileInfo::GetRunList() { return m_runs; }
// Takes ownership of runs and releases the old list. Passing the list already held does nothing,
// which avoids releasing the object being kept.
void CFileInfo::SetRunList(IRunList* runs) {
  if (runs == m_runs) return;
  ReleaseRuns(m_runs);
  m_runs = runs;
}
const char16_t* CFileInfo::GetName() { return m_name; }

// The copy is made before the old buffer is freed, so passing the current name back in still
// works.
void CFileInfo::SetName(const char16_t* name) {
  ZQ_ASSERT(name && "fname");
  if (!name) return;
  char16_t* copy = wtext::Dup(name);
  delete[] m_name;
  m_name = copy;
}

void CFileInfo::SetNameA(const char* name) {
  ZQ_ASSERT(name && "fname");
  if (!name) return;
  SetName(wtext::FromBytes(name).c_str());
}

uint32_t CFileInfo::GetFlags() { return m_flags; }
void CFileInfo::AddFlags(uint32_t flags) { m_flags |= flags; }
void CFileInfo::SetValidity(uint32_t percent) { m_validity = percent; }
uint32_t CFileInfo::GetValidity() { return m_validity; }
// A bare record has no folder or path. The records placed in the results tree give these.
IFolderInfo* CFileInfo::GetParentFolder() { return nullptr; }
int CFileInfo::GetFullPath(char16_t*, uint32_t*) { return -1; }
void CFileInfo::Release() { delete this; }

// Writes validity and flags as u32; size, create time and modify time as u64; the name's unit
// count with its terminator as u16; the name; then the run list unless FF_NODATA is set.
int CFileInfo::Save(IArchive* archive) {
  if (!archive) return -1;
  size_t n = wtext::Len(m_name);
  // This also keeps n + 1 within the u16 count written below.
  if (n + 1 > MAX_PATH_ZQ) return -1;
  if (PutU32(archive, m_validity) != 0 || PutU32(archive, m_flags) != 0 ||
      PutU64(archive, uint64_t(m_size)) != 0 || PutU64(archive, uint64_t(m_createTime)) != 0 ||
      PutU64(archive, uint64_t(m_modifyTime)) != 0 || PutU16(archive, uint16_t(n + 1)) != 0)
    return -1;
  static const char16_t empty[1] = {0};
  if (PutText(archive, m_name ? m_name : empty, n + 1) != 0) return -1;
  // Load creates no run list for FF_NODATA either, so both sides skip it.
  if (m_flags & FF_NODATA) return 0;
  if (m_runs) {
    // The load picks the class from the flags: a list of another class would be misread.
    bool ok = (m_flags & FF_RESIDENT)    ? dynamic_cast<CPermanentRunList*>(m_runs) != nullptr
              : (m_flags & FF_ENCRYPTED) ? dynamic_cast<CEncRunList*>(m_runs) != nullptr
                                         : dynamic_cast<RunList*>(m_runs) != nullptr;
    return ok ? m_runs->Save(archive) : -1;
  }
  // A record that claims data but has none saves an empty list of the class that its flags
  // name, so that the load, which goes by the flags, reads what was written.
  if (m_flags & FF_RESIDENT) return -1;
  if (m_flags & FF_ENCRYPTED) {
    CEncRunList none;
    return none.Save(archive);
  }
  RunList none;
  return none.Save(archive);
}

// Every field and the run list are read into locals first. The object changes only after all of
// them succeed.
int CFileInfo::Load(IArchive* archive) {
  if (!archive) return -1;
  uint32_t validity, flags;
  uint64_t size, ctime, mtime;
  uint16_t nameLen;
  if (!GetU32(archive, &validity) || !GetU32(archive, &flags) || !GetU64(archive, &size) ||
      !GetU64(archive, &ctime) || !GetU64(archive, &mtime) || !GetU16(archive, &nameLen))
    return -1;
  // A nameLen of 0 fails in GetText, so a loaded record always has a name.
  char16_t* name = GetText(archive, nameLen);
  if (!name) return -1;
  IRunList* runs = nullptr;
  if (!(flags & FF_NODATA)) {
    if (flags & FF_RESIDENT) runs = new CPermanentRunList;
    else if (flags & FF_ENCRYPTED) runs = new CEncRunList;
    else runs = new RunList;
    if (runs->Load(archive) != 0) {
      runs->Release();
      delete[] name;
      return -1;
    }
  }
  m_validity = validity;
  m_flags = flags;
  m_size = int64_t(size);
  m_createTime = int64_t(ctime);
  m_modifyTime = int64_t(mtime);
  delete[] m_name;
  m_name = name;
  // Releases any run list held before the load.
  SetRunList(runs);
  return 0;
}

// Flags are ORed onto a fresh zero and the name is set only when the source has one. The run list
// comes from CloneRuns, so a list of another class leaves the copy with none.
IFileInfo* CloneFileInfo(IFileInfo* file) {
  if (!file) return nullptr;
  CFileInfo* c = new CFileInfo;
  c->AddFlags(file->GetFlags());
  c->SetTimes(file->GetCreateTime(), file->GetModifyTime());
  if (file->GetName()) c->SetName(file->GetName());
  c->SetSize(int64_t(file->GetSize()));
  c->SetValidity(file->GetValidity());
  c->SetRunList(CloneRuns(file->GetRunList()));
  return c;
}
