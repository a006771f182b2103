// The grant check against the hosted control plane (libcurl).
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "qz7/http_server.hpp"
#include "qz7/json_text.hpp"
#include "qz7/vault/vault.hpp"

namespace qz7::vault {

namespace {

struct Sink {
  std::string data;
  std::size_t max = 0;
  bool overflow = false;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t k = size * n;
  if (sink->data.size() + k > sink->max) {
    sink->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  sink->data.append(p, k);
  return k;
}

// Ends the call when nothing moved either way for the wait.
struct Stall {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  int wait_ms = 0;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* s = static_cast<Stall*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow != s->down || ulnow != s->up) {
    s->down = dlnow;
    s->up = ulnow;
    s->last = now;
    return 0;
  }
  if (now - s->last > std::chrono::milliseconds(s->wait_ms)) {
    s->stalled = true;
    return 1;
  }
  return 0;
}

Validation unreachable(const std::string& why) { return {0, Json{{"error", "control_plane_unreachable: " + why}}}; }

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace

std::optional<std::string> check_vault_url(const std::string& url) {
  init_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return "cannot read the control plane URL";
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "the control plane URL is not an http or https URL";
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  std::string host = url_part(u.get(), CURLUPART_HOST).value_or("");
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || (scheme != "http" && scheme != "https"))
    return "the control plane URL is not an http or https URL";
  if (scheme == "http" && !http::is_loopback_host(host) && !http::is_loopback_peer(host))
    return "the control plane URL must use https (plain http only to a loopback address): grant tokens travel in "
           "the request";
  return std::nullopt;
}

std::string shown_url(const std::string& url) {
  init_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  if (!url_part(u.get(), CURLUPART_PASSWORD)) return url;
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return url_part(u.get(), CURLUPART_URL).value_or("");
}

Validation validate(const std::string& vault_url, const Json& token, const ValidateOptions& o) {
  init_curl_once();
  std::string base = vault_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string target = base + "/api/vault/validate";
  const std::string body = json_text(Json{{"token", token}});

  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return unreachable("cannot start the HTTP client");
  // Only Content-Type is ours; curl's automatic "Expect" is left out.
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  raw = raw ? curl_slist_append(raw, "Expect:") : raw;
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  Sink sink;
  sink.max = o.max_reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Stall stall;
  stall.wait_ms = o.timeout_ms;

  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeout_ms));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stall);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.overflow) return unreachable("reply longer than " + std::to_string(o.max_reply) + " bytes");
    if (stall.stalled) return unreachable("timed out after " + std::to_string(o.timeout_ms) + " ms without a reply");
    return unreachable(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const int st = static_cast<int>(status);
  if (st >= 200 && st < 300) {
    try {
      return {st, Json::parse(sink.data)};
    } catch (const std::exception& e) {
      return unreachable(e.what());
    }
  }
  Json parsed = Json::parse(sink.data, nullptr, false);
  if (parsed.is_discarded()) return {st, Json{{"error", "http_" + std::to_string(st)}}};
  return {st, parsed};
}

}  // namespace qz7::vault
