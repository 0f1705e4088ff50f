// The module's file layer: POSIX-style file access to the browser's persistent storage. It is
// linked into the module (library hw_file_layer) and reaches the browser only through
// PPB_GetInterface, so it works the same in a module loaded with dlopen.
//
// After nacl_io_init_ppapi and a mount of "html5fs" at "/persistent", FileLayerOpen opens paths
// under the mount point with fopen's arguments and result; everything after the open is the
// runtime library's ordinary streams (fread, fwrite, fseek, ftell, fclose): unbuffered when they
// can write, so that each write meets the storage quota at once; read in whole blocks when they
// only read. Mode "x" creates exclusively: anything already at the name fails the open (EEXIST).
// Paths that leave the mount (.., symlinks that point out, absolute paths elsewhere) are refused.
// FileLayerSync and FileLayerSyncDirectory make written files and renames durable. File access blocks,
// as a browser's does, so it refuses to run on the main thread: there every call fails.
#ifndef PLATFORM_FILE_LAYER_FILE_LAYER_H_
#define PLATFORM_FILE_LAYER_FILE_LAYER_H_

#include <cstdint>
#include <cstdio>

#include "platform/ppapi/pp_types.h"

namespace hotword {
namespace file_layer {

// 0 on success, -1 when the browser offers no storage table.
int nacl_io_init_ppapi(PP_Instance instance, PPB_GetInterface get_browser_interface);
// mount(2)'s arguments: only filesystemtype "html5fs" is known; data holds "type=PERSISTENT,..."
// Returns 0, or -1 with errno set.
int mount(const char* source, const char* target, const char* filesystemtype,
          unsigned long mountflags, const void* data);
// fopen under a mount point: the stream, or NULL with errno set.
FILE* FileLayerOpen(const char* path, const char* mode);
// rename within one mount, replacing new_path; 0, or -1 with errno set.
int FileLayerRename(const char* old_path, const char* new_path);
// unlink under a mount point; 0, or -1 with errno set.
int FileLayerRemove(const char* path);
// A stream of FileLayerOpen flushed, then its file's bytes and size synced to the disk (fsync), so
// that they survive a power cut; 0, or -1 with errno set (EBADF for a stream of no mount).
int FileLayerSync(FILE* file);
// The directory that holds path synced to the disk, so that a rename or a create in it survives
// a power cut; 0, or -1 with errno set.
int FileLayerSyncDirectory(const char* path);

// Syncs that succeeded since the process started, of files and of directories.
struct FileLayerSyncCounts {
  uint64_t files;
  uint64_t directories;
};
FileLayerSyncCounts FileLayerGetSyncCounts();

}  // namespace file_layer
}  // namespace hotword

#endif  // PLATFORM_FILE_LAYER_FILE_LAYER_H_
