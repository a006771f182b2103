// Numeric column optimizer: compresses one column of 64-bit integers by
// trying every value transform with every offered back-end and keeping the
// smallest result (never larger than plain compression of the values), with
// an optional bounded mode that trades a guaranteed maximum absolute error
// for size. Its container (".qz7o") is documented in docs/qz7o-format.md.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/numeric/transforms.hpp"
#include "qz7/text.hpp"

namespace qz7::optimize {

// ---- Transforms (the difference transforms are in qz7/numeric/transforms.hpp)

// The transform table by id: "identity", "delta", "double_delta", "ar_lpc",
// "fft_sparse". KeyError naming the id for an unknown one.
const Transform& transform(int id);
// Order-p linear prediction with coefficients in units of 1/4096, fitted by
// minimum-norm least squares. Columns of at most p + 2 values give empty
// params and the values as residual. Params: byte p, then p varints.
Encoded arlpc_encode(ColumnView x, int order = 4);
Column arlpc_decode(BytesView params, Column r, uint64_t n);

// The k largest real-FFT bins, rounded to integers, as a prediction.
// Params: u32 bin count, u32 kept count m, then three varint runs of m
// values (indices ascending, real parts, imaginary parts).
// Decoding costs n times m, so a kept count above this is refused.
constexpr int kSpectralKeep = 12;
Encoded fft_encode(ColumnView x, int keep = kSpectralKeep);
Column fft_decode(BytesView params, Column r, uint64_t n);

// ---- Container and search -------------------------------------------------

constexpr char kMagic[] = "QZ7O";
constexpr uint8_t kVersion = 2;
// Largest decompressed residual stream a reader accepts (every value takes 1
// to 10 varint bytes, so a container may also never decode to more than 10
// bytes per stated value).
constexpr uint64_t kMaxResidualBytes = uint64_t{4} << 30;

// How a container's values restore: exactly, or within max_abs_error.
enum class Mode : uint8_t { Lossless, Bounded };
// "lossless" or "bounded", as the container's facts show it.
const char* mode_name(Mode mode);

struct Meta {
  Mode mode;
  std::string method;  // transform name
  std::string codec;   // back-end name
  int64_t max_abs_error = 0;
  // {'mode': ..., 'method': ..., 'codec': ..., 'max_abs_error': ...}
  Json to_json() const;
};

// Writes a container. Fails (ValueError) when params or payload reach 2^32
// bytes or a byte field exceeds 255.
Bytes pack(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n, int64_t step,
           ColumnView restored);

// Decodes and verifies a whole container. Errors: "not an QZ7O container"
// (RuntimeError), a truncated header or length field (ValueError), an
// unknown back-end or transform id (KeyError), the back-end library's error,
// the varint reader's IndexError / OverflowError, the transform's error, and
// "integrity check failed (QZ7O trailer mismatch)" (ValueError).
std::pair<Column, Meta> decompress_column(BytesView blob);

// {'mode', 'max_abs_error', 'container_sha256', 'certificate_sha256'};
// decodes and verifies blob first.
Json bound_certificate(BytesView blob);

struct Candidate {
  uint64_t total;  // params + payload bytes
  int method;
  int codec;
  Bytes params;
  Bytes payload;
};

// Every transform (in id order) with every offered back-end; the first of
// the smallest total wins. Nothing when every encoder failed.
std::optional<Candidate> try_all(ColumnView signal);

// Container bytes for the column. bound_frac > 0 selects bounded mode (0,
// negative or NaN: lossless). Bounded mode fails on an empty column, on an
// infinite step and on a step of 2^63 or more.
Bytes compress_column(ColumnView x, double bound_frac = 0.0);
// Library form for floating-point input: values are truncated toward zero;
// NaN, infinities and values outside the 64-bit range are refused.
Bytes compress_column(std::span<const double> x, double bound_frac = 0.0);

// Bounded mode's quantisation: the step for a fraction of the column's
// range, and the index of each value (exact integer rounding, ties to even).
int64_t bound_step(ColumnView x, double bound_frac);
int64_t quantise(int64_t v, int64_t step);

// ---- Input and command line -----------------------------------------------

// ".npy": the array flattened row-major; ".csv"/".txt": comma-separated
// integers read exactly; anything else: one value per byte. A number that is
// not an integer (or lies outside the 64-bit range) is refused (ValueError).
Column load_column(const std::string& path);
// One number of text, exactly: "12", "-9007199254740993", "1.0", "1e3".
// ValueError for text that is not a number or not an integer.
int64_t parse_integer_text(const std::string& field);

// The usage text (20 lines and an empty one).
const std::string& usage_text();

// Runs one subcommand (compress IN OUT [--bound F] | decompress IN OUT |
// verify IN) on the words after the subcommand name; writes its lines to
// out (the program's standard output) and flushes it; returns 0 or 1.
// Failures propagate to the caller as exceptions.
int optimize_main(const std::vector<std::string>& words, std::ostream& out);

}  // namespace qz7::optimize
