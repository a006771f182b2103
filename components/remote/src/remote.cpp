/*
 * Reads a remote file piece by piece through HTTP range requests and runs queries on a qz7 file on
 * top of that. The source's constructor checks the URL, sets up one curl handle and fetches a
 * single byte to learn the file size. Each non-empty read then asks for an exact span and accepts
 * the answer only if status, range, total and length all agree. Requests share that handle and the
 * per-request fields behind it, so a mutex lets them run one at a time. RemoteQZ7 gives the source
 * to a QZ7Reader and adds transfer figures to the query statistics.
 */
#include "qz7/remote.hpp"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "qz7/files.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/text.hpp"

namespace qz7 {

namespace {

void global_init() {
  // The constructor reaches this through parse_http_url, so global setup is done before
  // curl_easy_init; call_once covers several threads arriving together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, path;
};

// Parses with curl's own URL parser so that what is checked is what is
// fetched. nullopt for anything but an absolute http(s) URL with a host.
std::optional<UrlParts> parse_http_url(const std::string& url) {
  global_init();
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<UrlParts> out;
  // With no flags set, curl refuses text without a scheme, so "example.com/a" is rejected rather
  // than guessed to be http.
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // These start as null so that all three can go to curl_free below, even when a lookup failed
    // or was never made.
    char *scheme = nullptr, *host = nullptr, *path = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
      std::string s = lower(scheme);
      if (s == "http" || s == "https") {
        out = UrlParts{s, host, ""};
        if (curl_url_get(h, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) out->path = path;
      }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
  }
  curl_url_cleanup(h);
  return out;
}

// The whole text must be digits: "12x" stops at the x and fails the end check, while a sign, a
// space or a value beyond 64 bits fails in from_chars.
bool parse_u64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "bytes a-b/total" or "bytes */total" (a and b absent then).
struct ContentRange {
  bool whole_unknown = false;  // "*" in place of a-b
  // Both ends are inclusive, so a span holds last - first + 1 bytes.
  uint64_t first = 0, last = 0, total = 0;
};

// "bytes 0-0/500" gives first 0, last 0, total 500. A total of "*" is refused, since callers need
// the size.
std::optional<ContentRange> parse_content_range(std::string v) {
  v = strip(v);
  if (lower(v.substr(0, 6)) != "bytes ") return std::nullopt;
  std::string rest = strip(v.substr(6));
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  ContentRange cr;
  if (!parse_u64(rest.substr(slash + 1), cr.total)) return std::nullopt;
  std::string range = rest.substr(0, slash);
  if (range == "*") {
    cr.whole_unknown = true;
    return cr;
  }
  size_t dash = range.find('-');
  if (dash == std::string::npos || !parse_u64(range.substr(0, dash), cr.first) ||
      !parse_u64(range.substr(dash + 1), cr.last) || cr.last < cr.first || cr.last >= cr.total)
    return std::nullopt;
  return cr;
}

}  // namespace

bool is_http_url(const std::string& text) { return parse_http_url(text).has_value(); }

struct HttpRangeSource::Impl {
  // Held around every get_range call and in close, because a curl handle must not be used by two
  // threads at once.
  std::mutex mu;
  CURL* easy = nullptr;
  std::string url, host;
  RemoteOptions options;
  // curl keeps a pointer to this buffer and to the Impl itself, so both must stay in place for as
  // long as the handle is used.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Per request.
  std::string body;
  uint64_t want = 0;
  bool overflow = false;
  std::optional<std::string> content_range;

  static size_t on_body(char* p, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    size_t len = size * n;
    // With want at 1, a server that ignores the range and sends a long file is cut off at the
    // first oversized chunk, and none of that chunk is stored.
    if (me->body.size() + len > me->want) {
      me->overflow = true;
      return 0;  // aborts the transfer: never take more than was asked for
    }
    me->body.append(p, len);
    return len;
  }
  // curl calls this once per header line, without a terminating null, hence the explicit length.
  // Header names are case-insensitive, so the name is lowered before comparing.
  static size_t on_header(char* p, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    size_t len = size * n;
    std::string line(p, len);
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(strip(line.substr(0, colon))) == "content-range")
      me->content_range = strip(line.substr(colon + 1));
    return len;
  }

  // GET bytes=first-last. Returns the status; the body holds at most want bytes.
  long get_range(uint64_t first, uint64_t last, uint64_t accept) {
    // Clear what the last request left behind: an old content_range could otherwise vouch for a
    // response that carries no such header.
    body.clear();
    want = accept;
    overflow = false;
    content_range.reset();
    errbuf[0] = 0;
    std::string range = std::to_string(first) + "-" + std::to_string(last);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      // Tested first because the abort in on_body reaches curl as a plain write error, which would
      // hide the real cause.
      if (overflow) throw HttpError("remote server " + host + " sent more than the range asked for (no range support?)");
      std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      throw HttpError("cannot fetch from " + host + ": " + why);
    }
    return status;
  }
};

