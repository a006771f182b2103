// Texts the sample model has seen, kept to predict the next ones: the most
// frequent few, and per context the last two texts that followed it. Texts
// of at most N bytes are held in place (longer ones are never offered).
// What they hold depends only on what was added, in order, so an encoder
// and a decoder that add the same texts predict alike.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::vcf {

// Up to 8 bytes of p as one word, and a text's length, head and tail folded
// into one: texts that differ there are told apart without a compare.
inline uint64_t load_word(const char* p, size_t n) {
  uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    v = lo | uint64_t(hi) << 32;
  } else if (n > 0) {
    v = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
  }
  return v;
}
inline uint64_t fold_text(std::string_view t) {
  const size_t n = t.size();
  const uint64_t w = n <= 8 ? load_word(t.data(), n)
                            : load_word(t.data(), 8) ^ (load_word(t.data() + n - 8, 8) * 0x9E3779B97F4A7C15ull);
  return w ^ (uint64_t(n) << 56);
}

template <size_t N>
struct SmallText {
  uint8_t len = 0;
  uint64_t fold = 0;
  char bytes[N];
  std::string_view view() const { return {bytes, len}; }
  // fold: fold_text(t).
  bool is(std::string_view t, uint64_t f) const {
    return f == fold && t.size() == len && std::memcmp(bytes, t.data(), len) == 0;
  }
  void set(std::string_view t, uint64_t f) {
    len = static_cast<uint8_t>(t.size());
    fold = f;
    std::memcpy(bytes, t.data(), t.size());
  }
};

// The n most frequent texts, most frequent first (ties: the latest first).
// A text not held takes the place of the least frequent one; counts are
// halved every 4096 additions, so the list follows the data.
template <size_t N>
class FrequentTexts {
 public:
  explicit FrequentTexts(size_t n) : items_(n) {}
  size_t size() const { return used_; }
  std::string_view at(size_t i) const { return items_[i].text.view(); }
  // t has at most N bytes.
  void add(std::string_view t) {
    const uint64_t f = fold_text(t);
    size_t i = 0;
    while (i < used_ && !items_[i].text.is(t, f)) ++i;
    if (i == used_) {
      if (used_ < items_.size()) ++used_;
      i = used_ - 1;
      items_[i].text.set(t, f);
      items_[i].count = 0;
    }
    ++items_[i].count;
    for (; i > 0 && items_[i].count >= items_[i - 1].count; --i) std::swap(items_[i], items_[i - 1]);
    if (++adds_ == kHalving) {
      adds_ = 0;
      for (size_t k = 0; k < used_; ++k) items_[k].count = (items_[k].count + 1) / 2;
    }
  }

 private:
  static constexpr uint32_t kHalving = 4096;
  struct Item {
    SmallText<N> text;
    uint32_t count = 0;
  };
  std::vector<Item> items_;
  size_t used_ = 0;
  uint32_t adds_ = 0;
};

// Per context (a 64-bit hash), the last two texts that followed it, the
// latest first; a context whose slot another took is forgotten.
template <size_t N>
class FollowTable {
 public:
  // The table starts as zero bytes, which is every entry's empty state:
  // calloc hands a large one over as fresh pages, so a short input touches
  // only the pages its contexts land in (zeroing it all cost a 10 KB VCF's
  // restore a quarter of its time). A page is never read before it is first
  // written: an entry on a page not yet written is empty, and read, that
  // page would be the shared zero page, whose copy at the first write makes
  // every processor running one of the process's threads drop its mapping
  // (a tenth of a multi-sample VCF's restore).
  explicit FollowTable(int log_size)
      : t_(static_cast<Entry*>(std::calloc(size_t(1) << log_size, sizeof(Entry)))),
        mask_((size_t(1) << log_size) - 1),
        written_((((size_t(1) << log_size) * sizeof(Entry) >> kPageBits) + 2) / 64 + 1, 0) {
    if (!t_) throw std::bad_alloc();
    base_ = reinterpret_cast<uintptr_t>(t_.get()) >> kPageBits;
  }
  bool has(uint64_t h) const {
    const size_t i = h & mask_;
    if (!written(i)) return false;
    const Entry& e = t_[i];
    return e.h == h && e.n > 0;
  }
  // The texts that followed h (0 to 2 of them) into out.
  int find(uint64_t h, std::string_view out[2]) const {
    const size_t i = h & mask_;
    if (!written(i)) return 0;
    const Entry& e = t_[i];
    if (e.h != h) return 0;
    for (int k = 0; k < e.n; ++k) out[k] = e.v[k].view();
    return e.n;
  }
  // t has at most N bytes.
  void add(uint64_t h, std::string_view t) {
    const size_t i = h & mask_;
    Entry& e = t_[i];
    const uint64_t f = fold_text(t);
    if (!written(i)) {
      mark(i);
      e.h = h;
      e.n = 1;
      e.v[0].set(t, f);
      return;
    }
    if (e.h != h || e.n == 0) {
      e.h = h;
      e.n = 1;
      e.v[0].set(t, f);
      return;
    }
    if (e.v[0].is(t, f)) return;
    if (e.n == 2 && e.v[1].is(t, f)) {
      std::swap(e.v[0], e.v[1]);
      return;
    }
    e.v[1] = e.v[0];
    e.n = 2;
    e.v[0].set(t, f);
  }

 private:
  struct Entry {
    uint64_t h = 0;
    uint8_t n = 0;
    SmallText<N> v[2];
  };
  struct Free {
    void operator()(Entry* p) const { std::free(p); }
  };
  static constexpr int kPageBits = 12;
  // The memory pages entry i lies on, counted from the table's first.
  size_t first_page(size_t i) const { return (reinterpret_cast<uintptr_t>(&t_[i]) >> kPageBits) - base_; }
  size_t last_page(size_t i) const {
    return ((reinterpret_cast<uintptr_t>(&t_[i]) + sizeof(Entry) - 1) >> kPageBits) - base_;
  }
  bool page_written(size_t p) const { return written_[p / 64] >> (p % 64) & 1; }
  bool written(size_t i) const { return page_written(first_page(i)) && page_written(last_page(i)); }
  void mark(size_t i) {
    for (size_t p = first_page(i); p <= last_page(i); ++p) written_[p / 64] |= uint64_t(1) << (p % 64);
  }

  std::unique_ptr<Entry[], Free> t_;
  size_t mask_;
  uintptr_t base_ = 0;
  std::vector<uint64_t> written_;  // a bit a page, set once any entry on it was added
};

}  // namespace qz7::vcf
