// The columns layouts of the log codec: lines as templates, template ids and
// one column per variable slot, packed as sub-streams. Internal to the codec;
// formats: docs/log_codec_streams.md.
#pragma once
#include <cstdint>

#include "qz7/codec_kit.hpp"
#include "qz7/stream_pack.hpp"

namespace qz7::logcols {

// Layouts of the pack: the columns, or the whole input as one entry when
// that is smaller (short inputs), or that entry with its times of day and
// addresses lifted out, or the columns with ranked text columns.
enum Layout : uint8_t { kColumns = 0, kWhole = 1, kWholeLifted = 2, kRanked = 3 };

struct ColumnOptions {
  bool group_quotes = false;  // see logtext::split_line
  bool ranked = false;        // layout kRanked rather than kColumns
  bool word_vars = false;     // see logtext::WordVars
  bool shared = false;        // slots of many templates as shared columns (kRanked only)
  bool split_decimals = false;  // see logtext::split_line
};

// The sub-streams of a columns layout, in pack order, and what the stats
// report of them.
struct Columns {
  spack::Packer packer;
  bool trailing = false;
  uint64_t lines = 0;
  size_t templates = 0, verbatim = 0;
  uint8_t layout = kColumns;
};

Columns make_columns(BytesView data, ColumnOptions opt = {});
// What the encoder writes today for data: ranked columns, each of the other
// options taken where a quick trial on the leading lines finds it smaller.
ColumnOptions choose_options(BytesView data);

// Decodes a pack of layout kColumns or kRanked holding n lines into out (trailing: the input ended with
// LF). render_ahead: outputs up to this size have their numbers and times
// rendered before their lines are built.
void decode_columns(BytesView pack, uint8_t layout, uint64_t n, bool trailing, uint64_t render_ahead,
                    kit::Output& out);

}  // namespace qz7::logcols
