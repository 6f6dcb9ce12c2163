/*
 * Runs a program directly, without a shell, and collects what it prints. The command is split into
 * words, the child is spawned with both output streams on one pipe, the pipe is read to its end,
 * and only then is the child waited for. Every failure goes through fail, which does not return,
 * so the code after each check can rely on success.
 */
#include "base/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/shutdown.h"

extern char** environ;

namespace vantle {
namespace {

// Compares characters directly, so the locale plays no part and bytes that are negative as a char
// need no cast.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space count as one break and those at the ends give no empty words: "  ls   -l "
// yields "ls" and "-l".
std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

[[noreturn]] void fail(std::string_view command, std::string_view output, std::string_view cause) {
  Shutdown(Error::plain(
      fmt::format("Vantle tried to run `{}` but failed with: {}, err: {}", command, output, cause)));
}

}  // namespace

std::string Shell(std::string_view command) {
  std::vector<std::string> words = splitWords(command);
  if (words.empty()) fail(command, "", "empty command");

  // Holds pointers into the strings in words, which must stay unchanged until the spawn. The list
  // ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Close-on-exec on both ends, so children started by other threads at the
  // same moment do not inherit them and keep the pipe open; dup2 clears the
  // flag on the child's copies only.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(command, "", fmt::format("pipe: {}", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file at once instead of taking input meant for this program.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The spawn call returns its error number and does not report it through errno.
  if (rc != 0) {
    ::close(fds[0]);
    fail(command, "", fmt::format("exec: \"{}\": {}", words[0], std::strerror(rc)));
  }

  std::string output;
  char buf[4096];
  // End of file comes once all write ends are closed, which is why the parent closed its own copy
  // above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  int status = 0;
  // Waiting comes after reading: a child that fills the pipe blocks until it is drained, and
  // waiting first would then hang both.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(command, output, fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    fail(command, output, fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    fail(command, output, fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  }
  return trim(output);
}

}  // namespace vantle
