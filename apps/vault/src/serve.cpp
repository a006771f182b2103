// `qz7 vault serve`: the command, start-up and the HTTP routes.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "qz7/argparse.hpp"
#include "qz7/container.hpp"
#include "qz7/errors.hpp"
#include "qz7/http_server.hpp"
#include "qz7/json.hpp"
#include "qz7/json_input.hpp"
#include "qz7/json_text.hpp"
#include "qz7/vault/vault.hpp"

namespace qz7::vault {

namespace {

void send(http::Exchange& ex, int status, const Json& obj) {
  const std::string body = json_text(obj);
  ex.send_response(status);
  ex.send_header("Content-Type", "application/json");
  ex.send_header("Content-Length", std::to_string(body.size()));
  ex.end_headers();
  ex.write(body);
}

void do_get(http::Exchange& ex) {
  if (ex.request().target == "/health")
    send(ex, 200, Json{{"ok", true}});
  else
    send(ex, 404, Json{{"error", "not_found"}});
}

void do_post(http::Exchange& ex, const ServeOptions& o) {
  if (ex.request().target != "/query") return send(ex, 404, Json{{"error", "not_found"}});
  // A stated length or a chunked body alike; a malformed length never gets
  // here (the framing reply below answers it).
  http::Body b = ex.read_whole_body(kMaxRequestBody);
  if (b.status == http::Body::Status::too_large) return send(ex, 413, Json{{"error", "body_too_large"}});
  if (b.status == http::Body::Status::incomplete) return send(ex, 400, Json{{"error", "invalid_body"}});
  std::string raw = b.bytes.empty() ? std::string("{}") : std::move(b.bytes);
  // Nesting bounded: a deep token would end the server on its stack when
  // copied or printed for the grant check.
  Json body = parse_input_json(raw);
  if (body.is_discarded() || !body.is_object()) return send(ex, 400, Json{{"error", "invalid_body"}});
  Reply r = answer_query(body, o.container, [&](const Json& token) { return validate(o.vault_url, token); });
  send(ex, r.status, r.body);
}

// SIGINT is blocked on every thread of the server (they inherit the mask)
// and taken by sigwait on the serving thread; the old mask comes back after.
class InterruptWait {
 public:
  InterruptWait() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~InterruptWait() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void wait() {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
  }

 private:
  sigset_t set_, old_;
};

}  // namespace

std::string startup_lines(const ServeOptions& o, int port) {
  // On every interface the grantee's address for this machine is unknown
  // here; on one address, that address is the only one that answers.
  std::string host = o.host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "<this-host>";
  else if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string p = std::to_string(port);
  return "QZ-7 Vault self-host: serving " + o.container + " on :" + p + "\n  control plane: " + shown_url(o.vault_url) +
         "  \xC2\xB7  grantees POST {token, sql} to http://" + host + ":" + p + "/query\n";
}

int serve(const ServeOptions& o) {
  if (!is_queryable_qz7(o.container)) {
    std::cout << "error: container is not a queryable .qz7 (compress with keep_queryable=True / --optimize query)"
              << std::endl;
    return 1;
  }
  if (auto why = check_vault_url(o.vault_url)) {
    std::cerr << "error: " << *why << std::endl;
    return 1;
  }
  if (o.port < 0 || o.port > 65535) throw Failure("OverflowError", "bind(): port must be 0-65535.");

  InterruptWait interrupt;
  http::ServerOptions so;
  so.host = o.host;
  so.port = static_cast<uint16_t>(o.port);
  so.protocol = "HTTP/1.0";
  http::Routes routes;
  routes["GET"] = do_get;
  routes["POST"] = [&o](http::Exchange& ex) { do_post(ex, o); };
  routes.chunked_bodies = true;
  routes.framing_error = [](http::Exchange& ex, const http::FramingError& f) {
    send(ex, f.status, Json{{"error", "invalid_body"}});
  };
  http::Server server(so, routes);
  server.start();  // a bind failure leaves through the command line's handling

  std::cout << startup_lines(o, server.port()) << std::flush;
  interrupt.wait();
  server.stop();
  return 0;
}

int cli(const std::vector<std::string>& args) {
  using namespace qz7::argparse;
  Parser p("qz7 vault");
  Parser& s = p.add_subcommand("serve", "self-host the clean-room query endpoint for a container");
  s.add(positional("container"));
  Argument url = option("--vault-url", "vault_url", "QZ-7 Vault control plane base URL");
  url.default_value = std::string(kDefaultVaultUrl);
  s.add(url);
  Argument port = option("--port", "port");
  port.kind = Kind::Int;
  port.default_value = int64_t{kDefaultPort};
  s.add(port);
  Argument host = option("--host", "host", "address to listen on (default 0.0.0.0: every interface; 127.0.0.1: this machine only)");
  host.default_value = std::string(kDefaultHost);
  s.add(host);

  if (args.empty()) {
    std::cout << p.format_help() << std::flush;
    return 1;
  }
  Args a;
  try {
    a = p.parse(args, std::cout, std::cerr);
  } catch (const UsageExit& e) {
    return e.status;
  }
  ServeOptions o;
  o.container = *a.text("container");
  o.vault_url = *a.text("vault_url");
  o.port = static_cast<int>(std::clamp<int64_t>(*a.integer("port"), -1, 65536));
  o.host = *a.text("host");
  return serve(o);
}

}  // namespace qz7::vault
