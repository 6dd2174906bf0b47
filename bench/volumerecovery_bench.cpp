// Bytes read and time of Volume Recovery of a large FAT32 card, beside the FAT reader alone:
// how many times each reads the card over.
//   volumerecovery_bench [image]   default: a 16 GiB sparse camera card it makes itself
//                                  (build/bench-card.img: MBR, FAT32 at sector 8192 with
//                                  32 KiB clusters, DCIM/100CANON and a few more folders),
//                                  then a 16 GiB exFAT card as mkfs.exfat leaves it
//                                  (build/bench-card-exfat.img, no table) and a 16 GiB NTFS
//                                  volume as mkntfs -Q leaves it (build/bench-ntfs.img)
// The card is read from the page cache; the figures that matter are the bytes, which a card
// reader at 90 MB/s turns into time.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/inc/idevice.h"
#include "common/inc/ifilemanager.h"
#include "common/inc/inotifysink.h"
#include "common/inc/iscanoperator.h"
#include "common/inc/istoragedevice.h"
#include "common/inc/kestrum_types.h"
#include "common/inc/seams.h"
#include "storagedevice/cdisk.h"
#include "storagedevice/cvolume.h"
#include "storagedevice/devenum.h"

namespace {

// Counts what the scanners read through the facade.
class CountingDevice final : public IStorageDevice {
 public:
  // Wraps another device and forwards every call to it except writes, adding up what the scanners
  // read; it lives on the stack in Measure and owns nothing.
  explicit CountingDevice(IStorageDevice* d) : m_d(d) {}
  // Total bytes the wrapped reads returned: byte reads add their count, sector reads add count
  // times sector size, so ReadSectors returning 64 on 512-byte sectors adds 32768.
  uint64_t bytes = 0;
  // Does nothing, as the object is on the stack and the wrapped facade is released by Measure
  // itself.
  void Release() override {}
  int Attach(IDevice* dev) override { return m_d->Attach(dev); }
  int GetFileSystem() override { return m_d->GetFileSystem(); }
  IDevice* GetDevice() override { return m_d->GetDevice(); }
  int GetType() override { return m_d->GetType(); }
  int GetSize(uint64_t* size) override { return m_d->GetSize(size); }
  int GetClusterInfo(int* clusterBytes, int* sectorSize) override { return m_d->GetClusterInfo(clusterBytes, sectorSize); }
  int Read(void* buf, uint32_t count) override { return Count(m_d->Read(buf, count), 1); }
  // Every write path answers -1 and IsReadOnly says true, so no scanner can change the image
  // through this wrapper.
  int Write(const void*, uint32_t) override { return -1; }
  int64_t Seek(int64_t offset, int origin) override { return m_d->Seek(offset, origin); }
  int ReadSectors(int64_t first, void* buf, uint32_t count) override {
    // The value ReadSectors returns is taken as a count of sectors and turned into bytes here.
    return Count(m_d->ReadSectors(first, buf, count), SectorBytes());
  }
  int WriteSectors(int64_t, const void*, uint32_t) override { return -1; }
  int CloneRead(void* buf, uint32_t count) override { return Count(m_d->CloneRead(buf, count), 1); }
  int CloneWrite(const void*, uint32_t) override { return -1; }
  int64_t CloneSeek(int64_t offset, int origin) override { return m_d->CloneSeek(offset, origin); }
  int CloneReadSectors(int64_t first, void* buf, uint32_t count) override {
    return Count(m_d->CloneReadSectors(first, buf, count), SectorBytes());
  }
  int CloneWriteSectors(int64_t, const void*, uint32_t) override { return -1; }
  bool IsReadOnly() override { return true; }
  int Close(int closeDevice) override { return m_d->Close(closeDevice); }

