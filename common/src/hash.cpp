/*
 * Computes SHA-256, SHA-1, MD5 and HMAC-SHA-256 as raw bytes, with a hex form and a timing-safe
 * comparison beside them. Digests of data in memory run nettle's init, update and digest steps in
 * one go. The file digests feed chunks of up to 1 MiB from InputFile instead, so memory use does
 * not grow with the file, and a read error throws.
 */
#include "qz7/hash.hpp"

// Digests come from nettle: it maps in a fraction of the time libcrypto
// takes, which every run of the program pays at start-up.
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdio>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7 {
namespace {

const uint8_t* bytes_of(BytesView data) { return reinterpret_cast<const uint8_t*>(data.data()); }

// N must be the algorithm's own digest size, since it sets both the buffer and the result length:
// 32 for SHA-256, 20 for SHA-1, 16 for MD5.
template <class Ctx, size_t N>
Bytes digest_of(void (*init)(Ctx*), void (*update)(Ctx*, size_t, const uint8_t*),
                void (*finish)(Ctx*, size_t, uint8_t*), BytesView data) {
  Ctx ctx;
  init(&ctx);
  update(&ctx, data.size(), bytes_of(data));
  uint8_t out[N];
  finish(&ctx, N, out);
  return Bytes(reinterpret_cast<char*>(out), N);
}

}  // namespace

Bytes sha256(BytesView data) {
  return digest_of<sha256_ctx, SHA256_DIGEST_SIZE>(sha256_init, sha256_update, sha256_digest, data);
}
std::string sha256_hex(BytesView data) { return to_hex(sha256(data)); }
Bytes sha1(BytesView data) { return digest_of<sha1_ctx, SHA1_DIGEST_SIZE>(sha1_init, sha1_update, sha1_digest, data); }
Bytes md5(BytesView data) { return digest_of<md5_ctx, MD5_DIGEST_SIZE>(md5_init, md5_update, md5_digest, data); }

Bytes hmac_sha256(BytesView key, BytesView data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), bytes_of(key));
  hmac_sha256_update(&ctx, data.size(), bytes_of(data));
  uint8_t out[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
  return Bytes(reinterpret_cast<char*>(out), SHA256_DIGEST_SIZE);
}

std::string to_hex(BytesView raw) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(raw.size() * 2);
  // Unsigned, or bytes from 0x80 up could index before the table; 0xAF gives "af".
  for (unsigned char c : raw) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

bool equal_consttime(BytesView a, BytesView b) {
  // memeql_sec takes a single length for both sides, so unequal sizes must be settled first.
  if (a.size() != b.size()) return false;
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

struct Sha256::Impl {
  sha256_ctx ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { sha256_init(&impl_->ctx); }
Sha256::~Sha256() = default;

void Sha256::update(BytesView data) { sha256_update(&impl_->ctx, data.size(), bytes_of(data)); }

Bytes Sha256::digest() {
  uint8_t out[SHA256_DIGEST_SIZE];
  // nettle also resets the context here, so a later update starts a new message.
  sha256_digest(&impl_->ctx, SHA256_DIGEST_SIZE, out);
  return Bytes(reinterpret_cast<char*>(out), SHA256_DIGEST_SIZE);
}

Bytes sha256_file(const std::string& path) {
  InputFile in(path);
  Sha256 h;
  Bytes buf;
  while (in.read_chunk(buf, 1 << 20)) h.update(buf);
  return h.digest();
}

Bytes md5_file(const std::string& path, uint64_t* size) {
  InputFile in(path);
  md5_ctx ctx;
  md5_init(&ctx);
  Bytes buf;
  uint64_t total = 0;
  while (in.read_chunk(buf, 1 << 20)) {
    md5_update(&ctx, buf.size(), bytes_of(buf));
    total += buf.size();
  }
  // Set only after the whole file was read, and counted from the bytes hashed, so it matches the
  // digest.
  if (size) *size = total;
  uint8_t out[MD5_DIGEST_SIZE];
  md5_digest(&ctx, MD5_DIGEST_SIZE, out);
  return Bytes(reinterpret_cast<char*>(out), MD5_DIGEST_SIZE);
}

}  // namespace qz7
