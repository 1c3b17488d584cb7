// zorvkit-server: serves loaded containers over the version-1 HTTP API.
//
// API keys come only from the environment (ZORVKIT_API_KEYS, comma-
// separated, or the file named by ZORVKIT_API_KEYS_FILE, one per line),
// never from a flag: a command line is visible to every user of the
// machine. SIGINT and SIGTERM stop the server; files are unloaded and the
// threads joined before the program exits with status 0. Bad usage (an
// unknown flag, a malformed or out-of-range value, an allowed root that is
// no folder, a named key setting that gives no key, a --host that names
// no address) exits with status 2 before anything starts; a failure to
// start, such as a port in use or threads the process cannot start, with
// status 1, before the line that says the server listens.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/file_descriptor.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/server/app.hpp"

namespace {

using zorvkit::server::ServerConfig;

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = write(g_signal_pipe[1], &byte, 1);
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The keys of the file `path` names, one a line. The file is opened once
// and judged by its descriptor: it must be a regular file the server can
// read and hold at least one key, for a named file that gives none would
// open the API its operator meant to close.
std::vector<std::string> keys_of_file(const std::string& path) {
  const std::string named = "ZORVKIT_API_KEYS_FILE " + zorvkit::core::quote(path);
  const zorvkit::core::UniqueFd fd = zorvkit::core::open_read_only(path);
  if (!fd) throw zorvkit::core::SettingError("cannot read " + named + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    throw zorvkit::core::SettingError("cannot read " + named + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw zorvkit::core::SettingError(named + " is not a regular file" +
                                      (S_ISDIR(st.st_mode) ? " (it is a folder)" : ""));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zorvkit::core::SettingError("cannot read " + named + ": " + std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string key; std::getline(in, key);) {
    if (std::string k = trim(key); !k.empty()) keys.push_back(std::move(k));
  }
  if (keys.empty()) throw zorvkit::core::SettingError(named + " holds no key (one key a line)");
  return keys;
}

// Unset key settings mean no key is asked; a setting that is set must give
// at least one key.
void read_keys(ServerConfig& config) {
  if (const auto list = zorvkit::core::env_get("ZORVKIT_API_KEYS")) {
    std::istringstream in(*list);
    const std::size_t before = config.api_keys.size();
    for (std::string key; std::getline(in, key, ',');) config.api_keys.add(trim(key));
    if (config.api_keys.size() == before) {
      throw zorvkit::core::SettingError(
          "ZORVKIT_API_KEYS holds no key (keys are separated by commas); unset it to serve "
          "without keys");
    }
  }
  if (const auto file = zorvkit::core::env_get("ZORVKIT_API_KEYS_FILE")) {
    for (const std::string& key : keys_of_file(*file)) config.api_keys.add(key);
  }
}

// A --host that names no address is the option's fault, said before any
// rule that depends on the address (the keys a non-loopback host needs).
void check_host_resolves(const std::string& host) {
  if (host.empty()) return;  // refused by the settings check, naming --host
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    const std::string reason = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    throw zorvkit::core::ValueError("--host " + zorvkit::core::quote(host) +
                                    " names no address: " + reason);
  }
  ::freeaddrinfo(found);
}

// Every connection the server holds is an open file: the soft limit (often
// 1024) is raised to the hard one, which only root could raise further.
void raise_open_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ServerConfig config;
  bool no_rate_limit = false;
  CLI::App cli{"zorvkit-server: the HTTP API over loaded .zorv containers"};
  cli.set_version_flag("--version", std::string("zorvkit-server ") + ZORV_VERSION);
  // A root that is no folder would refuse every load it was meant to admit.
  cli.add_option("--allowed-root", config.allowed_roots,
                 "Directory from which files may be loaded (repeatable)")
      ->check(CLI::ExistingDirectory);
  cli.add_option("--host", config.host, "Address to listen on")->capture_default_str();
  cli.add_option("--port", config.port, "Port to listen on (0: any free port)")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check(
          {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}));
  cli.add_option("--threads", config.threads,
                 "Requests served at once (worker threads); waiting connections hold none")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_flag("--no-rate-limit", no_rate_limit, "Switch the rate limit off");
  cli.add_option("--rate-limit-requests", config.rate_limit_requests,
                 "Requests admitted per window for one key and address")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_option("--rate-limit-window-seconds", config.rate_limit_window_seconds,
                 "Length of the rate-limit window")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_flag("--trust-proxy-headers", config.trust_proxy_headers,
               "Take the client address from X-Forwarded-For / X-Real-IP");
  cli.add_option("--max-loaded-files", config.max_loaded_files, "Files loaded at a time")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_option("--max-body-bytes", config.max_body_bytes, "Largest request body accepted")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_option("--header-timeout", config.header_timeout_seconds,
                 "Seconds a request's line and headers, and then its body, have to arrive")
      ->capture_default_str()
      ->transform(zorvkit::cli::number_check());
  cli.add_option("--keep-alive-timeout", config.keep_alive_timeout_seconds,
                 "Seconds an idle kept-alive connection waits for its next request")
      ->capture_default_str()
      ->transform(zorvkit::cli::number_check());
  cli.add_option("--max-requests-per-connection", config.max_requests_per_connection,
                 "Requests one kept-alive connection serves before it is closed")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_option("--max-connections-per-client", config.max_connections_per_client,
                 "Connections one client address holds at once; one more is closed at once")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  cli.add_option("--answer-budget-bytes", config.answer_budget_bytes,
                 "Bytes of answers held at once, rendered or rendering, server-wide; past it "
                 "renders wait, and one that alone passes it is refused (0: an eighth of the "
                 "available memory, at least 32 MiB and at most 512 MiB)")
      ->capture_default_str()
      ->transform(zorvkit::cli::integer_check());
  if (const auto status = zorvkit::cli::parse_arguments(cli, argc, argv)) return *status;
  config.rate_limit_enabled = !no_rate_limit;
  // The settings and the keys are checked before anything starts: a value
  // out of its range, or an unreadable key file, is bad usage.
  try {
    read_keys(config);
    check_host_resolves(config.host);
    config.validate(ServerConfig::SettingNames::kFlags);
  } catch (const zorvkit::core::Error& e) {
    std::cerr << "error: " << e.what() << "\n";
    return zorvkit::cli::kExitUsage;
  }