 private:
  // Asked again on each sector read; a sector size that is zero or negative is taken as 512, and
  // the cluster size is ignored.
  int SectorBytes() {
    int c = 0, s = 0;
    m_d->GetClusterInfo(&c, &s);
    return s > 0 ? s : 512;
  }
  // Only positive results are counted; zero and negative error codes pass back to the caller
  // unchanged and add nothing.
  int Count(int got, int unit) {
    if (got > 0) bytes += uint64_t(got) * uint64_t(unit);
    return got;
  }
  IStorageDevice* m_d;
};

// Counts found-file events and answers 0 to every event, printing nothing while a scan runs.
struct QuietSink : INotifySink {
  int files = 0;
  int Notify(int e, int64_t, int64_t, void*) override {
    if (e == NE_FOUND_FILE) ++files;
    return 0;
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes a bash script next to the image, runs it and deletes it; set -e stops it at the first
// failing command, and true comes back only when bash exits 0. The partition starts at sector
// 8192, which mtools reaches at byte 8192 * 512 = 4194304 through the "@@" offset. The script
// writes 120 random JPEG-named files of 200997 to 319640 bytes, the first 60 in 100CANON and the
// rest in 101CANON, plus 20 small files in Documents.
bool MakeCard(const std::string& img) {
  const std::string dir = img + ".files", script = img + ".sh";
  FILE* f = fopen(script.c_str(), "w");
  if (!f) return false;
  fprintf(f,
          "set -e\nimg='%s'\ndir='%s'\nexport PATH=$PATH:/sbin:/usr/sbin MTOOLS_SKIP_CHECK=1\n"
          "rm -rf \"$dir\" \"$img\"; mkdir -p \"$dir\"; truncate -s 16G \"$img\"\n"
          "printf 'label: dos\\nstart=8192, type=c\\n' | sfdisk -q \"$img\" > /dev/null\n"
          "mkfs.fat -F 32 -s 64 --offset 8192 -n CARD \"$img\" > /dev/null\n"
          "i=\"$img@@4194304\"\n"
          "for d in DCIM DCIM/100CANON DCIM/101CANON MISC Documents; do mmd -i \"$i\" ::/$d; done\n"
          "for n in $(seq 1 120); do\n"
          "  head -c $((200000 + n * 997)) /dev/urandom > \"$dir/IMG.JPG\"\n"
          "  d=100CANON; [ $n -gt 60 ] && d=101CANON\n"
          "  mcopy -i \"$i\" \"$dir/IMG.JPG\" ::/DCIM/$d/IMG_$((1000 + n)).JPG\n"
          "done\n"
          "for n in $(seq 1 20); do head -c $((5000 + n * 311)) /dev/urandom > \"$dir/doc.bin\"; "
          "mcopy -i \"$i\" \"$dir/doc.bin\" ::/Documents/doc$n.bin; done\n"
          "rm -rf \"$dir\"\n",
          img.c_str(), dir.c_str());
  fclose(f);
  const bool ok = system(("bash '" + script + "'").c_str()) == 0;
  unlink(script.c_str());
  return ok;
}

}  // namespace

int Measure(const std::string& img, int alone);

int main(int argc, char** argv) {
  std::string img = argc > 1 ? argv[1] : std::string(KESTRUM_BENCH_BUILD_DIR) + "/bench-card.img";
  // Only when no image is named: a readable image from an earlier run is reused, otherwise it is
  // made, and failure ends the run with 1.
  if (argc <= 1 && access(img.c_str(), R_OK) != 0 && !MakeCard(img)) {
    fprintf(stderr, "cannot make %s (mkfs.fat, sfdisk and mtools are needed)\n", img.c_str());
    return 1;
  }
  printf("%s\n", img.c_str());
  // With an image named only that image is measured; otherwise the exFAT and NTFS images follow,
  // each made only if it is not there yet.
  if (Measure(img, Scan_FormatFat32) != 0) return 1;
  if (argc > 1) return 0;
  const std::string exfat = std::string(KESTRUM_BENCH_BUILD_DIR) + "/bench-card-exfat.img";
  if (access(exfat.c_str(), R_OK) != 0 &&
      system(("truncate -s 16G '" + exfat + "' && PATH=$PATH:/sbin:/usr/sbin mkfs.exfat '" + exfat + "' > /dev/null").c_str()) != 0) {
    fprintf(stderr, "cannot make %s (mkfs.exfat is needed)\n", exfat.c_str());
    return 1;
  }
  printf("%s\n", exfat.c_str());
  if (Measure(exfat, Scan_FormatExfat) != 0) return 1;
  const std::string ntfs = std::string(KESTRUM_BENCH_BUILD_DIR) + "/bench-ntfs.img";
  if (access(ntfs.c_str(), R_OK) != 0 &&
      system(("truncate -s 16G '" + ntfs + "' && PATH=$PATH:/sbin:/usr/sbin mkntfs -F -Q -q '" + ntfs + "' 2> /dev/null").c_str()) != 0) {
    fprintf(stderr, "cannot make %s (mkntfs is needed)\n", ntfs.c_str());
    return 1;
  }
  printf("%s\n", ntfs.c_str());
  return Measure(ntfs, Scan_FormatNtfs);
}

// Points the disk listing at the image through KESTRUM_DISKS, then measures the given reader alone
// and then Volume Recovery, opening disk 0 afresh for each so neither scan reuses the other's
// objects. It returns 1 when the disk does not open or holds no volume, otherwise 0; the scan's
// own result code is only printed.
int Measure(const std::string& img, int alone) {
  setenv("KESTRUM_DISKS", img.c_str(), 1);
  QueryDiskDrives();
  for (int kind : {alone, int(Scan_Format)}) {
    CDisk* disk = new CDisk();
    if (disk->OpenByIndex(0) != 0 || disk->GetVolumes().empty()) {
      fprintf(stderr, "cannot open %s as a disk with a partition\n", img.c_str());
      disk->Release();
      return 1;
    }
    IStorageDevice* facade = CreateStorageDevice();
    facade->Attach(disk->GetVolumes()[0]);
    uint64_t size = 0;
    facade->GetSize(&size);
    // The scanner reads through the counting wrapper while the results tree gets a separate
    // device, so only the scanner's reads are counted.
    CountingDevice counting(facade);
    IFileManager* files = CreateFileManager();
    IStorageDevice* own = CreateStorageDevice();  // the results tree's, which it releases
    own->Attach(disk->GetVolumes()[0]);
    files->SetStorageDevice(own);
    // Scan_Format gets the Volume Recovery scanner; any other kind not named here, such as
    // Scan_FormatFat32, gets the FAT reader.
    IScanOperator* so = kind == Scan_Format        ? CreateFormatScanner(&counting)
                        : kind == Scan_FormatExfat ? CreateExfatFormatScanner(&counting)
                        : kind == Scan_FormatNtfs  ? CreateNtfsFormatScanner(&counting)
                                                   : CreateFatFormatScanner(&counting, 2);
    so->SetFileManager(files);
    QuietSink sink;
    auto t0 = std::chrono::steady_clock::now();
    int rc = so->Scan(&sink);
    double t = Seconds(t0);
    // Passes are bytes read over the volume's size, so 32 GiB read from a 16 GiB volume prints
    // 2.00; the 90 MB/s time divides bytes by 90e6, so 16 GiB (17179869184 bytes) prints 191 s.
    printf("%-30s %6.2f GiB read = %.2f passes over the %.1f GiB volume, %5.1f s here, %4.0f s at 90 MB/s; "
           "%d files, rc %d\n",
           kind == Scan_Format        ? "Volume Recovery (0x100):"
           : kind == Scan_FormatExfat ? "exFAT reader alone (0x1100):"
           : kind == Scan_FormatNtfs  ? "NTFS reader alone (0x900):"
                                      : "FAT32 reader alone (0x500):",
           double(counting.bytes) / (1 << 30),
           double(counting.bytes) / double(size), double(size) / (1 << 30), t, double(counting.bytes) / 90e6, sink.files, rc);
    // The scanner and file manager are released before the facade and disk they read through.
    so->Release();
    files->Release();
    facade->Release();
    disk->Release();
  }
  return 0;
}
