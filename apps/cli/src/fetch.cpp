// The fetch command: the body of an http(s) URL straight into a container,
// streamed through the line-chunk pipeline for line-streamable codecs, or
// spilled to a private temporary file beside the output and compressed whole.
// Built as its own library (qz7_fetch) so that only fetch loads libcurl.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/http_client.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/text.hpp"
#include "report_stream.hpp"

namespace qz7::cli {

namespace {

constexpr long kTimeoutSeconds = 60;
constexpr size_t kSpillBlock = 1048576;
// Most bytes a buffered fetch keeps on disk before compressing them
// (QZ7_FETCH_SPILL_MAX overrides it; docs/data-safety.md).
constexpr uint64_t kDefaultSpillMax = uint64_t(4) << 30;

uint64_t spill_max() {
  const char* v = std::getenv("QZ7_FETCH_SPILL_MAX");
  if (!v || !*v) return kDefaultSpillMax;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno || *end || n == 0) throw ValueError(std::string("QZ7_FETCH_SPILL_MAX must be a positive byte count, not '") + v + "'");
  return n;
}

// A letter, then letters, digits, "+", "-" or ".", then ":".
bool has_scheme(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Offset just past "scheme://" and the end of the authority, when present.
bool authority_span(const std::string& url, size_t& begin, size_t& end) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || !has_scheme(url) || url.find(':') != sep) return false;
  begin = sep + 3;
  end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) end = url.size();
  return true;
}

// The URL as it may be shown: any user name and password dropped.
std::string redact_url(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!authority_span(url, begin, end)) return url;
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < begin) return url;
  return url.substr(0, begin) + url.substr(at + 1);
}

// The path component: no scheme, authority, query, fragment, nor the
// ";" parameters of the last segment.
std::string url_path(const std::string& url) {
  std::string rest;
  size_t begin = 0, end = 0;
  if (authority_span(url, begin, end)) {
    rest = url.substr(end);
  } else {
    const size_t colon = has_scheme(url) ? url.find(':') : std::string::npos;
    rest = colon == std::string::npos ? url : url.substr(colon + 1);
  }
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  const size_t semi = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semi != std::string::npos) path.resize(semi);
  return path;
}

std::optional<std::string> infer_fetch_domain(const std::string& url, const std::string& content_type) {
  std::string path = lower(url_path(url));
  if (ends_with(path, ".gz")) path.resize(path.size() - 3);
  static const std::pair<const char*, const char*> kTable[] = {
      {".vcf", "vcf"}, {".ndjson", "json"}, {".jsonl", "json"}, {".log", "log"}, {".tsv", "columnar"}, {".csv", "columnar"},
  };
  for (const auto& [suffix, domain] : kTable)
    if (ends_with(path, suffix)) return std::string(domain);
  const std::string ct = lower(content_type);
  if (ct.find("csv") != std::string::npos) return std::string("columnar");
  if (ct.find("ndjson") != std::string::npos) return std::string("json");
  return std::nullopt;
}

std::string trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// One GET pulled through the HTTP client on the caller's thread: the
// transfer advances only when the reader asks for bytes, so memory holds at
// most what one round of the transfer delivers.
class Download : public StreamSource {
 public:
  explicit Download(const std::string& url) : client_(url, policy()) {
    client_.on_header([this](std::string_view line) { return on_header(line); });
    client_.on_body([this](std::string_view piece) {
      buf_.append(piece.data(), piece.size());
      received_ += piece.size();
      return true;
    });
    client_.start();
  }

  // Runs the request until the final response's headers have arrived.
  // false with the failure's kind and text when it cannot be opened.
  bool open(std::string& kind, std::string& text) {
    client_.advance([&] { return headers_done_; });
    if (http_error_) {
      kind = "HTTPError";
      text = "HTTP Error " + std::to_string(http_error_) + (http_reason_.empty() ? "" : ": " + http_reason_);
      return false;
    }
    if (headers_done_) return true;
    kind = "URLError";
    const net::HttpResult r = client_.result();
    text = r.ok() ? "no response" : r.error;
    return false;
  }

  const std::string& content_type() const { return content_type_; }

  size_t read(char* buf, size_t n) override {
    if (n == 0) return 0;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      client_.advance([&] { return !buf_.empty(); });
    }
    if (pos_ < buf_.size()) {
      const size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    const net::HttpResult r = client_.result();
    if (!r.ok()) throw OSError("download failed after " + with_commas(received_) + " bytes (" + r.error + ")");
    return 0;
  }

  void close() noexcept { client_.stop(); }

 private:
  // The fetch command's policy: redirects followed, and the time-out bounds
  // connecting and every wait for data, never a transfer that keeps
  // delivering.
  static net::HttpPolicy policy() {
    net::HttpPolicy p;
    p.user_agent = "qz7-fetch/1.0";
    p.headers = {"Accept-Encoding: identity", "Accept:"};  // no header of curl's own
    p.connect_timeout_ms = p.stall_timeout_ms = kTimeoutSeconds * 1000;
    p.follow_redirects = true;
    p.max_redirects = 10;
    return p;
  }

