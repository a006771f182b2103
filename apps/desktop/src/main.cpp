// qz7_desktop: serves the interface and its API on 127.0.0.1 and opens it
// in the browser.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "qz7/argparse.hpp"
#include "qz7/desktop/desktop.hpp"
#include "qz7/version.hpp"

extern char** environ;

namespace {

// Asks the desktop to open url; the result is ignored.
void open_browser(const std::string& url) {
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string word = url;
    char prog[] = "xdg-open";
    char* argv[] = {prog, word.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_desktop", std::cout)) return 0;
  using namespace qz7;
  argparse::Parser parser("qz7_desktop");
  {
    argparse::Argument a = argparse::option("--port", "port");
    a.kind = argparse::Kind::Int;
    a.default_value = int64_t(8181);
    parser.add(a);
  }
  parser.add(argparse::option("--key", "key", "require this key on every API call (SME mode)"));
  parser.add(argparse::option("--outdir", "outdir", "where .qz7 files are written (default ~/QZ7)"));
  {
    argparse::Argument a = argparse::option("--no-browser", "no_browser");
    a.kind = argparse::Kind::Flag;
    parser.add(a);
  }
  argparse::Args args;
  try {
    args = parser.parse(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const argparse::UsageExit& e) {
    return e.status;
  }

  static desktop::Config cfg;
  // The key may come from the environment so it stays out of process lists.
  cfg.key = args.text("key");
  if (!cfg.key) {
    if (const char* env = ::getenv(desktop::kKeyEnv)) cfg.key = std::string(env);
  }
  if (cfg.key) {
    // The page could never present such a key: refuse it here rather than
    // serve a page whose every call fails.
    if (auto why = desktop::key_problem(*cfg.key)) {
      std::cerr << "error: unusable access key (" << (args.text("key") ? "--key" : desktop::kKeyEnv) << "): " << *why
                << "\n";
      return 2;
    }
  }
  cfg.outdir = args.text("outdir");
  cfg.dev = !cfg.key || cfg.key->empty();

  const int64_t port = args.integer("port").value_or(8181);
  if (port < 0 || port > 65535) {
    std::cerr << "error: port must be between 0 and 65535\n";
    return 1;
  }
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<uint16_t>(port);
  options.protocol = "HTTP/1.1";
  static std::unique_ptr<http::Server> server;
  try {
    server = std::make_unique<http::Server>(options, desktop::make_routes(cfg));
    server->start();
  } catch (const std::exception& e) {
    std::cerr << "error: cannot listen on 127.0.0.1:" << port << ": " << e.what() << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());
  std::cout << "QZ-7 Desktop at " << url << "  (auth=" << (cfg.dev ? "dev/none" : "key") << ")" << std::endl;
  if (!args.flag("no_browser")) open_browser(url);
  for (;;) ::pause();
}
