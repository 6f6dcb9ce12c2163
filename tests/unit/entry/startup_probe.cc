// The program's start-up steps up to the choice of run mode, then the
// settings tree on standard output: lets tests run the real start-up as a
// child process without a terminal or Firefox.
#include <cstdio>

#include "config/config.h"
#include "base/log.h"
#include "entry/startup.h"

int main(int argc, char** argv) {
  vantle::startUp(argc, argv);
  vantle::log::info("probe done");
  std::puts(vantle::config::settingsJSON().c_str());
  return 0;
}
