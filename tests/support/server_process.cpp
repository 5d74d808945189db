/*
 * Test helpers for files and for running the program as a child process. TempFolder makes a
 * uniquely named folder and deletes it with its contents. ServerProcess forks, sends the child's
 * stdout and stderr to a console file (or a given descriptor), moves it into the options folder
 * and execs the binary with an edited copy of this environment. Tests then poll the console for
 * the banner and the port, and poll for the exit code; the destructor kills and reaps the child.
 * freeLoopbackPort and statusFigure supply a port to pass by number and a figure from
 * /proc/<pid>/status.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "util/text_util.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempFolder::TempFolder() : TempFolder(fs::temp_directory_path()) {}

TempFolder::TempFolder(const fs::path& parent) {
  std::random_device rd;
  // create_directory returns false when the name already exists, so a clash just draws another
  // random name, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / ("brimloft-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Owner permissions are added back on the folder first, in case a test took them away; errors
  // are ignored so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::string bytes;
  readWholeFile(path, bytes);
  return bytes;
}

ServerProcess::ServerProcess(ServerOptions options) {
  if (options.folder.empty()) throw std::invalid_argument("ServerOptions.folder is required");
  static int counter = 0;
  // pid, a per-process counter and a random number keep console files apart between processes and
  // between objects.
  consolePath_ = fs::temp_directory_path() /
                 ("brimloft-console-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                  "-" + std::to_string(std::random_device{}()) + ".txt");
  // BRIMLOFT_TEST_SERVER runs the tests against another build (an older one,
  // to see a test fail without the change it covers).
  const char* other = std::getenv("BRIMLOFT_TEST_SERVER");
  // The binary comes from options.binary first, then BRIMLOFT_TEST_SERVER, then the built-in
  // BRIMLOFT_BINARY.
  fs::path binary = !options.binary.empty() ? options.binary : fs::path(other ? other : BRIMLOFT_BINARY);
  std::vector<std::string> args{binary.string()};
  // The default "--port 0" asks the system for a free port; waitForBanner reads the chosen one
  // back.
  std::vector<std::string> rest = options.args ? *options.args : std::vector<std::string>{"--port", "0"};
  args.insert(args.end(), rest.begin(), rest.end());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // The split is at the first '=', so a value may contain '='; an entry without one is dropped.
    if (eq) env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  // PORT is removed so the outer environment cannot pick the port; options.env then sets each key
  // with a value and removes each without one, so a test can put PORT back.
  env.erase("PORT");
  for (const auto& [key, value] : options.env) {
    if (value) env[key] = *value;
    else env.erase(key);
  }
  if (!options.pathPrefix.empty()) env["PATH"] = options.pathPrefix.string() + ":" + env["PATH"];

  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  // argv and envp point into args and envStrings, which stay alive through the fork and the
  // child's execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps the file itself out of the exec'd program; the dup2 copies on 1 and 2 do not
  // carry the flag.
  int out = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create the console file");
  pid_ = ::fork();
  const int console = options.consoleFd >= 0 ? options.consoleFd : out;
  if (pid_ == 0) {
    ::dup2(console, 1);
    ::dup2(console, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // 126 means the folder could not be entered and 127 that exec failed; waitForExit reports
    // either code.
    if (::chdir(options.folder.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // Checked after close(out), so a failed fork does not leak the descriptor.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ServerProcess::~ServerProcess() {
  kill();
  std::error_code ec;
  fs::remove(consolePath_, ec);
}

void ServerProcess::kill() {
  // exited_ means the child is already reaped, so its pid may belong to another process and must
  // not be signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }
}

std::string ServerProcess::console() const { return readFile(consolePath_); }

bool ServerProcess::waitForConsole(const std::string& text, std::chrono::milliseconds timeout,
                                   int times) const {
  return waitUntil([&] { return countOf(console(), text) >= times; }, timeout);
}

bool ServerProcess::waitForBanner(std::chrono::milliseconds timeout) {
  bool seen = waitUntil(
      [&] {
        if (console().find("Close it to stop the calendar.") != std::string::npos) return true;
        int status = 0;
        if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited_ = true;
          // The exit status when the child exited normally, -1 when a signal ended it.
          exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exited_;
      },
      timeout);
  std::smatch m;
  std::string text = console();
  static const std::regex local("http://localhost:(-?[0-9]+)");
  if (std::regex_search(text, m, local)) port_ = std::stoi(m[1]);
  return seen && text.find("Close it to stop the calendar.") != std::string::npos;
}

int ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  // The child was reaped already; waiting on its pid again would fail.
  if (exited_) return exitCode_;
  waitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited_ = true;
          exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exited_;
      },
      timeout);
  // -1 for a timeout as well as for death by a signal.
  return exited_ ? exitCode_ : -1;
}

long statusFigure(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks after the colon and stops at a unit: "VmRSS:    1234 kB" gives 1234;
    // -1 when no line has the field.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

namespace {

// Binds a listening-capable socket to 127.0.0.1:`port` (0: any) and gives the
// port it got back, or 0 when it was taken.
int bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

int freeLoopbackPort() {
  // Taken below the system's range of ephemeral ports: a port the system
  // hands out for --port 0 or for a client's own end (other tests run beside
  // this one) could be taken again between this look and the program's
  // bind; one below that range only by a program asking for it by number.
  int firstEphemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> firstEphemeral;
  // With the usual first ephemeral port 32768, ports are picked from 20768 to 32767; a range under
  // 100 wide skips to the fallback.
  const int low = std::max(1024, firstEphemeral - 12000);
  if (firstEphemeral - low >= 100) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, firstEphemeral - 1);
    for (int tries = 0; tries < 100; ++tries) {
      const int port = bindLoopback(pick(random));
      if (port != 0) return port;
    }
  }
  // Falls back to a system-chosen port, or 0 when even that bind fails.
  return bindLoopback(0);
}

}  // namespace testsupport