  // SIGINT and SIGTERM only write a byte to a pipe (async-signal-safe,
  // whichever thread the kernel picks); the watcher thread reads it and
  // stops the server.
  if (pipe(g_signal_pipe) != 0) {
    std::cerr << "error: cannot create the signal pipe\n";
    return zorvkit::cli::kExitFailure;
  }
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  raise_open_file_limit();
  try {
    const std::size_t roots = config.allowed_roots.size();
    const std::size_t keys = config.api_keys.size();
    const std::string limit =
        config.rate_limit_enabled
            ? std::to_string(config.rate_limit_requests) + " per " +
                  std::to_string(config.rate_limit_window_seconds) + " s"
            : std::string("off");
    zorvkit::server::ApiApp app(std::move(config));
    // Every thread (the workers, then the watcher) runs before the line
    // that says the server listens.
    const int port = app.start();
    // The watcher polls so that it also ends when the server stops on its
    // own.
    std::atomic<bool> served{false};
    std::thread watcher;
    try {
      watcher = std::thread([&app, &served] {
        pollfd fd{g_signal_pipe[0], POLLIN, 0};
        while (!served.load()) {
          if (poll(&fd, 1, 200) > 0) {
            app.request_stop();
            return;
          }
        }
      });
    } catch (const std::system_error& e) {
      throw zorvkit::core::RuntimeError(std::string("cannot start the signal watcher: ") +
                                        e.code().message());
    }
    std::cout << "zorvkit-server " << ZORV_VERSION << " listening on http://"
              << app.config().host << ":" << port << " (" << roots << " allowed root"
              << (roots == 1 ? "" : "s") << ", " << keys << " API key" << (keys == 1 ? "" : "s")
              << ", rate limit " << limit << ")" << std::endl;
    app.wait();
    served = true;
    watcher.join();
    app.stop();
  } catch (const zorvkit::core::Error& e) {
    std::cerr << "error: " << e.what() << "\n";
    return zorvkit::cli::kExitFailure;
  } catch (const std::bad_alloc&) {
    std::cerr << "error: out of memory\n";
    return zorvkit::cli::kExitFailure;
  }
  return zorvkit::cli::kExitSuccess;
}
