/*
 * Holds shared test helpers. These are a temporary folder, whole-file reads and writes, seeded
 * random bytes, a content checksum that skips sparse holes, fixture lookup and UTF-16 to UTF-8
 * conversion. RAII guards set and restore TZ or any environment variable, attach and detach loop
 * devices, and mount and unmount them.
 */
#include "testutil.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

namespace testutil {

TempDir::TempDir() {
  char tmpl[] = "/tmp/kestrum-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  m_path = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // Only a folder under the mkdtemp prefix is removed, so the /tmp fallback of a failed mkdtemp is
  // never deleted.
  if (m_path.compare(0, 18, "/tmp/kestrum-test-") == 0) {
    std::string cmd = "rm -rf '" + m_path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Hashes by xor then multiply per byte, the same for sparse and dense copies; an unopenable file
// gives 0.
uint64_t FileChecksum(const std::string& path) {
  const uint64_t prime = 1099511628211ull;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return 0;
  }
  const off_t size = st.st_size;
  uint64_t h = 1469598103934665603ull;
  // A zero byte only multiplies by the prime: a hole of a sparse image is summed without
  // reading it, as prime to the power of its length.
  auto zeros = [&](uint64_t n) {
    // Square-and-multiply: a 3-byte hole multiplies h by p times p squared, taking two rounds
    // instead of three reads.
    uint64_t p = prime, r = 1;
    for (; n; n >>= 1, p *= p)
      if (n & 1) r *= p;
    h *= r;
  };
  std::vector<unsigned char> buf(1 << 20);
  off_t at = 0;
  while (at < size) {
    // Data and hole seeks let the loop jump straight to the next stretch of real data.
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) data = size;  // only a hole is left (or the file system cannot tell)
    if (data > at) {
      zeros(uint64_t(data - at));
      at = data;
      if (at >= size) break;
    }
    off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    while (at < hole) {
      ssize_t n = pread(fd, buf.data(), size_t(std::min<off_t>(off_t(buf.size()), hole - at)), at);
      // A read error or early end returns the hash of what was read so far.
      if (n <= 0) {
        close(fd);
        return h;
      }
      for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[size_t(i)]) * prime;
      at += n;
    }
  }
  close(fd);
  return h;
}

std::string Fixture(const std::string& name) {
  std::string p = std::string(KESTRUM_FIXTURE_DIR) + "/" + name;
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? p : std::string();
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate takes the next unit as its pair: 0xD83D then 0xDE00 gives 0x1F600, written
    // as four bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

ZoneGuard::ZoneGuard(const char* tz) {
  const char* old = std::getenv("TZ");
  m_had = old != nullptr;
  if (old) m_old = old;
  setenv("TZ", tz, 1);
  // tzset makes the C time functions pick up the changed TZ at once, and the destructor does the
  // same after restoring.
  tzset();
}

ZoneGuard::~ZoneGuard() {
  if (m_had) setenv("TZ", m_old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  const char* old = getenv(name);
  m_had = old != nullptr;
  if (old) m_old = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_had)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

LoopDevice::LoopDevice(const std::string& file, bool readOnly, bool partitions) : m_partitions(partitions) {
  // -r attaches read-only and -P asks for partition devices; the printed device path is kept only
  // if it starts with /dev/loop.
  std::string cmd = std::string("losetup -f --show ") + (readOnly ? "-r " : "") + (partitions ? "-P " : "") + "'" +
                    file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  char line[128] = {0};
  bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  std::string loop = got ? std::string(line) : "";
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  if (loop.compare(0, 9, "/dev/loop") == 0) m_path = loop;
  // When no p1 device appeared, partx adds the partitions explicitly.
  if (!m_path.empty() && partitions && access((m_path + "p1").c_str(), F_OK) != 0)
    (void)!system(("partx -a " + m_path + " 2>/dev/null").c_str());
}

LoopDevice::~LoopDevice() {
  if (m_path.empty()) return;
  if (m_partitions) (void)!system(("partx -d " + m_path + " 2>/dev/null").c_str());
  (void)!system(("blockdev --setrw " + m_path + " 2>/dev/null; losetup -d " + m_path).c_str());
}

Mount::Mount(const std::string& device, const std::string& dir) : m_dir(dir) {
  m_mounted = system(("mount '" + device + "' '" + dir + "' 2>/dev/null").c_str()) == 0;
}

Mount::~Mount() { Unmount(); }

bool Mount::Unmount() {
  // Stays idempotent: it returns true once nothing is mounted, and a failed umount leaves
  // m_mounted set for a retry.
  if (m_mounted && system(("umount '" + m_dir + "' 2>/dev/null").c_str()) == 0) m_mounted = false;
  return !m_mounted;
}

}  // namespace testutil
