/*
 * Start-up helpers that main calls in turn, before any other thread runs. They choose the folder
 * for app.html and the data file, read the port from PORT and the command line, and check that
 * curl runs. They also find the computer's network address for the banner and warn when a
 * family-data.json sits in the starting folder instead. configureServer gives the server its
 * settings and routes before it binds.
 */
#include "server/startup.h"

#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "util/console.h"
#include "server/routes.h"
#include "util/text_util.h"

namespace fs = std::filesystem;

// A port text is read as atoi reads it; a number too long for any integer
// stops growing here, far above the largest port, so it is still refused.
constexpr std::int64_t kPortReadingLimit = 100000000000000000;

fs::path chooseBaseDir(const char* argument0) {
  std::error_code ec;
  // If the absolute path fails, the cleared path has no parent, so the current folder is used.
  fs::path program = fs::absolute(argument0 ? fs::path(argument0) : fs::path("."), ec);
  if (ec) program.clear();
  fs::path ownFolder = program.parent_path();
  if (!ownFolder.empty() && fs::exists(ownFolder / "app.html", ec)) return ownFolder;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

long long choosePort(const char* portVariable, const std::vector<std::string>& arguments) {
  long long port = portVariable ? readLeadingInteger(portVariable, kPortReadingLimit) : 8080;
  // The later value wins: PORT=9000 with "--port 80 --port 81" gives 81. A trailing "--port" with
  // no value after it is ignored.
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--port") {
      port = readLeadingInteger(arguments[i + 1], kPortReadingLimit);
      ++i;
    }
  }
  return port;
}

bool curlProbeOutputOk(const char* buffer, std::size_t bytesRead) {
  if (bytesRead < 5) return false;
  return std::strncmp(buffer, "curl", 4) == 0;
}

bool probeCurl() {
  FILE* pipe = platform::openCommandPipe("curl --version 2>&1");
  if (!pipe) return false;
  char buffer[64] = {0};
  // At most 63 bytes are read, so the zeroed buffer always ends in a terminator.
  std::size_t n = std::fread(buffer, 1, 63, pipe);
  platform::closeCommandPipe(pipe);
  return curlProbeOutputOk(buffer, n);
}

std::string findNetworkAddress() {
  std::string address = platform::localNetworkAddress();
  // An unspecified address counts as none, so the banner leaves out its Wi-Fi line.
  if (address == "0.0.0.0") address.clear();
  return address;
}

std::string wifiLine(const std::string& address, int port) {
  return "  On your Wi-Fi:      http://" + address + ":" + std::to_string(port) +
         "   <- type this on the tablet and phones";
}

void noteNetworkAddressWhenItComes(int port) {
  for (;;) {
    std::this_thread::sleep_for(kNetworkLookPeriod);
    const std::string address = findNetworkAddress();
    if (!address.empty()) {
      printLine(wifiLine(address, port));
      return;
    }
  }
}

std::string dataElsewhereNote(const fs::path& baseDir, const fs::path& startFolder) {
  std::error_code ec;
  if (baseDir.empty() || startFolder.empty() || fs::equivalent(baseDir, startFolder, ec)) return "";
  // symlink_status makes even a dangling link named family-data.json in baseDir count as present,
  // which suppresses the note.
  if (fs::exists(fs::symlink_status(baseDir / "family-data.json", ec))) return "";
  if (!fs::is_regular_file(startFolder / "family-data.json", ec)) return "";
  return "The calendar keeps its data in " + consoleSafe(baseDir.lexically_normal().string()) +
         " (the folder of app.html), but there is a family-data.json in " +
         consoleSafe(startFolder.lexically_normal().string()) +
         " (the folder it was started from): to use that one, stop the calendar and move it beside app.html.";
}

void configureServer(HouseholdServer& server) {
  applyServerSettings(server, kMaxRequestBodyBytes);
  registerRoutes(server);
}
