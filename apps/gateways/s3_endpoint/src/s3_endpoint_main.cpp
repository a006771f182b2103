// s3_endpoint serve ROOT [options]: runs the gateway until Ctrl-C.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "qz7/argparse.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/s3_gateway.hpp"
#include "qz7/version.hpp"

namespace {

// An unset variable gives nothing, a variable set to "" gives an empty string; the gateway's
// constructor treats both as no key.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The secret as stored in a file: its content without the final line break.
std::string read_secret_file(const std::string& path) {
  // All trailing CR and LF bytes go, so "abc\r\n\n" yields "abc"; spaces and inner line breaks
  // stay part of the secret.
  std::string s = qz7::read_file(path);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The second argument of each option is the name serve() looks it up by, so the two must change
// together.
qz7::argparse::Parser make_parser() {
  using namespace qz7::argparse;
  Parser p("s3_endpoint", "read-only S3 API over the QZ-7 cold tier");
  Parser& serve = p.add_subcommand("serve");
  serve.add(positional("root"));
  Argument bucket = option("--bucket", "bucket");
  bucket.default_value = std::string("qz7");
  serve.add(bucket);
  Argument host = option("--host", "host", "bind address; non-loopback requires credentials");
  host.default_value = std::string("127.0.0.1");
  serve.add(host);
  Argument port = option("--port", "port");
  port.kind = Kind::Int;
  port.default_value = int64_t(9000);
  serve.add(port);
  serve.add(option("--access-key", "access_key"));
  serve.add(option("--secret-key", "secret_key"));
  serve.add(option("--secret-key-file", "secret_key_file",
                   "read the secret key from this file instead of the command line"));
  Argument region = option("--region", "region");
  region.default_value = std::string("us-east-1");
  serve.add(region);
  serve.add(option("--cache", "cache"));
  Argument mb = option("--max-cache-mb", "max_cache_mb");
  mb.kind = Kind::Int;
  mb.default_value = int64_t(2048);
  serve.add(mb);
  return p;
}

int serve(const qz7::argparse::Args& a) {
  qz7::s3::GatewayOptions o;
  // Values dereferenced without a test rely on the defaults set in make_parser; dropping a default
  // there would leave an empty optional here.
  o.bucket = *a.text("bucket");
  o.host = *a.text("host");
  int64_t port = *a.integer("port");
  // Checked while still 64 bits wide: the cast below would turn 65536 into 0 and 65537 into 1.
  if (port < 0 || port > 65535) {
    std::cerr << "error: port must lie between 0 and 65535" << std::endl;
    return 2;
  }
  o.port = static_cast<uint16_t>(port);
  // The two halves are looked up separately, so a key id from the command line can pair with a
  // secret from the environment. An option given as "" still counts as given and keeps the
  // variable from being read.
  o.access_key = a.text("access_key") ? a.text("access_key") : env("QZ7_S3_ACCESS_KEY");
  if (a.text("secret_key") && a.text("secret_key_file")) {
    std::cerr << "error: give --secret-key or --secret-key-file, not both" << std::endl;
    return 2;
  }
  if (a.text("secret_key")) o.secret_key = a.text("secret_key");
  else if (a.text("secret_key_file")) o.secret_key = read_secret_file(*a.text("secret_key_file"));
  else o.secret_key = env("QZ7_S3_SECRET_KEY");
  o.region = *a.text("region");
  o.cache_dir = a.text("cache");
  o.max_cache_mb = *a.integer("max_cache_mb");

  const std::string root = *a.text("root");
  qz7::s3::S3Gateway gw(root, o);
  // Looking at one half is enough, since the constructor has already thrown if just one of them
  // was set.
  const bool signed_access = o.access_key && !o.access_key->empty();

  // Ctrl-C is taken by sigwait on this thread; the server's threads inherit
  // the blocked mask and never see it.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  // Has to precede gw.start(): a thread created earlier would keep SIGINT unblocked, and its
  // default action would end the process before gw.stop() runs.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);

  std::string url = gw.start();
  std::string first = "QZ-7 S3 gateway: bucket '" + gw.bucket() + "' over " + root + " at " + url +
                      " (auth=" + (signed_access ? "SigV4" : "OFF (anonymous, loopback only)") + ")\n";
  std::string second = "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" + o.host + ":" +
                       std::to_string(gw.port()) + "', USE_SSL false, URL_STYLE 'path');\n";
  std::fputs((first + second).c_str(), stdout);
  // The thread blocks next, so without the flush a piped stdout could hold the banner back until
  // exit.
  std::fflush(stdout);
  int sig = 0;
  // sigwait returns an error number on failure, and sig means something only after a 0.
  while (sigwait(&mask, &sig) != 0 || sig != SIGINT) {
  }
  gw.stop();
  std::fputs("\nstopped\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "s3_endpoint", std::cout)) return 0;
  std::vector<std::string> words(argv + 1, argv + argc);
  qz7::argparse::Args args;
  try {
    args = make_parser().parse(words, std::cout, std::cerr);
  } catch (const qz7::argparse::UsageExit& e) {
    return e.status;
  }
  try {
    // Failures of the constructor, the secret file or start() end up below as status 1; bad option
    // values return 2 from serve() itself.
    return serve(args);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
