/*
 * Wraps a codec's own encoding in a checked set of streams. The "meta" stream starts with the tag,
 * a mode byte and the size of the input; in mode 1 the codec's parameters follow, in mode 0 the
 * input lies unchanged in "raw". encode_bytes decodes its own result and falls back to mode 0 if
 * that fails or differs. decode, and decode_to when streamed decoding is on, go through
 * decode_into, which checks the header and size and either fills one buffer or feeds a sink.
 */
#include "qz7/codec_kit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <new>
#include <unordered_map>

#include "qz7/budget_pool.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::kit {

// The base of the structured codecs: encode, decode and streaming.

StructuredCodec::StructuredCodec(std::string tag, std::string name, bool streamable)
    : tag_(std::move(tag)), name_(std::move(name)), streamable_(streamable) {}

ChunkResult StructuredCodec::encode_bytes(BytesView data) {
  // Only a Failure leads to raw mode; any other exception leaves encode_bytes.
  try {
    MetaWriter params;
    StreamSet body;
    Stats st;
    encode_structured(data, params, body, st);
    ChunkResult res;
    Bytes meta = tag_;
    meta.push_back('\x01');
    encode_varint(data.size(), meta);
    meta += params.data();
    res.streams.set("meta", std::move(meta));
    for (auto& [name, bytes] : body.take_items()) res.streams.set(name, std::move(bytes));
    // A whole file's encode leaves its working memory (columns, their
    // trial blocks) free but kept by the heap, and the check's decode would
    // come on top of it.
    if (data.size() > kTrimAbove) release_free_memory();
    // Compared piece by piece: the check never holds a second whole copy.
    bool same = data.size() <= output_cap(res.streams);
    // decode_into refuses a size above output_cap, so input that shrank further than that goes to
    // raw mode without a trial decode.
    if (same) {
      uint64_t at = 0;
      decode_to(res.streams, [&](BytesView piece) {
        // The length is compared first, so at stays within data while same holds. After a mismatch
        // the remaining pieces only move at.
        same = same && piece.size() <= data.size() - at && data.substr(at, piece.size()) == piece;
        at += piece.size();
      });
      // Catches output that matches but stops early.
      same = same && at == data.size();
    }
    if (same) {
      res.stats["mode"] = "structured";
      res.stats["bytes"] = data.size();
      res.stats.merge(st);
      return res;
    }
  } catch (const Failure&) {
    // falls through to raw mode
  }
  ChunkResult res;
  Bytes meta = tag_;
  meta.push_back('\x00');
  encode_varint(data.size(), meta);
  res.streams.set("meta", std::move(meta));
  res.streams.set("raw", Bytes(data));
  res.stats["mode"] = "raw";
  res.stats["bytes"] = data.size();
  return res;
}

EncodeResult StructuredCodec::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes original = read_input_lines(path, max_lines);
  ChunkResult r = encode_bytes(original);
  return EncodeResult{std::move(r.streams), std::move(r.stats), std::move(original)};
}

ChunkResult StructuredCodec::encode_lines(const std::vector<std::string>& lines, bool trailing) {
  if (!streamable_) return Codec::encode_lines(lines, trailing);
  // One byte more than needed when there are lines: "a" and "b" with a trailing newline reserve 5
  // and write 4.
  size_t total = trailing ? 1 : 0;
  for (const auto& l : lines) total += l.size() + 1;
  Bytes data;
  data.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) data.push_back('\n');
    data += lines[i];
  }
  if (trailing) data.push_back('\n');
  return encode_bytes(data);
}

namespace {

// A failure of the caller's sink (a full disk) is the caller's, never a
// malformed stream set: carried past the failure mapping unchanged.
struct SinkFailed {};
}  // namespace

Bytes StructuredCodec::decode(const StreamSet& streams) {
  Bytes whole;
  decode_into(streams, nullptr, whole);
  return whole;
}

void StructuredCodec::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  if (!streamed_decode_) {
    Codec::decode_to(streams, sink);
    return;
  }
  std::exception_ptr sink_error;
  const std::function<void(BytesView)> guarded = [&](BytesView piece) {
    try {
      sink(piece);
    } catch (...) {
      sink_error = std::current_exception();
      // SinkFailed is no std::exception, so it passes the handlers in decode_into, and decode_to
      // can throw the sink's own error again.
      throw SinkFailed{};
    }
  };
  Bytes unused;
  try {
    decode_into(streams, &guarded, unused);
  } catch (const SinkFailed&) {
    std::rethrow_exception(sink_error);
  }
}

void StructuredCodec::decode_into(const StreamSet& streams, const std::function<void(BytesView)>* sink,
                                  Bytes& whole) {
  try {
    const Bytes& meta = streams.at("meta");
    Reader r(meta);
    // A meta shorter than the tag is compared as far as it goes, so it gets this message rather
    // than a read error.
    if (r.take(std::min<size_t>(tag_.size(), r.remaining())) != tag_)
      throw ValueError("not a " + name_ + " stream set");
    uint8_t mode = r.byte();
    uint64_t size = r.varint();
    // Has to come before Output is set up, since reserve_limit takes memory for the declared size.
    if (size > output_cap(streams)) throw ValueError("declared size exceeds what the streams can hold");
    if (mode == 0) {
      if (!r.done()) throw ValueError("trailing bytes in meta");
      const Bytes& raw = streams.at("raw");
      if (raw.size() != size) throw ValueError("raw stream size differs from the declared size");
      if (sink)
        (*sink)(raw);
      else
        whole = raw;
      return;
    }
    if (mode != 1) throw ValueError("unknown mode " + std::to_string(mode));
    Output out(size);
    if (sink)
      out.stream_to(sink, Output::kPiece);
    else
      out.reserve_limit();
    decode_structured(streams, r, out);
    // With a sink, pieces may be out before these checks run, so its receiver must drop them if
    // decoding throws.
    if (!r.done()) throw ValueError("trailing bytes in meta");
    if (out.size() != size) throw ValueError("decoded size differs from the declared size");
    if (sink)
      out.finish();
    else
      whole = out.take();
  } catch (const Failure&) {
    throw;
  } catch (const std::bad_alloc&) {
    // bad_alloc is a std::exception as well, so its handler has to stand before the general one to
    // give this message.
    throw ValueError("stream set too large to decode");
  } catch (const std::exception& e) {
    throw ValueError(std::string("malformed stream set: ") + e.what());
  }
}

}  // namespace qz7::kit
