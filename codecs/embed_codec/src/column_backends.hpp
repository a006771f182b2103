// The back-ends of the embed codec's columns: the best general-purpose
// coder for a column's bytes, byte planes apart or together, the trials
// that weigh forms before they are coded, and the header's primed stream.
// Private to the embed codec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qz7/codec_kit.hpp"
#include "qz7/varint.hpp"

namespace qz7::embed {

constexpr uint64_t kFullSearchBytes = 256 << 10;  // packed residuals searched with every back-end
constexpr size_t kTrialBytes = 1 << 20;

// Column forms.
// kColAcross: a column of another form holding the elements in another
// order (see encode_columns), only at a column's start.
// kColPlanes: the byte planes of kColBytes, each a stream of its own.
enum ColumnForm : uint8_t { kColBytes = 0, kColInts = 1, kColDecimal = 2, kColAcross = 3, kColPlanes = 4 };
// How a plane of kColPlanes is kept.
enum PlaneForm : uint8_t { kPlaneStored = 0, kPlaneCoded = 1 };

// What the columns of a file stand for: the share of the whole a head is
// (scale), and the most the xz encoder may hold for a file of that size.
// xz's dictionary fits the data (the next power of two) and its encoder
// holds some ten times that: on an array of several MiB it alone would take
// the compress past its memory goal, so it is cut to what the goal leaves
// the encoders (the decoder sizes its dictionary to the output).
struct Scope {
  double scale = 1.0;
  uint64_t xz_cap = UINT64_MAX;
};

// Planes whose whole stands for more than this are coded one by one, and
// those that are noise stored: the low bytes of measured floats, which xz searches as
// long as any other bytes and cannot shrink (on a 16 MiB random walk they
// were three quarters of its time, and the compress took 1.3x xz -9e on
// the file). Below, the planes stay one stream, as they always were.
constexpr double kPlaneSplitBytes = double(4 << 20);

// The xz back-end's stream of a column: preset 9 extreme, its dictionary
// fitted to the data (which its decoder reads) and held to the scope's cap.
Bytes xz_column(BytesView data, const Scope& scope);

// Back-end bytes: one id byte, a varint length, then that back-end's
// stream (see column_backends.cpp).
Bytes best_backend(BytesView data, Bytes known_zstd = Bytes(), const Scope& scope = Scope());

// A column of byte planes (xor_prev: of the words XORed with their
// predecessor), its form byte first. known_zstd: as best_backend's.
Bytes planes_column(BytesView planes, size_t size, int xor_prev, Bytes known_zstd, const Scope& scope);

// zstd 19, which sizes its tables to the input, on the first kTrialBytes:
// what a float column's planes are weighed by beside its decimals.
Bytes trial(BytesView data);
// The trial's stream when it is that of the whole data.
Bytes whole_trial(BytesView data, Bytes t);

// A column's candidates are ranked by a middle zstd level: on every
// sample array it ranked them as level 19 did, at a fraction of its time on
// long runs of one value (a CT volume's zero background cost seconds at 19).
constexpr int kRankLevel = 9;
// Two orders of the same words (turned or not, XORed with the one before
// or not) are told apart by a fast level: it chose as level 9 did on every
// array of both sample sets, at a fraction of its time, which on a 1 MB
// array lay on the compress's critical path.
constexpr int kOrderLevel = 3;
// The zstd size of the first kTrialBytes.
size_t rank_size(BytesView data, int level = kRankLevel);

// The back-end id of a rest stream coded as LZMA2 (preset 9 extreme) whose
// dictionary starts out holding kNpyPrime: a header then costs a few bytes
// for its type and shape rather than some eighty. Outside the numeric
// back-ends' ids.
constexpr uint8_t kRestPrimed = 128;
// NumPy headers as writers lay them out. Never to change: the decoder reads
// the rest stream with the very same text.
using std::string_view_literals::operator""sv;
inline constexpr std::string_view kNpyPrime =
    "\x93NUMPY\x01\x00v\x00{'descr': '<f8', 'fortran_order': False, 'shape': (1000, 1000), }"
    "                                                            \n"
    "\x93NUMPY\x01\x00v\x00{'descr': [('', '<i8')], 'fortran_order': True, 'shape': (10,), }"
    "                                                            \n"sv;

// The header and leftover bytes: the smallest blob, or the primed LZMA2.
Bytes pack_rest(BytesView rest);

// A back-end's bytes read back, at most limit of them. hint: the size the
// bytes are expected to have (0: unknown).
Bytes from_backend(Reader& r, uint64_t limit, uint64_t hint = 0);

}  // namespace qz7::embed
