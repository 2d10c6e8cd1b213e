/*
 * Takes counts from Linux's /proc, and adds a polling wait and a limit change, keeping no state
 * between calls. processThreads and openDescriptors give -1 when they find no figure, while
 * unreadOnPort sums over matching table rows and so gives 0 when none match.
 */
#include "process_state.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int threads = -1;
      status >> threads;
      return threads;
    }
    // Drops the rest of the line, so that the next word read is again a key and not a value.
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

int openDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

size_t unreadOnPort(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  size_t unread = 0;
  while (std::getline(table, line)) {
    // "sl local rem st tx_queue:rx_queue ...", addresses as HEXIP:HEXPORT.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    size_t colon = local.find(':');
    size_t queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos) continue;
    // The table writes ports in hex: 1F90 is port 8080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    // The part after the colon is rx_queue, so 00000000:0000000A adds 10.
    unread += std::strtoul(queues.c_str() + queueColon + 1, nullptr, 16);
  }
  return unread;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds giveUp) {
  auto deadline = std::chrono::steady_clock::now() + giveUp;
  while (!condition()) {
    // Looked at after the condition, which is thus tried at least once even when giveUp is zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void raiseDescriptorLimit() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}
