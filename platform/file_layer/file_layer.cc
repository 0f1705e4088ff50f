// The module's file layer. A mount maps its target to the browser's storage directory; a path
// under the target is walked component by component from that directory with O_NOFOLLOW, so no
// ".." and no symbolic link can lead out of it. Streams are fopencookie streams over the file
// descriptor. A stream that can write is unbuffered, so that every write meets the storage quota
// at once: a write past it fails with ENOSPC after writing what still fits, as a full disk does.
// A stream that only reads has a buffer of kReadBlockBytes, so that the runtime library asks for
// whole blocks: unbuffered, it reads one byte per call however much one fread asks for.
#include "platform/file_layer/file_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ppapi/ppb.h"

namespace hotword {
namespace file_layer {
namespace {

constexpr uint32_t kMaxDirectoryBytes = 4096;
constexpr size_t kReadBlockBytes = 65536;  // the buffer of a stream that only reads

struct Mount {
  std::string target;  // absolute, no trailing '/'
  std::string directory;
};

std::mutex g_mutex;
PP_Instance g_instance = 0;
const PPB_FileStorage_Dev_0_1* g_storage = nullptr;
const PPB_Core_1_0* g_core = nullptr;
std::vector<Mount> g_mounts;
// Writes are checked against the quota and made under this lock, so that two threads never both
// pass the check for the last free bytes.
std::mutex g_write_mutex;

// Closes fd and leaves errno as the failure before it set it.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

bool OnMainThread() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Without the browser's word the layer cannot tell: it refuses, as on the main thread.
  return g_core == nullptr || g_core->IsMainThread() == PP_TRUE;
}

uint64_t Quota() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_storage == nullptr ? 0 : g_storage->GetQuota(g_instance);
}

struct ResolvedPath {
  std::string directory;           // the mount's storage directory
  std::vector<std::string> names;  // the components below it, none empty, ".", ".."
};

// 0, or an errno value.
int Resolve(const char* path, ResolvedPath* resolved) {
  if (path == nullptr || path[0] != '/') return ENOENT;
  const std::string full(path);
  std::lock_guard<std::mutex> lock(g_mutex);
  const Mount* best = nullptr;
  for (const Mount& mount : g_mounts) {
    const std::string& t = mount.target;
    if (full.compare(0, t.size(), t) == 0 && (full.size() == t.size() || full[t.size()] == '/')) {
      if (best == nullptr || t.size() > best->target.size()) best = &mount;
    }
  }
  if (best == nullptr) return EACCES;  // outside every mount
  resolved->directory = best->directory;
  resolved->names.clear();
  size_t start = best->target.size();
  while (start < full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string name = full.substr(start, end - start);
    if (name == "..") return EACCES;
    if (!name.empty() && name != ".") resolved->names.push_back(name);
    start = end + 1;
  }
  return 0;
}

// The directory that holds the last component, opened without following any link; -1 with
// errno set.
int OpenParent(const ResolvedPath& path) {
  int fd = open(path.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i + 1 < path.names.size(); ++i) {
    const int next =
        openat(fd, path.names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CloseKeepingErrno(fd);
    fd = next;
  }
  return fd;
}

// The directory that holds the file at path (a path under a mount, not the mount point itself),
// with path resolved into *resolved; -1 with errno set (EPERM on the main thread).
int OpenParentOf(const char* path, ResolvedPath* resolved) {
  int refused = OnMainThread() ? EPERM : Resolve(path, resolved);
  if (refused == 0 && resolved->names.empty()) refused = EBUSY;
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  return OpenParent(*resolved);
}

// fopen's modes as open(2) flags; false for a mode fopen does not know.
bool OpenFlags(const char* mode, int* flags, bool* append) {
  if (mode == nullptr) return false;
  const bool plus = strchr(mode, '+') != nullptr;
  *append = false;
  switch (mode[0]) {
    case 'r':
      *flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      *append = true;
      break;
    default:
      return false;
  }
  if (strchr(mode, 'x') != nullptr) *flags |= O_EXCL;
  return true;
}

int64_t StorageUsage(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (fs::is_regular_file(status)) {
      const uintmax_t size = it->file_size(error);
      if (!error) total += static_cast<int64_t>(size);
      error.clear();
    }
  }
  return total;
}

struct Stream {
  int fd = -1;
  bool append = false;
  std::string directory;
  // The read buffer of a stream that only reads; the runtime library no longer touches it once
  // the stream's close has run.
  std::unique_ptr<char[]> read_buffer;
  FILE* file = nullptr;  // the runtime library's stream over this one, for FileLayerSync
};

// The open streams, so that FileLayerSync finds the descriptor under a FILE* (a cookie stream has
// none the runtime library would give out).
std::mutex g_streams_mutex;
std::vector<Stream*> g_streams;
std::atomic<uint64_t> g_file_syncs{0};
std::atomic<uint64_t> g_directory_syncs{0};

ssize_t StreamRead(void* cookie, char* buffer, size_t size) {
  if (OnMainThread()) {
    errno = EPERM;
    return -1;
  }
  auto* stream = static_cast<Stream*>(cookie);
  for (;;) {
    const ssize_t n = read(stream->fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t StreamWrite(void* cookie, const char* buffer, size_t size) {
  if (OnMainThread()) {
    errno = EPERM;
    return 0;
  }
  auto* stream = static_cast<Stream*>(cookie);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  const uint64_t quota = Quota();
  bool cut = false;
  if (quota > 0) {
    struct stat info;
    if (fstat(stream->fd, &info) != 0) return 0;
    const int64_t file_size = info.st_size;
    const int64_t position = stream->append ? file_size : lseek(stream->fd, 0, SEEK_CUR);
    if (position < 0) return 0;
    // Bytes over existing ones cost nothing; bytes past the file's end count against the quota.
    const int64_t overwrite = std::max<int64_t>(0, file_size - position);
    const int64_t usage = StorageUsage(stream->directory);
    const int64_t free_bytes = std::max<int64_t>(0, static_cast<int64_t>(quota) - usage);
    const int64_t allowed = overwrite + free_bytes;
    if (static_cast<int64_t>(size) > allowed) {
      if (allowed == 0) {
        errno = ENOSPC;
        return 0;
      }
      size = static_cast<size_t>(allowed);
      cut = true;
    }
  }
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(stream->fd, buffer + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (cut) errno = ENOSPC;
  return static_cast<ssize_t>(written);
}

int StreamSeek(void* cookie, off64_t* offset, int whence) {
  if (OnMainThread()) {
    errno = EPERM;
    return -1;
  }
  auto* stream = static_cast<Stream*>(cookie);
  const off64_t position = lseek64(stream->fd, *offset, whence);
  if (position < 0) return -1;
  *offset = position;
  return 0;
}

int StreamClose(void* cookie) {
  auto* stream = static_cast<Stream*>(cookie);
  {
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    g_streams.erase(std::remove(g_streams.begin(), g_streams.end(), stream), g_streams.end());
  }
  const int result = close(stream->fd);
  delete stream;
  return result;
}

}  // namespace

int nacl_io_init_ppapi(PP_Instance instance, PPB_GetInterface get_browser_interface) {
  if (get_browser_interface == nullptr) return -1;
  const auto* storage = static_cast<const PPB_FileStorage_Dev_0_1*>(
      get_browser_interface(PPB_FILE_STORAGE_INTERFACE_0_1));
  const auto* core =
      static_cast<const PPB_Core_1_0*>(get_browser_interface(PPB_CORE_INTERFACE_1_0));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mounts.clear();
  if (storage == nullptr || core == nullptr) {
    g_instance = 0;
    g_storage = nullptr;
    g_core = nullptr;
    return -1;
  }
  g_instance = instance;
  g_storage = storage;
  g_core = core;
  return 0;
}

int mount(const char* source, const char* target, const char* filesystemtype,
          unsigned long mountflags, const void* data) {
  (void)source;
  (void)mountflags;
  if (filesystemtype == nullptr || strcmp(filesystemtype, "html5fs") != 0) {
    errno = ENODEV;
    return -1;
  }
  if (target == nullptr || target[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::string point(target);
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  if (point == "/" || point.find("/../") != std::string::npos ||
      point.compare(point.size() >= 3 ? point.size() - 3 : 0, 3, "/..") == 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_storage == nullptr) {
    errno = ENODEV;
    return -1;
  }
  char directory[kMaxDirectoryBytes];
  const uint32_t length = g_storage->GetDirectory(
      g_instance, filesystemtype, static_cast<const char*>(data), directory, sizeof(directory));
  if (length == 0) {
    errno = EACCES;
    return -1;
  }
  g_mounts.erase(std::remove_if(g_mounts.begin(), g_mounts.end(),
                                [&](const Mount& m) { return m.target == point; }),
                 g_mounts.end());
  g_mounts.push_back(Mount{point, std::string(directory, length)});
  return 0;
}

FILE* FileLayerOpen(const char* path, const char* mode) {
  if (OnMainThread()) {
    errno = EPERM;
    return nullptr;
  }
  int flags = 0;
  bool append = false;
  if (!OpenFlags(mode, &flags, &append)) {
    errno = EINVAL;
    return nullptr;
  }
  ResolvedPath resolved;
  const int refused = Resolve(path, &resolved);
  if (refused != 0) {
    errno = refused;
    return nullptr;
  }
  if (resolved.names.empty()) {
    errno = EISDIR;
    return nullptr;
  }
  const int parent = OpenParent(resolved);
  if (parent < 0) return nullptr;
  // Non-blocking only for the open itself: a FIFO planted in the storage must not hang us.
  const int fd = openat(parent, resolved.names.back().c_str(),
                        flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  CloseKeepingErrno(parent);
  if (fd < 0) return nullptr;
  struct stat info = {};  // zero when fstat fails: refused as EACCES, not read unset
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = S_ISDIR(info.st_mode) ? EISDIR : EACCES;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto* stream = new Stream{fd, append, resolved.directory, nullptr, nullptr};
  const cookie_io_functions_t functions = {StreamRead, StreamWrite, StreamSeek, StreamClose};
  FILE* file = fopencookie(stream, mode, functions);
  if (file == nullptr) {
    CloseKeepingErrno(fd);
    delete stream;
    return nullptr;
  }
  stream->file = file;
  {
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    g_streams.push_back(stream);
  }
  const bool read_only = mode[0] == 'r' && strchr(mode, '+') == nullptr;
  if (read_only) stream->read_buffer.reset(new (std::nothrow) char[kReadBlockBytes]);
  if (stream->read_buffer != nullptr) {
    setvbuf(file, stream->read_buffer.get(), _IOFBF, kReadBlockBytes);
  } else {
    setvbuf(file, nullptr, _IONBF, 0);  // a stream that writes, or no memory for the buffer
  }
  return file;
}

int FileLayerRename(const char* old_path, const char* new_path) {
  if (OnMainThread()) {
    errno = EPERM;
    return -1;
  }
  ResolvedPath from;
  ResolvedPath to;
  int refused = Resolve(old_path, &from);
  if (refused == 0) refused = Resolve(new_path, &to);
  if (refused == 0 && from.directory != to.directory) refused = EXDEV;
  if (refused == 0 && (from.names.empty() || to.names.empty())) refused = EBUSY;
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  const int from_parent = OpenParent(from);
  if (from_parent < 0) return -1;
  const int to_parent = OpenParent(to);
  if (to_parent < 0) {
    CloseKeepingErrno(from_parent);
    return -1;
  }
  const int result =
      renameat(from_parent, from.names.back().c_str(), to_parent, to.names.back().c_str());
  CloseKeepingErrno(from_parent);
  CloseKeepingErrno(to_parent);
  return result == 0 ? 0 : -1;
}

int FileLayerRemove(const char* path) {
  ResolvedPath resolved;
  const int parent = OpenParentOf(path, &resolved);
  if (parent < 0) return -1;
  const int result = unlinkat(parent, resolved.names.back().c_str(), 0);
  CloseKeepingErrno(parent);
  return result == 0 ? 0 : -1;
}

int FileLayerSync(FILE* file) {
  if (OnMainThread()) {
    errno = EPERM;
    return -1;
  }
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (std::fflush(file) != 0) return -1;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    for (const Stream* stream : g_streams) {
      if (stream->file == file) fd = stream->fd;
    }
  }
  if (fd < 0) {  // not a stream of this layer
    errno = EBADF;
    return -1;
  }
  if (fsync(fd) != 0) return -1;
  g_file_syncs.fetch_add(1);
  return 0;
}

int FileLayerSyncDirectory(const char* path) {
  ResolvedPath resolved;
  const int parent = OpenParentOf(path, &resolved);
  if (parent < 0) return -1;
  const int result = fsync(parent);
  CloseKeepingErrno(parent);
  if (result != 0) return -1;
  g_directory_syncs.fetch_add(1);
  return 0;
}

FileLayerSyncCounts FileLayerGetSyncCounts() {
  return FileLayerSyncCounts{g_file_syncs.load(), g_directory_syncs.load()};
}

}  // namespace file_layer
}  // namespace hotword
