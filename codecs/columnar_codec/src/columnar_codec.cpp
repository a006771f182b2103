#include "qz7/columnar_codec.hpp"

#include <utility>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/typed_columns.hpp"

namespace qz7 {

namespace {

// Flags byte of the parameters.
constexpr uint8_t kQuoteAware = 1;
constexpr uint8_t kTypedColumns = 2;  // value columns in the typed encodings

// Value columns as a form byte: 0 the kit's own column, 1 a typed column;
// each column takes the form that compresses smaller.
class TypedValueColumns : public kit::ValueColumnCodec {
 public:
  explicit TypedValueColumns(TypedTextColumns::Role role) : typed_(role) {}
  size_t typed_count = 0;  // columns written in a typed encoding
  Bytes encode(const std::vector<std::string_view>& values) override {
    uint64_t total = 0;
    for (auto v : values) total += v.size();
    // A typed text block holds at most 4 GiB of cell bytes.
    if (total >= (uint64_t(1) << 31)) {
      typed_.remember(values);
      return Bytes(1, '\0') + kit::encode_column(values);
    }
    // The typed block first: its trials would otherwise run beside the
    // kit's whole block.
    Bytes typed = typed_.encode(values);
    const size_t typed_size = size_of(typed);
    Bytes kit = kit::encode_column(values);
    if (typed_size < size_of(kit)) {
      ++typed_count;
      return Bytes(1, '\1') + typed;
    }
    return Bytes(1, '\0') + kit;
  }
  size_t columns_held() const override { return TypedTextColumns::kNearest; }
  std::unique_ptr<kit::Column> decode(BytesView b, uint64_t max_values) override {
    if (b.empty()) throw ValueError("empty value column");
    const BytesView body = b.substr(1);
    if (b[0] == '\0') {
      auto col = std::make_unique<kit::Column>(body);
      typed_.remember(col->values());
      return col;
    }
    if (b[0] != '\1') throw ValueError("unknown value column form");
    std::string arena;
    std::vector<uint64_t> ends;
    try {
      typed_.decode(body, max_values, arena, ends);
    } catch (const QZ7Error& e) {
      throw ValueError(std::string("bad typed value column (") + e.what() + ")");
    }
    return std::make_unique<kit::Column>(std::move(arena), ends);
  }

 private:
  static size_t size_of(const Bytes& b) { return b.size() < 64 ? b.size() : zstd_compress(b, 1).size(); }
  TypedTextColumns typed_;
};

}  // namespace

ColumnarDelimited::ColumnarDelimited(std::string delimiter, bool quote_aware)
    : StructuredCodec("COL1", "columnar", true), delimiter_(std::move(delimiter)), quote_aware_(quote_aware) {
  // The check after encoding and the gate compare the decoded table piece
  // by piece, never as a whole copy beside the input.
  streamed_decode();
}

void ColumnarDelimited::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  meta.bytes(delimiter_);
  meta.byte((quote_aware_ ? kQuoteAware : 0) | kTypedColumns);
  meta.byte(trailing);
  TypedValueColumns columns(TypedTextColumns::Role::Encode);
  kit::encode_template_lines(std::move(lines), kit::DelimModel(delimiter_, quote_aware_), meta, out, stats, "", {},
                             &columns);
  stats["typed_columns"] = columns.typed_count;
}

// The decoder's own settings play no part: the stream set names them.
void ColumnarDelimited::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  std::string delimiter(kit::read_bytes(meta));
  const uint8_t flags = meta.byte();
  const uint8_t trailing = meta.byte();
  if ((flags & ~(kQuoteAware | kTypedColumns)) || trailing > 1) throw ValueError("bad flag");
  const kit::DelimModel model(delimiter, flags & kQuoteAware);
  if (flags & kTypedColumns) {
    TypedValueColumns columns(TypedTextColumns::Role::Decode);
    kit::decode_template_lines(in, meta, model, out, false, "", &columns);
  } else {
    kit::decode_template_lines(in, meta, model, out, false);
  }
  if (trailing) out.put('\n');
}

}  // namespace qz7
