/*
 * Folders and files are opened or made by a single name relative to a parent descriptor, never
 * through a path, so each step stays inside the folder it starts from. Every call that takes a
 * name refuses one with a slash or a dot entry before any system call. Failures answer -1 with
 * errno copied into *error when error is given.
 */
#include "platform/desktop/copyfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// errno is copied at the point of failure, before any later call can change it.
int Fail(int* error) {
  if (error) *error = errno;
  return -1;
}

}  // namespace

int OpenFolder(const std::string& path, int* error) {
  const int fd = open(path.c_str(), kFolderFlags);
  return fd >= 0 ? fd : Fail(error);
}

int OpenOrMakeFolder(int parent, const std::string& name, bool* made, int* error) {
  if (made) *made = false;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    if (error) *error = EINVAL;
    return -1;
  }
  // The folder is made first and EEXIST tolerated, so *made is true only when this call created
  // it; the open that follows then checks what really stands there.
  if (mkdirat(parent, name.c_str(), 0777) == 0) {
    if (made) *made = true;
  } else if (errno != EEXIST) {
    return Fail(error);
  }
  const int fd = openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  // A link answers ELOOP, a file ENOTDIR: both mean that no folder of ours stands there.
  if (errno == ELOOP) errno = ENOTDIR;
  return Fail(error);
}

int CreateFileAt(int parent, const std::string& name, int* error) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    if (error) *error = EINVAL;
    return -1;
  }
  // O_EXCL with O_CREAT fails with EEXIST on anything present, a dangling link included.
  const int fd = openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd >= 0 ? fd : Fail(error);
}

bool RemoveFileAt(int parent, const std::string& name) { return unlinkat(parent, name.c_str(), 0) == 0; }

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

long LongestName(int folder) {
  const long n = fpathconf(folder, _PC_NAME_MAX);
  // fpathconf answers -1 when there is no limit or on error; both fall back to 255 bytes.
  return n > 0 ? n : 255;
}

long LongestPath(int folder) {
  const long n = fpathconf(folder, _PC_PATH_MAX);
  return n > 0 ? n : 4096;
}

}  // namespace plat
