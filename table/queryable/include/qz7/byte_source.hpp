// Random-access byte sources for the queryable readers: the reading engine
// asks only for "n bytes at offset" and "size", so the same engine serves a
// local file, bytes in memory, or (later) HTTP range requests.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "qz7/bytes.hpp"

namespace qz7 {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Total size in bytes.
  virtual uint64_t size() const = 0;
  // Exactly n bytes at offset; QZ7Error when the range lies outside the
  // source, OSError when the medium fails. Safe to call from several
  // threads at once.
  virtual Bytes read(uint64_t offset, uint64_t n) const = 0;
  // Releases the medium; later reads fail with ValueError.
  virtual void close() {}
  // Bytes and requests served so far (all threads together).
  uint64_t bytes_served() const { return bytes_.load(); }
  uint64_t requests_served() const { return requests_.load(); }

 protected:
  void count(uint64_t n) const {
    bytes_ += n;
    requests_ += 1;
  }

 private:
  mutable std::atomic<uint64_t> bytes_{0};
  mutable std::atomic<uint64_t> requests_{0};
};

using ByteSourcePtr = std::shared_ptr<ByteSource>;

// A local file read with pread; FileNotFoundError / OSError when it cannot
// be opened.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  uint64_t size() const override { return size_; }
  Bytes read(uint64_t offset, uint64_t n) const override;
  void close() override;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  mutable std::shared_mutex mu_;  // reads share it, close takes it alone
};

// Bytes held in memory (a stream set's payload, a downloaded container).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  Bytes read(uint64_t offset, uint64_t n) const override;

 private:
  Bytes data_;
};

}  // namespace qz7
