// Texts the sample model has seen, kept to predict the next ones: the most
// frequent few, and per context the last two texts that followed it. What
// they hold depends only on what was added, in order, so an encoder and a
// decoder that add the same texts predict alike.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::vcf {

// The n most frequent texts, most frequent first (ties: the latest first).
// A text not held takes the place of the least frequent one; counts are
// halved every 4096 additions, so the list follows the data.
class FrequentTexts {
 public:
  explicit FrequentTexts(size_t n) : items_(n) {}
  size_t size() const { return used_; }
  std::string_view at(size_t i) const { return items_[i].text; }
  void add(std::string_view t) {
    if (used_ && items_[0].text == t) {
      ++items_[0].count;
      count_add();
      return;
    }
    size_t i = 0;
    while (i < used_ && items_[i].text != t) ++i;
    if (i == used_) {
      if (used_ < items_.size()) ++used_;
      i = used_ - 1;
      items_[i].text.assign(t);
      items_[i].count = 0;
    }
    ++items_[i].count;
    for (; i > 0 && items_[i].count >= items_[i - 1].count; --i) std::swap(items_[i], items_[i - 1]);
    count_add();
  }

 private:
  static constexpr uint32_t kHalving = 4096;
  void count_add() {
    if (++adds_ != kHalving) return;
    adds_ = 0;
    for (size_t k = 0; k < used_; ++k) items_[k].count = (items_[k].count + 1) / 2;
  }
  struct Item {
    std::string text;
    uint32_t count = 0;
  };
  std::vector<Item> items_;
  size_t used_ = 0;
  uint32_t adds_ = 0;
};

// Per context (a 64-bit hash), the last two texts that followed it, the
// latest first; a context whose slot another took is forgotten.
class FollowTable {
 public:
  explicit FollowTable(int log_size) : t_(size_t(1) << log_size), mask_((size_t(1) << log_size) - 1) {}
  bool has(uint64_t h) const {
    const Entry& e = t_[h & mask_];
    return e.h == h && e.n > 0;
  }
  // The texts that followed h (0 to 2 of them) into out.
  int find(uint64_t h, std::string_view out[2]) const {
    const Entry& e = t_[h & mask_];
    if (e.h != h) return 0;
    for (int k = 0; k < e.n; ++k) out[k] = e.v[k];
    return e.n;
  }
  void add(uint64_t h, std::string_view t) {
    Entry& e = t_[h & mask_];
    if (e.h != h || e.n == 0) {
      e.h = h;
      e.n = 1;
      e.v[0].assign(t);
      return;
    }
    if (e.v[0] == t) return;
    if (e.n == 1) {
      e.v[1].swap(e.v[0]);
      e.n = 2;
    } else if (e.v[1] == t) {
      e.v[0].swap(e.v[1]);
      return;
    } else {
      e.v[1].swap(e.v[0]);
    }
    e.v[0].assign(t);
  }

 private:
  struct Entry {
    uint64_t h = 0;
    int n = 0;
    std::string v[2];
  };
  std::vector<Entry> t_;
  size_t mask_;
};

}  // namespace qz7::vcf
