// The grant check against the hosted control plane.
#include <memory>

#include "qz7/errors.hpp"
#include "qz7/http_client.hpp"
#include "qz7/http_server.hpp"
#include "qz7/json.hpp"
#include "qz7/json_input.hpp"
#include "qz7/json_text.hpp"
#include "qz7/vault/vault.hpp"

namespace qz7::vault {

namespace {

Validation unreachable(const std::string& why) { return {0, Json{{"error", "control_plane_unreachable: " + why}}}; }

}  // namespace

std::optional<std::string> check_vault_url(const std::string& url) {
  const std::optional<net::UrlParts> u = net::parse_url(url);
  if (!u) return "the control plane URL is not an http or https URL";
  std::string host = u->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || (u->scheme != "http" && u->scheme != "https"))
    return "the control plane URL is not an http or https URL";
  if (u->scheme == "http" && !http::is_loopback_host(host) && !http::is_loopback_peer(host))
    return "the control plane URL must use https (plain http only to a loopback address): grant tokens travel in "
           "the request";
  return std::nullopt;
}

std::string shown_url(const std::string& url) { return net::url_without_password(url); }

// The control plane's policy: one POST, no redirect followed, the time-out
// for connecting and for each wait on the reply, the reply capped.
Validation validate(const std::string& vault_url, const Json& token, const ValidateOptions& o) {
  std::string base = vault_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string target = base + "/api/vault/validate";

  net::HttpPolicy policy;
  // Only Content-Type is ours; curl's automatic "Expect" is left out.
  policy.headers = {"Content-Type: application/json", "Expect:"};
  policy.connect_timeout_ms = policy.stall_timeout_ms = o.timeout_ms;
  policy.max_body = o.max_reply;
  std::unique_ptr<net::HttpClient> client;
  try {
    client = std::make_unique<net::HttpClient>(target, policy);
  } catch (const Failure&) {
    return unreachable("cannot start the HTTP client");
  }
  std::string reply;
  client->on_body([&](std::string_view piece) {
    reply.append(piece.data(), piece.size());
    return true;
  });
  client->set_post(json_text(Json{{"token", token}}));

  const net::HttpResult r = client->perform();
  if (r.end == net::HttpEnd::too_large) return unreachable("reply longer than " + std::to_string(o.max_reply) + " bytes");
  if (r.end == net::HttpEnd::stalled)
    return unreachable("timed out after " + std::to_string(o.timeout_ms) + " ms without a reply");
  if (!r.ok()) return unreachable(r.error);
  const int st = static_cast<int>(r.status);
  // Nesting bounded: a deep reply would end the server on its stack when
  // copied or printed into the grantee's answer.
  Json parsed = parse_input_json(reply);
  if (st >= 200 && st < 300) {
    if (parsed.is_discarded())
      return unreachable("the reply is not JSON, or nests deeper than " + std::to_string(kMaxInputJsonDepth) +
                         " levels");
    return {st, std::move(parsed)};
  }
  if (parsed.is_discarded()) return {st, Json{{"error", "http_" + std::to_string(st)}}};
  return {st, std::move(parsed)};
}

}  // namespace qz7::vault
