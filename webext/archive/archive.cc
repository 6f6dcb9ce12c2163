// Links vantle.xpi into the program: the assembler copies the archive's
// bytes into a read-only section between two symbols, so the program
// carries its extension without a file beside it. VANTLE_XPI_PATH is set
// by the build to the archive it has just packed.
#include "firefox/archive.h"

#include <cstddef>

#ifndef VANTLE_XPI_PATH
#error "VANTLE_XPI_PATH must name the packed extension archive"
#endif

__asm__(
    ".pushsection .rodata.vantle_xpi,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl vantle_xpi_begin\n"
    ".hidden vantle_xpi_begin\n"
    "vantle_xpi_begin:\n"
    ".incbin \"" VANTLE_XPI_PATH "\"\n"
    ".globl vantle_xpi_end\n"
    ".hidden vantle_xpi_end\n"
    "vantle_xpi_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char vantle_xpi_begin[];
extern "C" const char vantle_xpi_end[];

namespace vantle::firefox {

std::string_view embeddedArchive() {
  return {vantle_xpi_begin, static_cast<std::size_t>(vantle_xpi_end - vantle_xpi_begin)};
}

}  // namespace vantle::firefox
