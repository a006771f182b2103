// What the small structure codecs (ssh, log, columnar, vcf, osm, jsondoc,
// dicom, embed) have in common: a self-describing "meta" stream, a raw mode
// for inputs the structured path cannot take, value columns, and a template
// engine that turns lines into template ids plus per-key value columns.
//
// Every stream set written here starts with the stream "meta":
//   4-byte codec tag, mode byte (0 raw, 1 structured), varint original size,
//   then the codec's own parameters. Layouts: docs/codec_common_streams.md.
// Decoders treat every stream set as hostile: counts and lengths are bounded
// by the bytes present, the output never exceeds its declared size, and that
// size never exceeds output_cap(streams). Only qz7 failures leave decode.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/codec.hpp"
#include "qz7/varint.hpp"

namespace qz7::kit {

// Largest output a stream set may decode to: 1 MiB + 1024 x its total bytes,
// and never more than 16 GiB. The encoder falls back to raw mode when its
// structured form would exceed this, so honest stream sets always fit.
constexpr uint64_t kOutputAllowance = 1ull << 20;
constexpr uint64_t kOutputRatio = 1024;
constexpr uint64_t kOutputCeiling = 16ull << 30;
uint64_t output_cap(const StreamSet& streams);

// Inputs above this hand the heap's free memory back between encode steps;
// a stream's chunks (16 MiB at most) are not worth the trim.
constexpr uint64_t kTrimAbove = 16ull << 20;

// n bytes, sizeof(W) <= n <= 2 * sizeof(W), as two words that may overlap.
template <typename W>
inline void copy_both_ends(char* d, const char* s, size_t n) {
  W x, y;
  std::memcpy(&x, s, sizeof x);
  std::memcpy(&y, s + n - sizeof y, sizeof y);
  std::memcpy(d, &x, sizeof x);
  std::memcpy(d + n - sizeof y, &y, sizeof y);
}
// Fixed-size moves for short runs instead of a call to memcpy: decoders
// copy values of a few bytes each, once per value.
inline void copy_short(char* d, const char* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    copy_both_ends<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_both_ends<uint32_t>(d, s, n);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Growing output that refuses to pass its limit (ValueError). Given a sink,
// it hands its bytes over in pieces of about `piece` bytes instead of
// holding them all; the limit counts every byte put.
class Output {
 public:
  // Pieces a streamed decode hands over: small enough to be hashed and
  // written while still in cache.
  static constexpr size_t kPiece = size_t(1) << 18;
  explicit Output(uint64_t limit) : limit_(limit) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void stream_to(const std::function<void(BytesView)>* sink, size_t piece) {
    sink_ = sink;
    piece_ = piece;
    grow(std::min<uint64_t>(limit_, piece + piece / 4));
  }
  // Inline: decoders call these once per value, mostly with a few bytes.
  // The fast path writes into room already there; everything else (the
  // limit, a piece to hand over, growing) is put_slow's.
  void put(BytesView b) {
    if (!put_fast(cur_, end_, b)) put_slow(b);
  }
  void put(char c) {
    if (end_ - cur_ > 1) {
      *cur_++ = c;
      return;
    }
    put_slow(BytesView(&c, 1));
  }
  // Puts b, taking over its buffer where nothing is held yet and nothing is
  // handed over in pieces (a decoder that built the whole output): no copy.
  void adopt(Bytes&& b);
  // Bytes put so far, handed over or held.
  uint64_t size() const { return handed_ + held(); }
  uint64_t limit() const { return limit_; }
  // Room for the whole declared size at once (it is bounded by the streams).
  void reserve_limit();
  // What is still held goes to the sink.
  void finish() { hand_over(); }
  Bytes take();

  // The same puts with the write position held in the cursor, for a
  // decoder's inner loop: put() reloads it from the Output after every byte
  // stored, as a char store may change anything. Nothing else may use the
  // Output while a Cursor lives.
  class Cursor {
   public:
    explicit Cursor(Output& o) : o_(o), cur_(o.cur_), end_(o.end_) {}
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() {
      if (cur_) o_.cur_ = cur_;
    }
    void put(BytesView b) {
      if (put_fast(cur_, end_, b)) return;
      o_.cur_ = cur_;
      cur_ = nullptr;  // the Output's own again, also when put_slow fails
      o_.put_slow(b);
      cur_ = o_.cur_;
      end_ = o_.end_;
    }

   private:
    Output& o_;
    char* cur_;
    char* end_;
  };

 private:
  [[noreturn]] static void overflow();
  void put_slow(BytesView b);
  void hand_over();
  void pass_on(BytesView b);
  // data_'s size becomes at least `bytes` (held bytes kept).
  void grow(uint64_t bytes);
  // Where the fast path stops: the end of data_, the piece to hand over,
  // or the limit, whichever comes first.
  void set_end();
  size_t held() const { return size_t(cur_ - data_.data()); }
  // Copies b at cur when it fits before end (strictly, so a put never
  // reaches end itself); false leaves cur as it was.
  static bool put_fast(char*& cur, const char* end, BytesView b) {
    const size_t n = b.size();
    if (n >= size_t(end - cur)) return false;
    copy_short(cur, b.data(), n);
    cur += n;
    return true;
  }
  // data_ is written up to cur_; its size is the room allocated so far.
  Bytes data_;
  char* cur_ = data_.data();
  char* end_ = data_.data();
  uint64_t limit_;
  uint64_t handed_ = 0;
  const std::function<void(BytesView)>* sink_ = nullptr;
  size_t piece_ = SIZE_MAX;
};

// Builder of the "meta" stream's parameter part.
class MetaWriter {
 public:
  void varint(uint64_t v) { encode_varint(v, out_); }
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  // Length-prefixed bytes.
  void bytes(BytesView b);
  const Bytes& data() const { return out_; }

 private:
  Bytes out_;
};
// Reads what MetaWriter::bytes wrote.
BytesView read_bytes(Reader& r);

// Value columns: one stream holding a list of byte strings: a form byte,
// a varint count, then by form:
//   plain: the lengths as varints, then the bytes back to back;
//   dict: a vocabulary (encode_vocab), then one varint id per value;
//   int: canonical decimal integers as zigzag varint deltas;
//   mixed: per value, an even varint (zigzag delta << 1) for an integer or
//     an odd one (length << 1 | 1) followed by the text;
//   scaled: a varint scale k, then as mixed for decimals with exactly k
//     fraction digits (value times 10^k).
enum class ColumnForm : uint8_t { kPlain = 0, kDict = 1, kInt = 2, kMixed = 3, kScaled = 4 };
// Picks the form that compresses smallest on a leading sample.
Bytes encode_column(const std::vector<std::string_view>& values);
// One given form; ValueError when the values do not fit it.
Bytes encode_column_as(const std::vector<std::string_view>& values, ColumnForm form);

class Column {
 public:
  // Decodes a column stream; views point into buf or into the column itself,
  // so buf must outlive the column and the column must not be moved. The
  // whole stream is checked here; plain and dictionary values are then
  // read in place as next() asks for them, never listed.
  explicit Column(BytesView buf);
  // Values held back to back in arena, the i-th ending at ends[i].
  Column(std::string arena, const std::vector<uint64_t>& ends);
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  size_t size() const { return n_; }
  bool done() const { return next_ >= n_; }
  // Next value; IndexError when the column is used up.
  std::string_view next() {
    if (next_ >= n_) used_up();
    ++next_;
    switch (form_) {
      case Form::kPlain: {
        const uint64_t len = checked_varint();
        const char* v = bytes_;
        bytes_ += len;
        return {v, size_t(len)};
      }
      case Form::kDict:
        return vocab_[checked_varint()];
      case Form::kEnds: {
        const char* v = bytes_;
        bytes_ = arena_.data() + ends_[next_ - 1];
        return {v, size_t(bytes_ - v)};
      }
      default:
        return values_[next_ - 1];
    }
  }
  // Every value (listed on first use for the in-place forms).
  const std::vector<std::string_view>& values() const;

 private:
  enum class Form : uint8_t { kListed, kPlain, kDict, kEnds };
  [[noreturn]] static void used_up();
  // A varint the constructor checked already: read without bounds checks,
  // inline for the common one-byte case (a call per value costs more than
  // the rest of next()).
  uint64_t checked_varint() {
    const uint8_t b = static_cast<uint8_t>(*cursor_);
    if (b < 0x80) {
      ++cursor_;
      return b;
    }
    return long_varint(cursor_);
  }
  static uint64_t long_varint(const char*& p);
  Form form_ = Form::kListed;
  size_t n_ = 0;
  // Lengths (plain) or ids (dict) not yet read, and where they started;
  // plain: the next value's bytes, and where they started.
  const char* cursor_ = nullptr;
  const char* first_ = nullptr;
  const char* bytes_ = nullptr;
  const char* first_bytes_ = nullptr;
  mutable std::vector<std::string_view> values_;
  mutable bool listed_ = false;
  std::vector<std::string_view> vocab_;
  std::string arena_;
  // kEnds: where each value ends in arena_ (4 bytes a value where 16
  // would list it: a table's decoded columns are alive all at once).
  std::vector<uint32_t> ends_;
  size_t next_ = 0;
};

// Another encoding of the value columns, chosen by the codec (its stream set
// says which). One instance serves one encode or one decode: columns go
// through it in order, so a column may refer to earlier ones. An encode may
// hold on to the columns it was given, which outlive the instance.
class ValueColumnCodec {
 public:
  virtual ~ValueColumnCodec() = default;
  virtual Bytes encode(const std::vector<std::string_view>& values) = 0;
  // How many of the latest columns given to encode it still holds on to:
  // older ones may be let go.
  virtual size_t columns_held() const { return SIZE_MAX; }
  // The column encode wrote at the same position; QZ7Error or ValueError
  // when malformed or holding more than max_values values.
  virtual std::unique_ptr<Column> decode(BytesView b, uint64_t max_values) = 0;
};

// Splits at "\n" into views; the empty line after a final "\n" is dropped
// and reported through trailing.
std::vector<std::string_view> split_views(BytesView data, bool* trailing);

// Line models: how one line becomes a template plus values, and how a
// template splits back into literal segments and the keys of its values.
// parse(t) must give exactly the values' count and order that split gave.
class LineModel {
 public:
  virtual ~LineModel() = default;
  // False keeps the line verbatim. The line holds no 0x00 byte.
  virtual bool split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const = 0;
  // literals.size() == keys.size() + 1; output is L0 V1 L1 ... Vn Ln.
  virtual void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
                     std::vector<std::string>& keys) const = 0;
  // The same split with the keys as views, for decoders: a template may hold
  // tens of thousands of slots, and a string per slot costs more than the
  // rest of the decode. Keys point into storage (cleared first), into the
  // model or into static text. The base class goes through parse.
  virtual void parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                           std::vector<std::string_view>& keys, std::vector<std::string>& storage) const;

