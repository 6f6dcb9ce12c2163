// Writes the JSON Schema of config.toml to the file named on the command
// line, or to standard output.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "config/settings.h"

int main(int argc, char** argv) {
  std::string schema = vantle::config::configSchemaJSON();
  if (argc < 2) {
    std::cout << schema;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << schema;
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
