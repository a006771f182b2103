// Digests through OpenSSL's libcrypto.
#pragma once
#include <memory>

#include "qz7/bytes.hpp"

namespace qz7 {

Bytes sha256(BytesView data);         // 32 raw bytes
std::string sha256_hex(BytesView data);
Bytes sha1(BytesView data);
Bytes md5(BytesView data);
Bytes hmac_sha256(BytesView key, BytesView data);
std::string to_hex(BytesView raw);
// Constant-time comparison of two byte strings.
bool equal_consttime(BytesView a, BytesView b);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(BytesView data);
  Bytes digest();  // 32 raw bytes; the object cannot be updated afterwards

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 and MD5 of a whole file, read in chunks.
Bytes sha256_file(const std::string& path);
// size, when given, receives the number of bytes hashed: the length of
// the very file read, even when the path is replaced meanwhile.
Bytes md5_file(const std::string& path, uint64_t* size = nullptr);

}  // namespace qz7
