#pragma once
// Start-up steps that main wires together; kept apart from main for tests.
// main runs them before it starts any other thread, so none takes a lock.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http/connection_loop.h"
#include "http/server_setup.h"

// The program's own folder when it holds app.html, else the current folder.
std::filesystem::path chooseBaseDir(const char* argument0);

// The port from PORT (8080 without it) and the last "--port <value>" pair.
// Conversion is readLeadingInteger's, atoi-like: leading blanks, a sign,
// digits; no digits give 0; an absurdly long number stays out of range.
long long choosePort(const char* portVariable, const std::vector<std::string>& arguments);

// True when the output of "curl --version" shows a working curl.
bool curlProbeOutputOk(const char* buffer, std::size_t bytesRead);
// Runs "curl --version 2>&1" and checks its first bytes.
bool probeCurl();

// The computer's IPv4 address on the local network, or "" when none.
std::string findNetworkAddress();

// The banner's line with the address for the tablets and phones.
std::string wifiLine(const std::string& address, int port);

// How often the network is looked at while the computer has no address.
constexpr std::chrono::seconds kNetworkLookPeriod{3};
// The body of a thread main starts when the banner had no network address:
// looks again every kNetworkLookPeriod until there is one, prints wifiLine
// for it once, and ends.
void noteNetworkAddressWhenItComes(int port);

// One line naming both folders when the data file is not in `baseDir` but in
// `startFolder` (the folder the program was started from): the family moved
// the program, and the calendar starts empty beside it. "" otherwise.
std::string dataElsewhereNote(const std::filesystem::path& baseDir, const std::filesystem::path& startFolder);

// Everything the server is given before it binds: its settings in the
// library (applyServerSettings, with kMaxRequestBodyBytes as the body limit)
// and the routes. main and the route tests both set their server up here, so
// that the tests run the server as it runs.
void configureServer(HouseholdServer& server);
