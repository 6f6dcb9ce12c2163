// Reads RE2 patterns, one per line, from the file named by the argument and
// addresses, one per line, from standard input; prints "blocked" or
// "allowed" for each address, matched the way the HTTP service matches
// http-server.blocked-domains (RE2::PartialMatch, default options). Exits
// with status 2 and the RE2 error when a pattern does not compile, as the
// service refuses to start then.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " PATTERN_FILE < ADDRESSES\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> patterns;
  for (std::string line; std::getline(in, line);) {
    auto re = std::make_unique<RE2>(line, options);
    if (!re->ok()) {
      std::cerr << "invalid pattern '" << line << "': " << re->error() << "\n";
      return 2;
    }
    patterns.push_back(std::move(re));
  }
  for (std::string address; std::getline(std::cin, address);) {
    bool blocked = false;
    for (const auto& re : patterns) blocked = blocked || RE2::PartialMatch(address, *re);
    std::cout << (blocked ? "blocked" : "allowed") << "\n";
  }
  return 0;
}
