// Fuzz target for the readers and decoders of queryable containers: any
// bytes must end in a result or a Failure, never in a crash.
// Build with libFuzzer: see fuzz/README.md.
#include <cstddef>
#include <cstdint>

#include "qz7/container.hpp"
#include "qz7/json.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/qz7reader.hpp"

using namespace qz7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(reinterpret_cast<const char*>(data), size);
  try {
    QZ7Reader r(std::make_shared<MemorySource>(bytes), "fuzz");
    r.scan();
    PredicateMap w;
    w.set(int64_t(0), Predicate::range(Json(), 100));
    r.scan(w, Projection{int64_t(-1)});
    PredicateMap e;
    e.set(int64_t(0), Predicate::equal("x"));
    r.scan(e);
  } catch (const Failure&) {
  }
  try {
    auto [body, digest] = split_integrity(bytes);
    if (body.size() > 5) {
      StreamSet s = unpack(body, 5);
      QueryableColumnar c;
      c.decode(s);
    }
  } catch (const Failure&) {
  }
  try {
    auto [body, digest] = split_integrity(bytes);
    if (body.size() > 5) {
      StreamSet s = unpack(body, 5);
      QueryableJSON j;
      j.decode(s);
    }
  } catch (const Failure&) {
  }
  return 0;
}