  // One value's place in a template: the literal before it and its key.
  struct Slot {
    std::string_view literal, key;
  };
  // Receives a template's slots in order, in batches (a call per slot
  // would cost more than copying its bytes); valid during the call only.
  class SlotVisitor {
   public:
    virtual void slots(const Slot* batch, size_t n) = 0;

   protected:
    ~SlotVisitor() = default;
  };
  // What the base class's walk_slots parses into.
  struct Scratch {
    std::vector<std::string_view> literals, keys;
    std::vector<std::string> storage;
  };
  // The same split handed to visit slot by slot, keeping nothing per slot
  // where the model can; returns the literal after the last value. A
  // template used once (a whole document) is walked, never stored.
  virtual std::string_view walk_slots(std::string_view tmpl, SlotVisitor& visit, Scratch& scratch) const;
};

// At most this many distinct keys get a column of their own; later keys
// share one overflow column.
constexpr size_t kMaxKeyColumns = 64;

// Encodes lines through a model into the streams "<p>tids", "<p>tmpl",
// "<p>verb" and "<p>vals" (p = prefix; "vals" holds the key vocabulary and
// the value columns back to back); the line count goes to meta. Lines with
// 0x00, or that the model refuses, stay verbatim. seeds: lines whose
// templates are numbered first when they occur.
void encode_template_lines(const std::vector<std::string_view>& lines, const LineModel& model,
                           MetaWriter& meta, StreamSet& out, Stats& stats, const std::string& prefix = "",
                           const std::vector<std::string>& seeds = {}, ValueColumnCodec* columns = nullptr);
