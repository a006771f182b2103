// A cheaper first measure of an encode, for a bake-off that often needs no
// more than to know the encode loses. A codec that can make one hands it
// out (Codec::new_block_trial); while it defers, the codec's encode is a
// valid one whose size bounds the size of the encode it would make without
// the measure (the "plain" encode). Settling resolves the deferred parts and
// narrows the bounds; once finished, the next encode of the same input with
// the same measure is exactly the plain encode.
#pragma once
#include <cstdint>

namespace qz7 {

class BlockTrial {
 public:
  virtual ~BlockTrial() = default;

  // Deferred blocks (each repeat counted), and those not settled yet.
  virtual uint64_t deferred_blocks() const = 0;
  virtual uint64_t unsettled_blocks() const = 0;
  // Settles the blocks that cost nothing more to settle; the one that
  // narrows the bounds most; all of them.
  virtual void settle_ready() = 0;
  virtual void settle_one() = 0;
  virtual void settle_all() = 0;
  // From now on the codec encodes as it does without the measure.
  virtual void finish() = 0;

  // Bounds on the plain encode's size given the deferred encode's size,
  // both as the container counts them.
  virtual uint64_t lower_bound(uint64_t deferred_size) const = 0;
  virtual uint64_t upper_bound(uint64_t deferred_size) const = 0;
};

}  // namespace qz7
