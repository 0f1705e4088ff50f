// The module's file layer over the browser's storage: mount, confinement to the storage
// directory, refusal on the main thread, the quota.
#include "platform/file_layer/file_layer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/browser/browser.h"
#include "testing/browser/browser_test.h"

namespace hotword {
namespace file_layer {
namespace {

class FileLayerTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    instance = CreateStubInstance();
    ASSERT_EQ(nacl_io_init_ppapi(instance, browser::BrowserGetInterface), 0);
    ASSERT_EQ(mount("", "/persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576"), 0);
  }
  // File access blocks, so it runs on a worker thread, as the host's does.
  static void OnWorker(const std::function<void()>& work) { std::thread(work).join(); }
  std::string ReadStorage(const std::string& name) {
    std::ifstream in(storage_dir() + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  PP_Instance instance = 0;
};

TEST_F(FileLayerTest, FilesUnderTheMountLiveInTheStorageDirectory) {
  OnWorker([] {
    FILE* out = FileLayerOpen("/persistent/speaker_model.data", "w");
    ASSERT_NE(out, nullptr) << errno;
    EXPECT_EQ(fwrite("voice print", 1, 11, out), 11u);
    EXPECT_EQ(fclose(out), 0);
    FILE* in = FileLayerOpen("/persistent/speaker_model.data", "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(fseek(in, 0, SEEK_END), 0);
    EXPECT_EQ(ftell(in), 11);
    ASSERT_EQ(fseek(in, 6, SEEK_SET), 0);
    char bytes[8] = {};
    EXPECT_EQ(fread(bytes, 1, sizeof(bytes), in), 5u);
    EXPECT_EQ(std::string(bytes, 5), "print");
    EXPECT_EQ(fclose(in), 0);
    EXPECT_EQ(FileLayerOpen("/persistent/absent", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
  });
  EXPECT_EQ(ReadStorage("speaker_model.data"), "voice print");
}

// A written stream and the directory that holds it reach the disk through the layer's syncs, which
// count what they synced; a stream of no mount, a path outside every mount and the main thread are
// refused and count nothing.
TEST_F(FileLayerTest, SyncsReachTheFileAndItsDirectoryAndAreCounted) {
  const FileLayerSyncCounts before = FileLayerGetSyncCounts();
  OnWorker([] {
    FILE* out = FileLayerOpen("/persistent/synced.data", "w");
    ASSERT_NE(out, nullptr) << errno;
    EXPECT_EQ(fwrite("whole", 1, 5, out), 5u);
    EXPECT_EQ(FileLayerSync(out), 0) << errno;
    EXPECT_EQ(fclose(out), 0);
    EXPECT_EQ(FileLayerSyncDirectory("/persistent/synced.data"), 0) << errno;

    FILE* plain = tmpfile();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(FileLayerSync(plain), -1);
    EXPECT_EQ(errno, EBADF);
    fclose(plain);
    EXPECT_EQ(FileLayerSyncDirectory("/elsewhere/a.data"), -1);
    EXPECT_EQ(errno, EACCES);
  });
  EXPECT_EQ(FileLayerSyncDirectory("/persistent/synced.data"), -1);  // the main thread
  EXPECT_EQ(errno, EPERM);
  const FileLayerSyncCounts after = FileLayerGetSyncCounts();
  EXPECT_EQ(after.files - before.files, 1u);
  EXPECT_EQ(after.directories - before.directories, 1u);
  EXPECT_EQ(ReadStorage("synced.data"), "whole");
}

TEST_F(FileLayerTest, RenameReplacesTheOldFileAndRemoveDeletesIt) {
  OnWorker([] {
    for (const char* name : {"/persistent/a.data", "/persistent/a.data.tmp"}) {
      FILE* out = FileLayerOpen(name, "w");
      ASSERT_NE(out, nullptr);
      fputs(name, out);
      fclose(out);
    }
    EXPECT_EQ(FileLayerRename("/persistent/a.data.tmp", "/persistent/a.data"), 0);
    EXPECT_EQ(FileLayerRename("/persistent/a.data", "/elsewhere/a.data"), -1);
    EXPECT_EQ(FileLayerRemove("/persistent/absent"), -1);
  });
  EXPECT_EQ(ReadStorage("a.data"), "/persistent/a.data.tmp");
  OnWorker([] { EXPECT_EQ(FileLayerRemove("/persistent/a.data"), 0); });
  struct stat info;
  EXPECT_NE(stat((storage_dir() + "/a.data").c_str(), &info), 0);
}

TEST_F(FileLayerTest, PathsThatLeaveTheMountAreRefused) {
  const std::string outside = temp_dir() + "/outside";
  { std::ofstream(outside) << "secret"; }
  ASSERT_EQ(symlink(outside.c_str(), (storage_dir() + "/link").c_str()), 0);
  ASSERT_EQ(symlink(temp_dir().c_str(), (storage_dir() + "/dirlink").c_str()), 0);
  ASSERT_EQ(mkdir((storage_dir() + "/sub").c_str(), 0755), 0);
  OnWorker([&] {
    for (const std::string& path :
         {std::string("/persistent/../outside"), std::string("/persistent/sub/../../outside"),
          std::string("/persistent/link"), std::string("/persistent/dirlink/outside"), outside,
          std::string("/persistentx/file"), std::string("persistent/file"),
          std::string("/persistent")}) {
      SCOPED_TRACE(path);
      for (const char* mode : {"r", "w", "a+"}) {
        FILE* file = FileLayerOpen(path.c_str(), mode);
        EXPECT_EQ(file, nullptr) << mode;
        if (file != nullptr) fclose(file);
      }
      if (path != "/persistent/link") {
        EXPECT_EQ(FileLayerRemove(path.c_str()), -1);
        EXPECT_EQ(FileLayerRename(path.c_str(), "/persistent/taken"), -1);
      }
    }
    // A link inside the storage can be renamed over or removed: that touches the link only.
    EXPECT_EQ(FileLayerRemove("/persistent/link"), 0);
    // A path that only looks odd but stays inside is fine.
    FILE* file = FileLayerOpen("/persistent//sub/./inside", "w");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) fclose(file);
  });
  std::ifstream in(outside);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "secret");  // neither truncated nor replaced
  EXPECT_EQ(ReadStorage("sub/inside"), "");
}

// The mount covers its target and what lies below it, not every name that starts with it: the
// storage directory has no "x" for "/persistentx" to open, create or remove.
TEST_F(FileLayerTest, APathThatOnlyStartsWithTheMountsNameIsOutsideIt) {
  { std::ofstream(storage_dir() + "/x") << "kept"; }
  OnWorker([] {
    for (const char* path : {"/persistentx", "/persistentx/file", "/persistent.data"}) {
      SCOPED_TRACE(path);
      for (const char* mode : {"r", "w", "a+", "wx"}) {
        errno = 0;
        FILE* file = FileLayerOpen(path, mode);
        EXPECT_EQ(file, nullptr) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
        if (file != nullptr) fclose(file);
      }
      errno = 0;
      EXPECT_EQ(FileLayerRemove(path), -1);
      EXPECT_EQ(errno, EACCES);
      errno = 0;
      EXPECT_EQ(FileLayerRename(path, "/persistent/taken"), -1);
      EXPECT_EQ(errno, EACCES);
    }
  });
  EXPECT_EQ(ReadStorage("x"), "kept");
  struct stat info;
  EXPECT_NE(stat((storage_dir() + "/.data").c_str(), &info), 0);
  EXPECT_NE(stat((storage_dir() + "/taken").c_str(), &info), 0);
}

TEST_F(FileLayerTest, EveryCallFailsOnTheMainThread) {
  errno = 0;
  EXPECT_EQ(FileLayerOpen("/persistent/x", "w"), nullptr);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(FileLayerRename("/persistent/x", "/persistent/y"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(FileLayerRemove("/persistent/x"), -1);
  EXPECT_EQ(errno, EPERM);
  struct stat info;
  EXPECT_NE(stat((storage_dir() + "/x").c_str(), &info), 0);
  // A stream opened on a worker does not work on the main thread either.
  FILE* file = nullptr;
  OnWorker([&] { file = FileLayerOpen("/persistent/x", "w+"); });
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(fwrite("abc", 1, 3, file), 0u);
  OnWorker([&] {
    clearerr(file);
    EXPECT_EQ(fwrite("abc", 1, 3, file), 3u);  // off the main thread it works
  });
  fclose(file);
  EXPECT_EQ(ReadStorage("x"), "abc");
}

TEST_F(FileLayerTest, WritePastTheQuotaFails) {
  browser::BrowserSettings().storage_quota = 100;
  OnWorker([] {
    FILE* first = FileLayerOpen("/persistent/first", "w");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fwrite(std::string(60, 'a').data(), 1, 60, first), 60u);
    fclose(first);
    FILE* second = FileLayerOpen("/persistent/second", "w");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(fwrite(std::string(60, 'b').data(), 1, 60, second), 40u);  // what still fits
    EXPECT_NE(ferror(second), 0);
    fclose(second);
    // Rewriting a file in place costs nothing more.
    FILE* again = FileLayerOpen("/persistent/first", "r+");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(fwrite(std::string(60, 'c').data(), 1, 60, again), 60u);
    fclose(again);
  });
  EXPECT_EQ(ReadStorage("second"), std::string(40, 'b'));
  EXPECT_EQ(ReadStorage("first"), std::string(60, 'c'));
}

// Read system calls this thread has made so far (the kernel's count; reading it costs a few).
uint64_t ReadCallsOfThisThread() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") return value;
  }
  ADD_FAILURE() << "no read count in /proc/thread-self/io";
  return 0;
}

TEST_F(FileLayerTest, AWholeFileReadTakesWholeBlocks) {
  const size_t size = 1 << 20;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
  { std::ofstream(storage_dir() + "/large", std::ios::binary) << bytes; }
  OnWorker([&] {
    FILE* in = FileLayerOpen("/persistent/large", "r");
    ASSERT_NE(in, nullptr);
    std::string read(size, '\0');
    const uint64_t idle_before = ReadCallsOfThisThread();
    const uint64_t idle = ReadCallsOfThisThread() - idle_before;  // what one look costs
    const uint64_t before = ReadCallsOfThisThread();
    EXPECT_EQ(fread(&read[0], 1, size, in), size);
    const uint64_t calls = ReadCallsOfThisThread() - before - idle;
    fclose(in);
    EXPECT_EQ(read, bytes);
    // 16 blocks of 64 KiB and the read that finds the end, give or take.
    EXPECT_LE(calls, 20u);
  });
}

TEST_F(FileLayerTest, MountKnowsOnlyPersistentHtml5fs) {
  EXPECT_EQ(mount("", "/other", "memfs", 0, nullptr), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(mount("", "/temporary", "html5fs", 0, "type=TEMPORARY"), -1);
  EXPECT_EQ(mount("", "relative", "html5fs", 0, "type=PERSISTENT"), -1);
  EXPECT_EQ(mount("", "/", "html5fs", 0, "type=PERSISTENT"), -1);
}

TEST_F(FileLayerTest, WithoutTheStorageTableTheLayerReportsFailure) {
  browser::BrowserSettings().withheld_interfaces.insert("PPB_FileStorage(Dev);0.1");
  EXPECT_EQ(nacl_io_init_ppapi(instance, browser::BrowserGetInterface), -1);
  EXPECT_EQ(mount("", "/persistent", "html5fs", 0, "type=PERSISTENT"), -1);
  OnWorker([] { EXPECT_EQ(FileLayerOpen("/persistent/x", "w"), nullptr); });
}

}  // namespace
}  // namespace file_layer
}  // namespace hotword
