#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>

namespace naj {

namespace {

// Both ready notices say what a person checking the service wants to know:
// how many drivers are offered, and that the database answered the check
// that every start and reload ends with (a run whose check fails ends the
// process instead of becoming ready).
std::string servingStatus(std::size_t drivers) {
  return std::to_string(drivers) + (drivers == 1 ? " driver" : " drivers") +
         " published, the database answered";
}

// A notice is a list of lines, so a file name (any bytes but "/" and NUL)
// goes in with its control characters shown as "?".
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

void send(const std::string& state) {
  (void)sd_notify(0, state.c_str());  // best effort, see notify.h
}

}  // namespace

void notifyListening(const std::string& address, std::size_t drivers) {
  send("READY=1\nSTATUS=Listening on " + address + ": " + servingStatus(drivers));
}

void notifyReloading(const std::string& name) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long long microseconds = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds) +
       "\nSTATUS=Reloading after a write to " + oneLine(name));
}

void notifyReloaded(std::size_t drivers) {
  send("READY=1\nSTATUS=Reloaded: " + servingStatus(drivers));
}

}  // namespace naj