// The same, letting go of the list of lines (not their text) once split.
void encode_template_lines(std::vector<std::string_view>&& lines, const LineModel& model, MetaWriter& meta,
                           StreamSet& out, Stats& stats, const std::string& prefix = "",
                           const std::vector<std::string>& seeds = {}, ValueColumnCodec* columns = nullptr);
// Writes the lines back, "\n" between them (and before the first when
// sep_first).
// columns: the value column encoding encode_template_lines was given.
void decode_template_lines(const StreamSet& in, Reader& meta, const LineModel& model, Output& out,
                           bool sep_first, const std::string& prefix = "", ValueColumnCodec* columns = nullptr);

// Log lines: every digit run of 1 to 18 digits is a value (marker 0x01,
// keyed by its position in the line, the 16th and later sharing one key);
// a blank-free token of 20 or more bytes mixing letters and digits, and
// optionally the word after each of word_prefixes (at the line start or after
// a blank), are values too (marker 0x02). Lines holding a marker byte stay
// verbatim.
class DigitModel : public LineModel {
 public:
  explicit DigitModel(std::vector<std::string> word_prefixes = {}) : prefixes_(std::move(word_prefixes)) {}
  bool split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const override;
  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override;
  void parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                   std::vector<std::string_view>& keys, std::vector<std::string>& storage) const override;

 private:
  std::vector<std::string> prefixes_;
};

