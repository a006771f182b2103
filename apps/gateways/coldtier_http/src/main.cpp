// coldtier_http serve | tier: the cold-tier gateway's command line.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>

#include "qz7/argparse.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/http_server.hpp"
#include "qz7/version.hpp"
#include "qz7/refusal.hpp"

namespace {

using namespace qz7;
using qz7::argparse::Argument;
using qz7::argparse::Kind;

// Without a def the argument gets no default, and the reader must then handle an empty value, as
// tier() does by passing row_group on as an optional.
Argument int_opt(const std::string& flag, const std::string& dest, std::optional<int64_t> def) {
  Argument a = argparse::option(flag, dest);
  a.kind = Kind::Int;
  if (def) a.default_value = *def;
  return a;
}

Argument text_opt(const std::string& flag, const std::string& dest, std::optional<std::string> def) {
  Argument a = argparse::option(flag, dest);
  if (def) a.default_value = *def;
  return a;
}

// The dest names here are the keys serve() and tier() look up, so a rename must be made in both
// places. serve() dereferences host, port and max_cache_mb unchecked, which relies on their
// defaults.
std::unique_ptr<argparse::Parser> build_parser() {
  auto p = std::make_unique<argparse::Parser>(
      "coldtier_http", "QZ-7 cold-tier gateway: store Parquet 2-7x smaller as QZ-7, serve it on read.");
  p->set_sub_dest("cmd");
  argparse::Parser& s = p->add_subcommand("serve", "run the HTTP gateway over a directory of *.parquet.qz7 files");
  s.add(argparse::positional("root"));
  s.add(text_opt("--host", "host", "127.0.0.1"));
  s.add(int_opt("--port", "port", 8088));
  s.add(text_opt("--cache", "cache", std::nullopt));
  s.add(int_opt("--max-cache-mb", "max_cache_mb", 2048));
  Argument remote = argparse::option("--allow-remote", "allow_remote");
  remote.kind = Kind::Flag;
  remote.default_value = false;
  s.add(remote);
  argparse::Parser& t = p->add_subcommand("tier", "cold-tier every *.parquet under a directory to *.parquet.qz7");
  t.add(argparse::positional("root"));
  // No default on purpose: when the flag is absent, tier_one() takes the rows per group from each
  // Parquet file itself.
  t.add(int_opt("--row-group", "row_group", std::nullopt));
  return p;
}

int serve(const argparse::Args& args) {
  const std::string root = *args.text("root");
  coldtier::GatewayOptions o;
  o.host = *args.text("host");
  const int64_t port = *args.integer("port");
  // The check has to come before the cast to uint16_t, which would wrap: 65537 would become port
  // 1. Port 0 passes, and the URL shows the port that start() reads back from the server.
  if (port < 0 || port > 65535) {
    std::cerr << "error: port out of range: " << port << std::endl;
    return 1;
  }
  o.port = static_cast<uint16_t>(port);
  o.cache_dir = args.text("cache").value_or("");
  o.max_cache_mb = static_cast<double>(*args.integer("max_cache_mb"));
  o.allow_remote = args.flag("allow_remote");
  // Conversions run on the server's threads: one report at a time.
  static std::mutex shown;
  // The lambda captures nothing: the mutex is static, so the callback stays valid however long the
  // gateway keeps it.
  o.report = [](const std::string& lines) {
    std::lock_guard lock(shown);
    std::cout << lines << std::flush;
  };
  // start() makes the same test and throws; testing here first gives a message that names the
  // flag, before any gateway is built.
  if (!o.allow_remote && !http::is_loopback_host(o.host)) {
    std::cerr << "error: refusing to serve on " << o.host
              << " without authentication: every client that can reach it could read " << root
              << "; pass --allow-remote to serve it anyway" << std::endl;
    return 1;
  }

  // The interrupt is taken by this thread alone: the server's threads are
  // started with it blocked.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Must run before start(), because new threads inherit the mask of the thread that creates them.
  // With SIGINT unblocked, its default action would end the process before stop() is reached.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  std::unique_ptr<coldtier::ColdTierGateway> gw;
  std::string url;
  try {
    gw = std::make_unique<coldtier::ColdTierGateway>(root, o);
    url = gw->start();
  } catch (...) {
    return report_tool_failure(std::cout, std::cerr);
  }
  std::cout << "QZ-7 cold-tier gateway serving " << root << " at " << url << "\n"
            << "  e.g.  DuckDB:  SELECT * FROM '" << url << "/<name>.parquet';   (cache: " << gw->cache_dir() << ")"
            << std::endl;
  int sig = 0;
  // A non-zero return from sigwait is an error, not a signal, so the wait is repeated.
  while (sigwait(&interrupt, &sig) != 0 || sig != SIGINT) {
  }
  gw->stop();
  std::cout << "\nstopped" << std::endl;
  return 0;
}

int tier(const argparse::Args& args) {
  try {
    // A failure on one file is recorded in r.failed and the run goes on; a GateRefusal ends the
    // run and lands in the catch below.
    auto r = coldtier::tier_dir_to_qz7(*args.text("root"), args.integer("row_group"));
    std::cout << coldtier::tier_summary(r) << std::endl;
    // A tree without candidates also returns 0. With 2 files kept and 1 failed, the message counts
    // 3.
    if (r.kept.empty() && r.failed.empty()) return 0;
    // Files that stay Parquet are no success: scripts must see them.
    std::cerr << "error: " << r.kept.size() + r.failed.size() << " file(s) not tiered (" << r.kept.size()
              << " kept, " << r.failed.size() << " failed)" << std::endl;
    return coldtier::TIER_INCOMPLETE_STATUS;
  } catch (...) {
    return report_tool_failure(std::cout, std::cerr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "coldtier_http", std::cout)) return 0;
  argparse::Args args;
  try {
    args = build_parser()->parse(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const argparse::UsageExit& e) {
    return e.status;
  }
  // Every command but serve runs tier(), so a new subcommand needs its own branch here.
  return args.cmd == "serve" ? serve(args) : tier(args);
}