HttpRangeSource::HttpRangeSource(const std::string& url, const RemoteOptions& options) : impl_(new Impl) {
  auto parts = parse_http_url(url);
  if (!parts) throw ValueError("remote URL must be an http:// or https:// URL");
  name_ = basename_of(parts->path);
  if (name_.empty()) name_ = parts->host;
  impl_->url = url;
  impl_->host = parts->host;
  impl_->options = options;
  CURL* e = curl_easy_init();
  if (!e) throw HttpError("cannot start an HTTP client");
  impl_->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so a 3xx answer ends in an HttpError.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
  // Ranges must arrive as stored: no transfer decoding that changes offsets.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "qz7-remote/1.0");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  // Gives up when the speed stays below one byte per second for stall_timeout_s; a slow transfer
  // that keeps moving has no total time limit.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl_.get());

  // One byte tells the size and that ranges are served.
  std::lock_guard<std::mutex> g(impl_->mu);
  // The handle must be fully configured by now, as the callbacks fill the fields checked below. An
  // answer of "bytes 0-0/5000" with a one-byte body sets size_ to 5000.
  long status = impl_->get_range(0, 0, 1);
  std::optional<ContentRange> cr;
  if (impl_->content_range) cr = parse_content_range(*impl_->content_range);
  if (status == 416 && cr && cr->whole_unknown) {
    size_ = cr->total;  // an empty file
  } else if (status == 206 && cr && !cr->whole_unknown && cr->first == 0 && cr->last == 0 &&
             impl_->body.size() == 1) {
    size_ = cr->total;
    count(1);
  } else if (status == 206 || status == 200) {
    throw HttpError("remote server " + impl_->host + " does not serve byte ranges");
  } else {
    throw HttpError("HTTP " + std::to_string(status) + " from " + impl_->host + " for " + name_);
  }
}

HttpRangeSource::~HttpRangeSource() {
  if (impl_ && impl_->easy) curl_easy_cleanup(impl_->easy);
}

// Waits for a running read to finish. The null handle makes a second close harmless, stops the
// destructor from freeing it again and makes later non-empty reads throw.
void HttpRangeSource::close() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  impl_->easy = nullptr;
}

Bytes HttpRangeSource::read(uint64_t offset, uint64_t n) const {
  // Subtracting avoids overflow in offset + n. With size 100 and offset 90, n = 20 exceeds the 10
  // bytes left and throws.
  if (offset > size_ || n > size_ - offset) throw QZ7Error("read past the end of " + name_);
  // Must come before the request, since offset + n - 1 would not name a valid last byte when n is
  // 0.
  if (n == 0) return Bytes();
  if (n > impl_->options.max_read) throw QZ7Error("range of " + std::to_string(n) + " bytes exceeds the read limit");
  std::lock_guard<std::mutex> g(impl_->mu);
  // Checked under the lock, because close may clear the handle while this call waits.
  if (!impl_->easy) throw ValueError("remote source is closed");
  long status = impl_->get_range(offset, offset + n - 1, n);
  std::optional<ContentRange> cr;
  if (impl_->content_range) cr = parse_content_range(*impl_->content_range);
  if (status != 206) throw HttpError("HTTP " + std::to_string(status) + " from " + impl_->host + " for " + name_);
  // Offset 100 with n = 50 must come back as exactly 100-149; a shifted or shortened span would
  // put wrong bytes at the caller's offsets.
  if (!cr || cr->whole_unknown || cr->first != offset || cr->last != offset + n - 1)
    throw HttpError("remote server " + impl_->host + " answered another range than asked for");
  // The total is compared with the size from the constructor's probe, so pieces of files of
  // different lengths are not mixed.
  if (cr->total != size_) throw HttpError(name_ + " changed size on " + impl_->host + " while being read");
  if (impl_->body.size() != n) throw HttpError("short range from " + impl_->host);
  count(n);
  return Bytes(std::move(impl_->body));
}

// ---- RemoteQZ7 ---------------------------------------------------------------

RemoteQZ7::RemoteQZ7(const std::string& url, const RemoteOptions& options)
    : source_(std::make_shared<HttpRangeSource>(url, options)),
      reader_(std::make_unique<QZ7Reader>(source_, source_->name())) {}

// Defined here, where QZ7Reader is a complete type and can be deleted.
RemoteQZ7::~RemoteQZ7() = default;

const Json& RemoteQZ7::schema() const { return reader_->schema(); }
std::vector<std::string> RemoteQZ7::column_names() const { return reader_->column_names(); }
uint64_t RemoteQZ7::http_bytes() const { return source_->bytes_served(); }
uint64_t RemoteQZ7::http_requests() const { return source_->requests_served(); }

QueryResult RemoteQZ7::query(const PredicateMap& where, const std::optional<Projection>& select) const {
  QueryResult r = reader_->scan(where, select);
  const Json& s = r.stats;
  // A counter the scan did not report becomes 0, so the result has the same keys for every query.
  auto get = [&](const char* k) -> Json { return s.contains(k) ? s.at(k) : Json(0); };
  // The new object is built in full before it replaces r.stats, which s still refers to. The HTTP
  // figures are read from the source after the scan, with no earlier value subtracted, so they are
  // not limited to this query.
  r.stats = Json{{"matched", get("matched")},
                 {"groups_scanned", get("groups_scanned")},
                 {"groups_skipped", get("groups_skipped")},
                 {"total_groups", get("total_groups")},
                 {"http_bytes_fetched", http_bytes()},
                 {"file_bytes", source_->size()},
                 {"http_requests", http_requests()}};
  return r;
}

}  // namespace qz7