// Delimited lines: the fields between delimiters (outside double quotes when
// quote_aware) are the values, keyed by field number (the 64th and later
// share one key); the template is the field count in decimal, followed by
// "r" when the line ends with a CR that is kept out of the last field.
class DelimModel : public LineModel {
 public:
  DelimModel(std::string delimiter, bool quote_aware) : delim_(std::move(delimiter)), quote_aware_(quote_aware) {}
  bool split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const override;
  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override;
  void parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                   std::vector<std::string_view>& keys, std::vector<std::string>& storage) const override;

 private:
  std::string delim_;
  bool quote_aware_;
};

// Binary helpers of the array-like codecs (dicom, embed).
// Byte planes: for records of width bytes, all first bytes, then all second
// bytes, ...; data.size() must be a multiple of width.
Bytes shuffle_planes(BytesView data, size_t width);
Bytes unshuffle_planes(BytesView data, size_t width);
// Wrap-around differences of unsigned width-byte words (width 2, 4 or 8) in
// place; data.size() must be a multiple of width.
void delta_encode(Bytes& data, size_t width, bool big_endian);
void delta_decode(Bytes& data, size_t width, bool big_endian);
// A table of distinct values, ascending: a varint count, the first value
// as a zigzag varint, then each value's step from the one before less one.
void put_value_table(const std::vector<int64_t>& table, Bytes& out);
// Reads a table of 2 to max_size values, all within lo to hi (ValueError
// otherwise).
std::vector<int64_t> read_value_table(Reader& r, uint64_t max_size, int64_t lo, int64_t hi);

// Base of the codecs: encode reads the input, the subclass builds the
// structured streams, the result is decoded again at once and raw mode is
// used instead whenever that round trip fails or the output cap would not
// hold. decode dispatches on the mode.
class StructuredCodec : public Codec {
 public:
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamSet& streams) override;
  // With streamed_decode, structured stream sets reach the sink in pieces
  // as they are decoded; otherwise decode's whole output does.
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;
  bool offers_encode_lines() const override { return streamable_; }
  ChunkResult encode_lines(const std::vector<std::string>& lines, bool trailing) override;

  // Encodes bytes as they are (what encode and encode_lines share).
  ChunkResult encode_bytes(BytesView data);

 protected:
  StructuredCodec(std::string tag, std::string name, bool streamable);
  // Adds the codec's streams (not "meta") and parameters; may throw a
  // Failure to ask for raw mode.
  virtual void encode_structured(BytesView data, MetaWriter& meta, StreamSet& out, Stats& stats) = 0;
  virtual void decode_structured(const StreamSet& in, Reader& meta, Output& out) = 0;
  // For codecs whose decode is this class's own (not overridden): their
  // decode_to streams.
  void streamed_decode() { streamed_decode_ = true; }

 private:
  // decode and decode_to: the whole output into whole, or to *sink.
  void decode_into(const StreamSet& streams, const std::function<void(BytesView)>* sink, Bytes& whole);

  std::string tag_;
  std::string name_;
  bool streamable_;
  bool streamed_decode_ = false;
};

}  // namespace qz7::kit
