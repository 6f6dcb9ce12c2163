/*
 * Defines embeddedArchive() without any bytes; linking it beside archive.cc would define it twice.
 */
#include <string_view>
namespace vantle::firefox {
// An empty view has size 0 and a null data().
std::string_view embeddedArchive() { return {}; }
}
