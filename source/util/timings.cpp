/*
 * Holds the program-wide timings and parses the override text. Each comma-separated pair is split
 * at its first '=', the value must be a whole number from 1 to 3600, and a matching name writes
 * through a pointer into `base`, which is returned.
 */
#include "util/timings.h"

#include <string>

Timings timings;

namespace {

// The whole of `text` as a number from 1 to 3600; 0 when it is anything else.
int secondsValue(const std::string& text) {
  // Four characters reach at most 9999, so `value` cannot overflow; longer text is rejected, even
  // leading zeros.
  if (text.empty() || text.size() > 4) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 3600 ? value : 0;
}

}  // namespace

Timings timingsFromText(const char* text, Timings base) {
  if (text == nullptr) return base;
  struct Timer {
    const char* name;
    int* value;
  } const timers[] = {
      {"curl", &base.curlSeconds},
      {"ping", &base.pingSeconds},
      {"request", &base.requestSeconds},
      {"keepalive", &base.keepAliveSeconds},
      {"read", &base.readSeconds},
      {"peeridle", &base.deadPeer.idleSeconds},
      {"peerinterval", &base.deadPeer.intervalSeconds},
      {"peerprobes", &base.deadPeer.probes},
      {"peerunacked", &base.deadPeer.unacknowledgedSeconds},
  };
  const std::string all = text;
  std::size_t start = 0;
  // The comparison uses <= so that empty text, or text ending in a comma, still yields a last,
  // empty pair; start then passes size() and the loop ends.
  while (start <= all.size()) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string pair = all.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    // A pair without '=' and an invalid value both give 0, and 0 updates no timer.
    const int value = equals == std::string::npos ? 0 : secondsValue(pair.substr(equals + 1));
    for (const Timer& timer : timers) {
      if (value > 0 && pair.substr(0, equals) == timer.name) *timer.value = value;
    }
    start = end + 1;
  }
  return base;
}
