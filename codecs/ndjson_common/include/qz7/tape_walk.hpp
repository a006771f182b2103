// The token tape shared by the NDJSON codecs: a value is written depth-first
// as one-byte tokens and varints, objects as T_OBJECT varint(k) then per
// member varint(key id) and the value, arrays as T_ARRAY varint(m) then the
// items. Leaves are the codec's own business. Both walks keep their own stack,
// so nesting never consumes the call stack.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qz7/json_canon.hpp"
#include "qz7/varint.hpp"

namespace qz7::tape {

constexpr uint8_t T_LEAF = 0;
constexpr uint8_t T_OBJECT = 1;
constexpr uint8_t T_ARRAY = 2;

constexpr size_t kNoDepthLimit = std::numeric_limits<size_t>::max();

// Writes node of doc onto tape. path holds the node's path on entry and is
// extended by "/" + key for members and "/*" for items (restored on return).
// key_id(key) gives a member name's id, called just before the member's
// value; leaf(node_id, path) writes a leaf's tokens.
template <class KeyId, class Leaf>
void shred(const json::Document& doc, uint32_t node, std::string& path, Bytes& tape, KeyId&& key_id, Leaf&& leaf) {
  struct Open {
    uint32_t node;
    size_t next;
    size_t path_len;
  };
  const size_t base = path.size();
  std::vector<Open> stack;
  uint32_t cur = node;
  for (;;) {
    const json::Node& n = doc.nodes[cur];
    if (n.kind == json::Kind::Object) {
      tape.push_back(static_cast<char>(T_OBJECT));
      encode_varint(n.kids.size(), tape);
      stack.push_back({cur, 0, path.size()});
    } else if (n.kind == json::Kind::Array) {
      tape.push_back(static_cast<char>(T_ARRAY));
      encode_varint(n.kids.size(), tape);
      stack.push_back({cur, 0, path.size()});
      path += "/*";
    } else {
      leaf(cur, path);
    }
    // Next member or item, closing finished containers on the way.
    bool more = false;
    while (!stack.empty()) {
      Open& o = stack.back();
      const json::Node& c = doc.nodes[o.node];
      if (o.next < c.kids.size()) {
        if (c.kind == json::Kind::Object) {
          const std::string& key = c.keys[o.next];
          encode_varint(key_id(key), tape);
          path.resize(o.path_len);
          path.push_back('/');
          path += key;
        } else {
          path.resize(o.path_len + 2);  // keeps "/*"
        }
        cur = c.kids[o.next++];
        more = true;
        break;
      }
      stack.pop_back();
    }
    if (!more) {
      path.resize(base);
      return;
    }
  }
}

// Rebuilds the value that starts at tpos and returns the position after it.
// put(text) receives the pieces in order. scalar(token, tpos) handles a
// token that is no container (advancing tpos past its operands) and returns
// false for container tokens: T_OBJECT is an object, any other an array.
// IndexError when the tape or the key list runs out; DepthError when more
// than max_depth containers would be open at once.
template <class Put, class Scalar>
size_t unshred(BytesView tape, size_t tpos, const std::vector<BytesView>& keys, size_t max_depth, Put&& put,
               Scalar&& scalar) {
  struct Open {
    bool object;
    uint64_t count;
    uint64_t done;
  };
  auto varint = [&]() -> uint64_t {
    if (tpos < tape.size() && static_cast<uint8_t>(tape[tpos]) < 0x80) return static_cast<uint8_t>(tape[tpos++]);
    auto [v, next] = decode_varint(tape, tpos);
    tpos = next;
    return v;
  };
  std::vector<Open> stack;
  for (;;) {
    if (tpos >= tape.size()) throw IndexError("tape ended where a token was needed");
    const uint8_t tok = static_cast<uint8_t>(tape[tpos++]);
    if (!scalar(tok, tpos)) {
      if (stack.size() >= max_depth) throw json::DepthError("tape nested deeper than " + std::to_string(max_depth));
      const bool object = tok == T_OBJECT;
      stack.push_back({object, varint(), 0});
      put(object ? BytesView("{") : BytesView("["));
    }
    bool more = false;
    while (!stack.empty()) {
      Open& o = stack.back();
      if (o.done < o.count) {
        if (o.done) put(BytesView(","));
        if (o.object) {
          const uint64_t k = varint();
          if (k >= keys.size()) throw IndexError("key id out of range");
          put(keys[k]);
          put(BytesView(":"));
        }
        ++o.done;
        more = true;
        break;
      }
      put(o.object ? BytesView("}") : BytesView("]"));
      stack.pop_back();
    }
    if (!more) return tpos;
  }
}

// Splits at every LF, keeping empty pieces (an empty input is one piece).
inline std::vector<BytesView> split_all(BytesView s) {
  std::vector<BytesView> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('\n', start);
    if (p == BytesView::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Cuts the column blobs out of `values` by the lengths of `value_index`
// (varint count, then one varint length per column): blobs are separated by
// one byte that is never examined; a blob running past the end is cut short.
inline std::vector<BytesView> cut_columns(BytesView value_index, BytesView values) {
  Reader vr(value_index);
  const uint64_t n_cols = vr.varint();
  std::vector<uint64_t> lens;
  for (uint64_t c = 0; c < n_cols; ++c) lens.push_back(vr.varint());
  std::vector<BytesView> blobs;
  size_t offset = 0;
  for (size_t c = 0; c < lens.size(); ++c) {
    const size_t avail = values.size() - offset;
    const size_t take = lens[c] < avail ? static_cast<size_t>(lens[c]) : avail;
    blobs.push_back(values.substr(offset, take));
    offset += take;
    if (c + 1 < lens.size() && offset < values.size()) ++offset;
  }
  return blobs;
}

}  // namespace qz7::tape
