// Folders and files of a copy, reached one level at a time from a folder held open: a link put
// anywhere under that folder is never followed, so nothing is made outside it. The desktop
// program's own door to the system, kept apart from the engine's.
#pragma once
#include <string>

namespace plat {

// Opens the folder at `path` as the person named it (links in `path` itself are theirs).
// Returns a descriptor, or -1 with the system's error number in *error.
int OpenFolder(const std::string& path, int* error);
// Opens the folder `name` inside `parent`, making it first when nothing stands there. A link, a
// file or anything but a real folder at `name` is left alone and answers ENOTDIR. *made tells
// whether the folder was made by this call. Returns a descriptor, or -1 with *error set.
int OpenOrMakeFolder(int parent, const std::string& name, bool* made, int* error);
// Makes the new file `name` inside `parent` for writing. Whatever stands at `name`, a link
// included, is neither replaced nor followed: that answers EEXIST.
int CreateFileAt(int parent, const std::string& name, int* error);
// Removes the file `name` inside `parent` (never a folder).
bool RemoveFileAt(int parent, const std::string& name);
void CloseDescriptor(int fd);
// The longest name, and the longest path, that the file system of `folder` takes, in bytes.
long LongestName(int folder);
long LongestPath(int folder);

}  // namespace plat