  // Follows the responses of one request (interim, redirects, the final
  // one); the final one must be a success to count as opened.
  bool on_header(std::string_view line) {
    if (starts_with(line, "HTTP/")) {
      status_ = 0;
      reason_.clear();
      has_location_ = false;
      ct_current_.clear();
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 3) {
          status_ = status_ * 10 + (rest[i] - '0');
          ++i;
        }
        reason_ = trim_line_end(rest.substr(i));
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      const int s = status_;
      if (s >= 100 && s < 200) return true;
      // 206 to a request without a range is only a part of the object.
      if (s >= 200 && s < 300 && s != 206) {
        headers_done_ = true;
        content_type_ = ct_current_;
        return true;
      }
      if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && has_location_) return true;
      http_error_ = s;
      http_reason_ = reason_;
      return false;  // stops the transfer
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = lower(std::string(line.substr(0, colon)));
      if (name == "location") has_location_ = true;
      else if (name == "content-type") ct_current_ = trim_line_end(line.substr(colon + 1));
    }
    return true;
  }

  net::HttpClient client_;
  Bytes buf_;
  size_t pos_ = 0;
  uint64_t received_ = 0;
  bool headers_done_ = false;
  int status_ = 0;
  std::string reason_;
  bool has_location_ = false;
  std::string ct_current_, content_type_;
  int http_error_ = 0;
  std::string http_reason_;
};

void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("cannot write ") + path + ": " + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int fetch(const std::string& url, const std::string& output, const std::string& domain_arg, int64_t preset,
          int64_t chunk_lines, const std::string& delim, Backend backend, bool force_buffer) {
  const std::string shown = redact_url(url);
  if (!has_scheme(url)) throw ValueError("unknown url type: '" + shown + "'");

  Download resp(url);
  std::string kind, text;
  if (!resp.open(kind, text)) {
    std::cout.flush();
    std::cerr << "error: could not open " << shown << " (" << kind << ": " << text << ")" << std::endl;
    return 1;
  }

  std::string label = url_path(url);
  label = label.substr(label.rfind('/') == std::string::npos ? 0 : label.rfind('/') + 1);
  if (label.empty()) label = shown;

  std::ostream& console = report_stream(output);
  std::optional<std::string> domain = domain_arg;
  if (domain_arg == "auto") domain = infer_fetch_domain(url, resp.content_type());

  if (domain && is_streamable(*domain) && !force_buffer) {
    console << "[fetch] streaming " << shown << "\n        -> " << output << "   (codec=" << *domain
            << "; raw plaintext never stored)" << std::endl;
    StreamOptions o;
    o.preset = static_cast<int>(preset);
    o.chunk_lines = chunk_lines;
    o.delimiter = delim;
    o.quote_aware = false;
    o.backend = backend;
    o.label = label;
    console << compress_stream(*domain, resp, output, o).text() << std::flush;
    resp.close();
    return 0;
  }

  console << "[fetch] codec '" << domain.value_or("auto")
          << "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is "
             "on disk only transiently)."
          << std::endl;
  // A fresh file of our own beside the output, never one planted there; the
  // guard removes it on every path.
  check_output_path(output);
  const uint64_t limit = spill_max();
  const std::string what = "the download buffer for '" + output + "'";
  std::string prefix(1, '.');
  prefix.append(basename_of(output)).push_back('.');
  // Beside the output (the file it replaces, links resolved); for a device
  // or FIFO output, in the temporary directory.
  const bool plain_target = !path_exists(output) || is_regular_file(output);
  TempFile spill = TempFile::in_dir(plain_target ? output_dir_for(output) : temp_dir(), prefix, ".rawtmp");
  uint64_t bytes = 0;
  {
    const int fd = ::open(spill.path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw OSError("cannot open " + what + ": " + std::strerror(errno));
    struct FdGuard {
      int fd;
      ~FdGuard() {
        if (fd >= 0) ::close(fd);
      }
    } guard{fd};
    std::vector<char> block(kSpillBlock);
    for (;;) {
      const size_t got = resp.read(block.data(), block.size());
      if (got == 0) break;
      if (got > limit - bytes)
        throw QZ7Error("download larger than the buffered-fetch limit of " + with_commas(limit) +
                       " bytes (QZ7_FETCH_SPILL_MAX); use a line-streamable codec to stream it instead");
      write_all(fd, block.data(), got, what);
      bytes += got;
    }
    guard.fd = -1;
    if (::close(fd) != 0) throw OSError("cannot write " + what + ": " + std::strerror(errno));
  }
  resp.close();
  console << "[fetch] downloaded " << with_commas(bytes) << " bytes; compressing\u2026" << std::endl;

  std::string delimiter = delim;
  if (!domain) {
    Choice choice = auto_select(spill.path(), "size");
    domain = choice.domain;
    if (choice.delimiter && !choice.delimiter->empty()) delimiter = *choice.delimiter;
    console << "[auto] selected codec: " << *domain << std::endl;
  }
  CompressOptions o;
  o.preset = static_cast<int>(preset);
  o.delimiter = delimiter;
  o.quote_aware = false;
  o.backend = backend;
  o.label = label;
  console << compress(*domain, spill.path(), output, o).text() << std::flush;
  return 0;
}

}  // namespace
}  // namespace qz7::cli

extern "C" __attribute__((visibility("default"))) int qz7_fetch_run(const qz7::FetchRequest& r,
                                                                    qz7::PluginFault* fault) {
  return qz7::plugin_guard(fault, [&] {
    return qz7::cli::fetch(r.url, r.output, r.domain, r.preset, r.chunk_lines, r.delimiter, r.backend,
                           r.force_buffer);
  });
}
QZ7_PLUGIN_EXPORT(qz7_fetch_run, qz7::FetchRunFn);
