#include "firefox/run_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/shutdown.h"

namespace vantle::firefox {
namespace {

// A profile is a few levels deep; a deeper tree is not ours to walk.
constexpr int kMaxDepth = 32;

std::atomic<bool> made{false};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void removeAt(int parent, const char* name, int depth);

// Empties the directory open as `fd`. Entries removed while the directory is
// read may make a pass skip others, so it reads again until a pass finds
// nothing left to remove.
void emptyDirectory(int fd, int depth) {
  for (int pass = 0; pass < 8; ++pass) {
    bool removedAny = false;
    ::lseek(fd, 0, SEEK_SET);
    alignas(dirent64) char buffer[2048];
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* entry = reinterpret_cast<dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (isDotOrDotDot(entry->d_name)) continue;
        removeAt(fd, entry->d_name, depth + 1);
        removedAny = true;
      }
    }
    if (!removedAny) return;
  }
}

void removeAt(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  // Not a plain file: a directory, or something we may not remove.
  if (depth > kMaxDepth) return;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  emptyDirectory(fd, depth);
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

std::string makeRunDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp) ? tmp : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += "vantle-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    Shutdown(Error::plain("Cannot make a private directory for this run: mkdtemp " + pattern + ": " +
                          std::strerror(errno)));
  }
  log::info("Run directory", {{"path", pattern}});
  return pattern + "/";
}

}  // namespace

const std::string& runDirectory() {
  static const std::string* dir = [] {
    auto* d = new std::string(makeRunDirectory());
    made = true;
    // Firefox may still be running on an error path; the watchdog removes
    // whatever it writes after this, once its process group is gone.
    atShutdown([path = *d] { removeTree(path.c_str()); });
    return d;
  }();
  return *dir;
}

bool haveRunDirectory() { return made; }

void removeTree(const char* path) { removeAt(AT_FDCWD, path, 0); }

}  // namespace vantle::firefox
