// Writes the archive embedded in this binary to a file, so that tests can
// look at exactly the bytes the program would install.
//
//   vantle_archive_dump OUT
#include <cstdio>
#include <fstream>

#include "firefox/archive.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const auto bytes = vantle::firefox::embeddedArchive();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
