// Small helpers shared by the end-to-end measurements: a stopwatch, summary
// figures of a set of samples, a process's CPU time, and plain-table output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantle::bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
  std::size_t count = 0;
  double min = 0, median = 0, mean = 0, p90 = 0, max = 0;
};
Summary summarize(std::vector<double> samples);
// "median 812.3 (min 790.1, max 840.0, n=5)"
std::string describe(const Summary& s, const char* unit = "ms");

// utime + stime of one process in seconds, from /proc/<pid>/stat; nothing if
// the process is gone.
std::optional<double> processCpuSeconds(pid_t pid);
// Run time on the CPU in seconds from /proc/<pid>/schedstat (nanosecond
// resolution, where the kernel keeps it).
std::optional<double> processRunSeconds(pid_t pid);
// Bytes the process has written with write() and the like (files, the
// terminal), from /proc/<pid>/io; socket sends by sendmsg are not counted.
std::optional<long long> processWrittenBytes(pid_t pid);
// Bytes received so far on the established TCP connections whose local
// port is `port` (from `ss`), summed; nothing if `ss` could not be run.
std::optional<long long> tcpBytesReceived(int port);
// Times the process has gone to sleep and been woken, all threads together.
std::optional<long long> processWakeups(pid_t pid);
// The process and every process below it.
std::vector<pid_t> processTree(pid_t root);

// One line of "| a | b |" with the cells padded to `widths`.
std::string tableRow(const std::vector<std::string>& cells, const std::vector<int>& widths);
std::string fixed(double value, int decimals = 1);

// Runs `argv` with standard output captured (standard error dropped); the
// output, or nothing if it could not run or did not exit with 0.
std::optional<std::string> runCapture(const std::vector<std::string>& argv, std::chrono::seconds timeout);

// The machine and how busy it is: "15 x AMD EPYC; load average 2.1".
std::string machineLine();

// The one-minute load average, if the system tells it.
std::optional<double> loadAverage();

// The count after argv[i] (a flag such as "--runs"), from 1 to 1000; moves i
// past it. A missing or bad count ends the program with status 2.
int countArgument(int argc, char** argv, int& i);

}  // namespace vantle::bench
