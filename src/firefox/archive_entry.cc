// Adding one stored file to a zip archive, the extension's copy, without
// unpacking it: the entries stay as they are, the new one goes after them,
// and the central directory is written again with one more record.
#include <cstdint>

#include <boost/crc.hpp>

#include "firefox/archive.h"

namespace vantle::firefox {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralFixedSize = 46;
constexpr std::uint16_t kVersion = 20;
// 1980-01-01 00:00, as the build packs every entry.
constexpr std::uint16_t kDosDate = (1 << 5) | 1;
constexpr std::uint32_t kRegularFileMode = 0100644u << 16;

std::uint32_t read32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t read16(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at + i])); };
  return static_cast<std::uint16_t>(b(0) | b(1) << 8);
}
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The end record's offset, or npos. It is searched from the end because an
// archive comment (up to 64 KiB) may follow it.
std::size_t findEnd(std::string_view zip) {
  if (zip.size() < kEndSize) return std::string_view::npos;
  std::size_t lowest = zip.size() > kEndSize + 0xffff ? zip.size() - kEndSize - 0xffff : 0;
  for (std::size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
    if (read32(zip, at) == kEndSignature && at + kEndSize + read16(zip, at + 20) == zip.size()) return at;
  }
  return std::string_view::npos;
}

// True when the central directory holds a record named `name`.
bool hasEntry(std::string_view directory, std::size_t count, std::string_view name) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + kCentralFixedSize > directory.size() || read32(directory, at) != kCentralSignature) return true;
    std::size_t nameLength = read16(directory, at + 28);
    std::size_t record = kCentralFixedSize + nameLength + read16(directory, at + 30) + read16(directory, at + 32);
    if (at + record > directory.size()) return true;  // malformed: refuse rather than guess
    if (directory.substr(at + kCentralFixedSize, nameLength) == name) return true;
    at += record;
  }
  return false;
}

}  // namespace

std::string bridgeFileText(unsigned short port) { return "{\"port\":" + std::to_string(port) + "}"; }

std::string addStoredEntry(std::string_view zip, std::string_view name, std::string_view data) {
  std::size_t end = findEnd(zip);
  if (end == std::string_view::npos || name.empty() || name.size() > 0xffff) return {};
  std::uint16_t disk = read16(zip, end + 4), directoryDisk = read16(zip, end + 6);
  std::uint16_t onDisk = read16(zip, end + 8), count = read16(zip, end + 10);
  std::uint32_t directorySize = read32(zip, end + 12), directoryOffset = read32(zip, end + 16);
  if (disk != 0 || directoryDisk != 0 || onDisk != count || count == 0xffff) return {};
  if (static_cast<std::uint64_t>(directoryOffset) + directorySize != end) return {};
  std::string_view directory = zip.substr(directoryOffset, directorySize);
  if (hasEntry(directory, count, name)) return {};

  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  std::uint32_t checksum = crc.checksum();
  std::uint64_t grown = static_cast<std::uint64_t>(end) + 30 + 46 + 2 * name.size() + data.size() + kEndSize;
  if (grown > 0xffffffffu || data.size() > 0xffffffffu) return {};

  std::string out(zip.substr(0, directoryOffset));
  std::uint32_t localOffset = directoryOffset;
  put32(out, kLocalSignature);
  put16(out, kVersion);
  put16(out, 0);  // flags
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, kDosDate);
  put32(out, checksum);
  put32(out, static_cast<std::uint32_t>(data.size()));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);  // extra
  out += name;
  out += data;

  std::uint32_t newDirectoryOffset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, kCentralSignature);
  put16(out, 3u << 8 | kVersion);  // made on Unix, so the mode below is read
  put16(out, kVersion);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, kDosDate);
  put32(out, checksum);
  put32(out, static_cast<std::uint32_t>(data.size()));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);  // extra
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kRegularFileMode);
  put32(out, localOffset);
  out += name;
  auto newDirectorySize = static_cast<std::uint32_t>(out.size() - newDirectoryOffset);

  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, count + 1u);
  put16(out, count + 1u);
  put32(out, newDirectorySize);
  put32(out, newDirectoryOffset);
  put16(out, 0);  // the old comment, if any, described the old archive
  return out;
}

}  // namespace vantle::firefox
