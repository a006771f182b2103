#include "qz7/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7 {
namespace {

Bytes digest_of(const EVP_MD* md, BytesView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &len, md, nullptr)) throw RuntimeError("digest failed");
  return Bytes(reinterpret_cast<char*>(out), len);
}

}  // namespace

Bytes sha256(BytesView data) { return digest_of(EVP_sha256(), data); }
std::string sha256_hex(BytesView data) { return to_hex(sha256(data)); }
Bytes sha1(BytesView data) { return digest_of(EVP_sha1(), data); }
Bytes md5(BytesView data) { return digest_of(EVP_md5(), data); }

Bytes hmac_sha256(BytesView key, BytesView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw RuntimeError("HMAC failed");
  return Bytes(reinterpret_cast<char*>(out), len);
}

std::string to_hex(BytesView raw) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

bool equal_consttime(BytesView a, BytesView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || !EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr)) throw RuntimeError("sha256 init failed");
}
Sha256::~Sha256() = default;

void Sha256::update(BytesView data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Bytes Sha256::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return Bytes(reinterpret_cast<char*>(out), len);
}

Bytes sha256_file(const std::string& path) {
  InputFile in(path);
  Sha256 h;
  Bytes buf;
  while (in.read_chunk(buf, 1 << 20)) h.update(buf);
  return h.digest();
}

}  // namespace qz7
