// Screenshots sent by the extension (Alt+P), stored in the temporary
// directory. A screenshot that cannot be stored is reported to the user and
// the session goes on: losing a picture is no reason to lose the browser.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "comms/comms.h"
#include "comms/internal/base64.h"
#include "comms/protocol.h"
#include "base/log.h"

namespace vantle::comms {

namespace internal {
namespace {

// Returns the 6-bit value of one Base64 digit, or -1 for any other character. '=' also gives -1,
// which is how the decoder rejects padding in a wrong place.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each group of four digits is packed into 24 bits and split into up to three bytes. "TWE=" has
// values 19, 22, 4 and one pad, so triple is 0x4D6100 and "Ma" comes out. Empty input succeeds
// with empty output.
bool decodeBase64(std::string_view in, std::string& out, std::string& why) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Checked once line breaks are gone; the loop below relies on it to read four characters at a
  // time.
  if (clean.size() % 4 != 0) {
    why = "truncated base64 data";
    return false;
  }
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t at = 0; at < clean.size(); at += 4) {
    bool last = at + 4 == clean.size();
    int pad = 0;
    // Only the final group may be padded, by one or two '='. In "A=B=" pad is 1, so the '=' at
    // index 1 is still looked up and refused.
    if (last && clean[at + 3] == '=') pad = clean[at + 2] == '=' ? 2 : 1;
    unsigned triple = 0;
    for (int i = 0; i < 4; ++i) {
      int v = i >= 4 - pad ? 0 : base64Value(clean[at + i]);
      if (v < 0) {
        // The position counts characters after line breaks were removed.
        why = "illegal base64 data at input byte " + std::to_string(at + i);
        return false;
      }
      triple = triple << 6 | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>(triple >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(triple >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return true;
}

}  // namespace internal

namespace {

// An empty TMPDIR counts as unset. One trailing slash is dropped, but a bare "/" stays.
std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir && *dir ? dir : "/tmp";
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string errnoText(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

// write() may take only part of the data, so the loop goes on with the remainder. On false, errno
// still holds the cause.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void fail(const std::string& why) {
  log::error("Could not save screenshot", {{"error", why}});
  sendMessageToWebExtension(std::string(protocol::kStatus) + "," + std::string(protocol::kScreenshotFailed) + why);
}

}  // namespace

// Decoding comes first, so bad data never creates a file. The bytes then go to a name without
// ".jpg", and the final name appears only once they are written and synced.
std::string saveScreenshot(std::string_view base64) {
  std::string bytes, why;
  if (!internal::decodeBase64(base64, bytes, why)) {
    fail(why);
    return {};
  }
  std::string dir = tempDir();
  std::random_device rd;
  // Only a name already taken leads to another attempt; other errors end the call.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string temp = dir + "/" + std::string(protocol::kScreenshotPrefix) + std::to_string(rd());
    std::string path = temp + ".jpg";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(errnoText(("create " + temp).c_str(), errno));
      return {};
    }
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
      // Saved now because close() and unlink() may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      fail(errnoText(("write " + temp).c_str(), err));
      return {};
    }
    ::close(fd);
    // link() never replaces, so an earlier screenshot that has the ".jpg"
    // name already survives and another name is tried; rename() only on file
    // systems without links.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
    } else if (errno == EEXIST || ::access(path.c_str(), F_OK) == 0) {
      ::unlink(temp.c_str());
      continue;
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      fail(errnoText(("rename to " + path).c_str(), err));
      return {};
    }
    sendMessageToWebExtension(std::string(protocol::kStatus) + "," + std::string(protocol::kScreenshotSaved) + path);
    return path;
  }
  fail("no free file name in " + dir);
  return {};
}

}  // namespace vantle::comms
