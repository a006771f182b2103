#include "qz7/container.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <thread>

#include "qz7/budget_pool.hpp"
#include "qz7/compression.hpp"
#include "qz7/domains.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/text.hpp"
#include "qz7/varint.hpp"

namespace qz7 {

const std::vector<std::pair<std::string, int>>& codec_ids() {
  static const std::vector<std::pair<std::string, int>> table = [] {
    std::vector<std::pair<std::string, int>> t;
    for (const auto& d : domain_table()) t.emplace_back(std::string(d.name), d.id);
    return t;
  }();
  return table;
}

int codec_id_of(const std::string& domain) {
  if (const DomainInfo* d = find_domain(domain)) return d->id;
  throw KeyError("'" + domain + "'");
}

std::optional<std::string> domain_of_id(int id) {
  if (const DomainInfo* d = find_domain_id(id)) return std::string(d->name);
  return std::nullopt;
}

const std::set<std::string>& streamable_domains() {
  static const std::set<std::string> s = [] {
    std::set<std::string> t;
    for (const auto& d : domain_table())
      if (d.streamable) t.emplace(d.name);
    return t;
  }();
  return s;
}

bool is_streamable(const std::string& domain) { return streamable_domains().count(domain) > 0; }

namespace {

// Failures of a back-end decoder that mean its input is damaged.
bool is_corrupt_payload(const Failure& f) {
  switch (f.kind_id()) {
    case ErrorKind::LZMAError:
    case ErrorKind::MemoryError:
    case ErrorKind::OSError:
    case ErrorKind::EOFError:
    case ErrorKind::ValueError:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {
constexpr BackendId kContainerRows[] = {
    {0, Method::xz, "xz"}, {1, Method::zstd, "zstd"}, {2, Method::stored, "stored"},
    {3, Method::bzip2, "bzip2"}, {4, Method::brotli, "brotli"},
};
constexpr BackendTable kContainerBackends{kContainerRows};
}  // namespace

const BackendTable& container_backends() { return kContainerBackends; }

Method method_of(Backend b) {
  const BackendId* row = kContainerBackends.by_id(static_cast<uint8_t>(b));
  return row ? row->method : Method::xz;
}

Bytes backend_compress(BytesView data, Backend backend, int preset, uint64_t xz_mem_cap) {
  EncodeParams p;
  const Method m = method_of(backend);
  switch (m) {
    case Method::zstd: p.level = preset >= 10 ? preset : 3; break;
    case Method::bzip2: p.level = 9; break;
    case Method::brotli:
      p.level = 11;
      p.window = brotli_window_for(data.size());
      break;
    default:
      p.level = preset;
      p.mem_cap = xz_mem_cap;
  }
  return method_encode(m, data, p);
}

Bytes backend_compress_from(const PullFn& pull, uint64_t size_hint, Backend backend, int preset, uint64_t xz_mem_cap) {
  if (backend == B_XZ) return xz_compress_from(pull, size_hint, preset, false, xz_mem_cap);
  if (backend == B_ZSTD) return zstd_compress_from(pull, size_hint, preset >= 10 ? preset : 3);
  Bytes data;
  std::vector<char> buf(size_t(1) << 20);
  while (size_t got = pull(buf.data(), buf.size())) data.append(buf.data(), got);
  return backend_compress(data, backend, preset, xz_mem_cap);
}

const char* backend_name(Backend b) {
  const BackendId* row = kContainerBackends.by_id(static_cast<uint8_t>(b));
  return row ? row->name.data() : "xz";
}

namespace {

// Runs a decode of a back-end's payload, its failures told as the
// container's own.
template <typename Decode>
auto decode_backend(Backend backend, Decode decode) -> decltype(decode()) {
  const std::string name = backend_name(backend);
  try {
    try {
      return decode();
    } catch (const OutputLimitExceeded&) {
      throw QZ7Error(name + " output exceeds decode ceiling");
    } catch (const Failure& f) {
      const ErrorKind k = f.kind_id();
      if (backend == B_ZSTD && k == ErrorKind::ZstdError) throw QZ7Error("corrupt zstd stream");
      if (backend == B_BZIP2 && (k == ErrorKind::OSError || k == ErrorKind::EOFError))
        throw QZ7Error("corrupt bzip2 stream");
      if (backend == B_BROTLI && f.kind() == "brotli.error") throw QZ7Error("corrupt brotli stream");
      // An id this reader does not know is tried as xz, as ids always were;
      // a payload that is not xz was most likely written by a later
      // version with a back-end of its own.
      if (!is_known_backend(backend) && k == ErrorKind::LZMAError)
        throw QZ7Error("unknown back-end id " + std::to_string(static_cast<int>(backend)));
      throw;
    }
  } catch (const QZ7Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw QZ7Error("corrupt backend stream (MemoryError)");
  } catch (const Failure& f) {
    if (is_corrupt_payload(f)) throw QZ7Error("corrupt backend stream (" + f.kind() + ")");
    throw;
  }
}

}  // namespace

Bytes backend_decompress(BytesView data, Backend backend, uint64_t ceiling) {
  if (backend == B_STORED) return Bytes(data);
  return decode_backend(backend, [&] { return method_decode(method_of(backend), data, ceiling); });
}

static uint64_t backend_decompress_to_impl(const PullFn& pull, const PushFn& push, Backend backend, uint64_t ceiling);

namespace {
// A failure of the caller's push (a full disk) is the caller's, never "a
// corrupt stream": carried past the decoder's failure mapping unchanged.
struct PushFailed {
  std::exception_ptr e;
};
}  // namespace

uint64_t backend_decompress_to(const PullFn& pull, const PushFn& raw_push, Backend backend, uint64_t ceiling) {
  const PushFn push = [&](BytesView piece) {
    try {
      raw_push(piece);
    } catch (...) {
      throw PushFailed{std::current_exception()};
    }
  };
  try {
    return backend_decompress_to_impl(pull, push, backend, ceiling);
  } catch (const PushFailed& f) {
    std::rethrow_exception(f.e);
  }
}

static uint64_t backend_decompress_to_impl(const PullFn& pull, const PushFn& push, Backend backend, uint64_t ceiling) {
  return decode_backend(backend, [&] { return method_decode_to(method_of(backend), pull, push, ceiling); });
}

namespace {

// One stream's entry of the body: varint name length, name, back-end byte,
// varint payload length, payload.
void put_stream(PackResult& r, const std::string& name, size_t raw_size, Backend backend, const Bytes& payload) {
  r.sizes.push_back({name, {raw_size, payload.size()}});
  encode_varint(name.size(), r.body);
  r.body += name;
  r.body.push_back(static_cast<char>(backend));
  encode_varint(payload.size(), r.body);
  r.body += payload;
}

bool is_xz_backend(Backend b) { return method_of(b) == Method::xz; }

// A brotli payload to weigh against one of beat bytes: past a short
// stream, quality 10 first, and quality 11 only where it could come out
// smaller than beat (the smaller of the two is kept; one decoder reads both).
Bytes brotli_to_beat(BytesView data, uint64_t beat) {
  if (data.size() <= kBrotliOutright) return backend_compress(data, B_BROTLI, 9);
  Bytes q10 = brotli_compress(data, 10, brotli_window_for(data.size()));
  if (static_cast<double>(q10.size()) * kBrotliStrongerGain >= static_cast<double>(beat)) return q10;
  Bytes q11 = backend_compress(data, B_BROTLI, 9);
  return q11.size() <= q10.size() ? q11 : q10;
}

// A stream's payload with back-end b; with smallest, an xz stream is also
// coded with bzip2 and brotli, one after the other, and the smallest kept
// (xz on a tie), b naming its back-end. A payload no smaller than the
// stream (one that holds coded bytes already) stores it instead.
Bytes code_stream(BytesView data, Backend& b, int preset, uint64_t xz_cap, bool smallest) {
  if (b == B_STORED) return Bytes(data);
  Bytes best = backend_compress(data, b, preset, xz_cap);
  if (smallest && b == B_XZ) {
    for (const Backend other : {B_BZIP2, B_BROTLI}) {
      Bytes alt = other == B_BROTLI ? brotli_to_beat(data, best.size()) : backend_compress(data, other, preset, xz_cap);
      if (alt.size() < best.size()) {
        best = std::move(alt);
        b = other;
      }
    }
  }
  if (best.size() >= data.size()) {
    b = B_STORED;
    return Bytes(data);
  }
  return best;
}

// What brotli's strongest setting holds beside a stream of size bytes.
uint64_t brotli_need(uint64_t size) { return 24 * size + (uint64_t(1) << 20); }

}  // namespace

PackResult pack(const StreamSet& streams, int preset, Backend backend, const std::vector<std::string>& stored,
                bool smallest) {
  std::set<std::string> stored_set(stored.begin(), stored.end());
  PackResult r;
  encode_varint(streams.size(), r.body);
  for (const auto& [name, data] : streams) {
    Backend b = stored_set.count(name) ? B_STORED : backend;
    const Bytes payload = code_stream(data, b, preset, UINT64_MAX, smallest);
    put_stream(r, name, data.size(), b, payload);
  }
  return r;
}

PackResult pack_within(StreamSet streams, int preset, Backend backend, const std::vector<std::string>& stored,
                       uint64_t mem_budget, bool smallest) {
  const std::set<std::string> stored_set(stored.begin(), stored.end());
  std::vector<StreamSet::Item> items = streams.take_items();
  const size_t n = items.size();
  std::vector<Backend> backends(n);
  std::vector<uint64_t> need(n), raw_sizes(n);
  for (size_t i = 0; i < n; ++i) {
    backends[i] = stored_set.count(items[i].first) ? B_STORED : backend;
    raw_sizes[i] = items[i].second.size();
    // What the encoder holds beside the stream: xz its match finder, zstd
    // about a copy of the stream.
    need[i] = is_xz_backend(backends[i]) ? xz_encoder_memusage(preset, raw_sizes[i], mem_budget)
              : backends[i] == B_ZSTD   ? raw_sizes[i]
                                        : 0;
    if (smallest && backends[i] == B_XZ) need[i] = std::max(need[i], brotli_need(raw_sizes[i]));
  }
  std::vector<BudgetJob> jobs;
  for (size_t i = 0; i < n; ++i) jobs.push_back({i, need[i]});
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const BudgetJob& a, const BudgetJob& b) { return raw_sizes[a.index] > raw_sizes[b.index]; });
  std::vector<Bytes> payloads(n);
  auto pack_one = [&](size_t i) {
    payloads[i] = code_stream(items[i].second, backends[i], preset, mem_budget, smallest);
    Bytes().swap(items[i].second);
  };
  // Stored streams are only copied: with at most one stream to encode,
  // threads would cost more than they could overlap.
  if (std::count_if(backends.begin(), backends.end(), [](Backend b) { return b != B_STORED; }) <= 1) {
    for (const BudgetJob& j : jobs) pack_one(j.index);
  } else {
    run_within_budget(jobs, mem_budget, pack_one);
  }

  PackResult r;
  uint64_t total = 0;
  for (const auto& p : payloads) total += p.size() + 32;
  r.body.reserve(total + 16);
  encode_varint(n, r.body);
  for (size_t i = 0; i < n; ++i) {
    put_stream(r, items[i].first, raw_sizes[i], backends[i], payloads[i]);
    Bytes().swap(payloads[i]);
  }
  return r;
}

namespace {

// Strict UTF-8 decode of a stream name (a kind of value error when invalid).
std::string check_name(BytesView raw) {
  if (!is_valid_utf8(raw)) throw UnicodeDecodeError("'utf-8' codec can't decode stream name");
  return std::string(raw);
}

template <typename OnStream>
void walk_body(BytesView blob, size_t pos, OnStream on_stream) {
  const size_t size = blob.size();
  auto [n, p] = decode_varint(blob, pos);
  if (n > size) throw QZ7Error("stream count exceeds input size");
  for (uint64_t i = 0; i < n; ++i) {
    auto [name_len, q] = decode_varint(blob, p);
    p = q;
    if (name_len > size - p) throw QZ7Error("stream name out of range");
    std::string name = check_name(blob.substr(p, name_len));
    p += name_len;
    if (p >= size) throw QZ7Error("truncated stream header");
    const Backend backend = backend_of_id(static_cast<uint8_t>(blob[p]));
    p += 1;
    auto [len, r] = decode_varint(blob, p);
    p = r;
    if (len > size - p) throw QZ7Error("stream body out of range");
    on_stream(std::move(name), backend, p, len);
    p += len;
  }
}

}  // namespace

StreamSet unpack(BytesView blob, size_t pos) {
  // Streams are independent: they decode side by side, largest first. The
  // outcome is that of decoding in order: the first failure in stream order
  // (a bad header after good streams included) is the one raised.
  std::vector<StreamEntry> entries;
  std::exception_ptr walk_error;
  try {
    walk_body(blob, pos, [&](std::string name, Backend backend, size_t off, uint64_t len) {
      entries.push_back({std::move(name), backend, off, len});
    });
  } catch (...) {
    walk_error = std::current_exception();
  }
  std::vector<Bytes> decoded(entries.size());
  std::vector<std::exception_ptr> errors(entries.size());
  auto decode_one = [&](size_t i) {
    try {
      decoded[i] = backend_decompress(blob.substr(entries[i].offset, entries[i].length), entries[i].backend);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  uint64_t total = 0;
  for (const auto& e : entries) total += e.length;
  // Small bodies decode in place: threads would cost more than they save.
  const size_t workers = total < (uint64_t(1) << 16) || entries.size() < 2
                             ? 1
                             : std::min<size_t>(entries.size(), 8);
  if (workers < 2) {
    for (size_t i = 0; i < entries.size(); ++i) {
      decode_one(i);
      if (errors[i]) break;
    }
  } else {
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].length > entries[b].length; });
    Executor::shared().for_each(order.size(), workers, [&](size_t k) { decode_one(order[k]); });
  }
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  if (walk_error) std::rethrow_exception(walk_error);
  StreamSet out;
  for (size_t i = 0; i < entries.size(); ++i) out[entries[i].name] = std::move(decoded[i]);
  return out;
}

std::vector<StreamEntry> list_streams(BytesView blob, size_t pos) {
  std::vector<StreamEntry> out;
  walk_body(blob, pos, [&](std::string name, Backend backend, size_t off, uint64_t len) {
    out.push_back({std::move(name), backend, off, len});
  });
  return out;
}

Bytes integrity_trailer(BytesView digest32) { return Bytes(digest32) + INTEG_MAGIC; }

Bytes append_integrity(BytesView blob, BytesView original) {
  Bytes out(blob);
  out += sha256(original);
  out += INTEG_MAGIC;
  return out;
}

std::pair<BytesView, std::optional<Bytes>> split_integrity(BytesView blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - 4) == INTEG_MAGIC)
    return {blob.substr(0, blob.size() - INTEG_LEN), Bytes(blob.substr(blob.size() - INTEG_LEN, 32))};
  return {blob, std::nullopt};
}

bool verify_integrity_digest(BytesView actual, const std::optional<Bytes>& expected, const std::string& output_path) {
  if (!expected) return false;
  if (actual != BytesView(*expected)) {
    remove_quietly(output_path);
    throw QZ7Error(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
        "output); output discarded");
  }
  return true;
}

bool verify_integrity(BytesView data, const std::optional<Bytes>& expected, const std::string& output_path) {
  Bytes actual = expected ? sha256(data) : Bytes();
  return verify_integrity_digest(actual, expected, output_path);
}

std::optional<int> qz7_codec_id(const std::string& path) {
  Bytes head;
  try {
    head = read_head(path, 5);
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (head.size() < 5) return std::nullopt;
  if (head.substr(0, 4) == MAGIC || head.substr(0, 4) == MAGIC_STREAM) return static_cast<uint8_t>(head[4]);
  return std::nullopt;
}

bool is_queryable_qz7(const std::string& path) {
  auto id = qz7_codec_id(path);
  const DomainInfo* d = id ? find_domain_id(*id) : nullptr;
  return d && d->read_in_place;
}

}  // namespace qz7
