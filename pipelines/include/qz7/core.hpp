// The core of the qz7 deliverable: codec registry, structure detection and
// auto-selection, and the compression pipelines behind the verification
// gate. Nothing is printed: the pipelines return reports (text() gives the
// lines the command line shows) and failures are raised (QZ7Error for bad
// containers, GateRefusal, carrying its report, when a decode differs).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qz7/codec.hpp"
#include "qz7/container.hpp"

namespace qz7 {

// ---- registry -------------------------------------------------------------

// A new codec object for a domain ("unknown domain: <d>" ValueError
// otherwise). qjson2, dicom and embed are loaded on first use; their absence
// fails with BindingError.
CodecPtr make_codec(const std::string& domain, const CodecOptions& options = {});

// ---- detection and auto-selection -----------------------------------------

struct Family {
  std::string family;                    // dicom embed vcf ndjson jsondoc table log
  std::optional<std::string> delimiter;  // for "table" only
};
Family detect_family(const std::string& path);

struct Choice {
  std::string domain;
  std::optional<std::string> delimiter;
  bool operator==(const Choice&) const = default;
};
// optimize: "size" (default) or "query"; prints nothing, leaves no file.
Choice auto_select(const std::string& path, const std::string& optimize = "size");

// What a bake-off on a whole file (one no longer than the trial slice)
// already made, for the compress of its choice to take over instead of
// making it again: the chosen codec's encode with the options it ran under
// and its body packed at body_preset with xz; and, for a file of any size,
// the raw fallback's outlook measured for back-end xz at preset 9.
struct RawOutlookWork;
struct SelectionWork {
  std::string domain;
  CodecOptions options;
  std::optional<EncodeResult> encoded;  // original left empty
  Bytes body;
  int body_preset = 6;
  std::shared_ptr<RawOutlookWork> raw;  // null when none was measured
};
struct Selection {
  Choice choice;
  std::shared_ptr<SelectionWork> work;  // null when there is nothing to take over
};
// auto_select, keeping the work described above.
Selection auto_select_work(const std::string& path, const std::string& optimize = "size");

// ---- reports ------------------------------------------------------------------

// What a compress made. Which fields are set depends on the route.
struct CompressReport {
  enum class Route { whole_file, queryable_stream, line_stream };
  Route route = Route::whole_file;
  std::string domain;
  std::string name;  // the label or the input's file name
  uint64_t original_size = 0;
  uint64_t container_size = 0;  // bytes written
  double seconds = 0;
  // Whole file: how it was stored, the structured candidate's size and the
  // smallest raw candidate's (each none when not made), and whether a
  // queryable domain lost its queryable form to the raw one.
  std::string method;
  std::optional<uint64_t> structured_size;
  std::optional<uint64_t> raw_size;
  bool raw_not_queryable = false;
  // Whole file and queryable stream: the codec's figures, rendered.
  std::string stats;
  // Line stream: frames written, lines per frame, frames kept raw, whether
  // every frame decoded to its chunk, chunks held at most.
  uint64_t frames = 0;
  int64_t chunk_lines = 0;
  uint64_t raw_frames = 0;
  bool verified = true;
  uint64_t peak_chunks = 0;
  // The report lines, each ending in a line feed.
  std::string text() const;
};

// What a restore wrote.
struct DecompressReport {
  enum class Form { whole_file, line_stream, raw, bundle };
  Form form = Form::whole_file;
  std::string domain;  // whole file and line stream
  std::string output_path;
  uint64_t bytes = 0;    // not counted for a line stream or a bundle
  uint64_t entries = 0;  // bundle
  bool integrity_checked = false;  // false when the file has no trailer
  std::string text() const;
};

// What a verify round trip measured (a mismatch is raised, not returned).
struct VerifyReport {
  std::string domain;
  std::string name;
  uint64_t original_size = 0;
  uint64_t container_size = 0;
  bool lossless = true;
  std::string first_difference;  // empty, or where the copies part
  std::string text() const;
};

// ---- pipelines ----------------------------------------------------------------

struct CompressOptions {
  int preset = 9;
  std::optional<std::string> template_csv;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  bool quote_aware = false;
  Backend backend = B_XZ;
  std::optional<int64_t> row_group;
  bool bloom = false;
  bool keep_queryable = false;
  BlockBackend block_backend = BlockBackend::Auto;
  // qcolumnar: the first record names the columns (no guess).
  bool header_row = false;
  // Name shown in the report (default: the input's file name).
  std::optional<std::string> label;
  // An auto-selection's work on this same file (auto_select_work): the
  // parts that match what this compress would make are moved out and used.
  std::shared_ptr<SelectionWork> prior;
  // Called once the container is complete, just before it takes the output's
  // name; what it throws abandons the container (nothing is published).
  std::function<void()> before_publish;
};
// Whole-file compress. An input that cannot be read twice (pipe, FIFO,
// device) is read once into a private temporary file first.
CompressReport compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options = {});

// The smallest raw container (trailer left out) that compress would weigh
// for these bytes against a structured container of structured_len bytes
// (same back-end and preset), or nothing when it would make none.
std::optional<uint64_t> raw_container_size(BytesView original, Backend backend, int preset, uint64_t structured_len);

// Bounded-memory encode of a queryable codec (qcolumnar, qjson) with the
// codec settings of the whole-file route: delimiter, quote_aware, row_group,
// bloom and block_backend reach the codec; preset and backend pack the
// streams; label names the input in the report.
CompressReport compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, const CompressOptions& options = {});

// Pull source of bytes for the streaming compress (a file, or a download).
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Up to n bytes into buf; 0 at the end. Failures are raised.
  virtual size_t read(char* buf, size_t n) = 0;
};

struct StreamOptions {
  int preset = 9;
  int64_t chunk_lines = 500000;
  std::string delimiter = ",";
  bool quote_aware = false;
  Backend backend = B_XZ;
  std::optional<std::string> label;
};
// Line-chunk streaming compress from a path or an open source (left open).
// A chunk also ends after kMaxChunkBytes, inside a line if need be (frames
// are concatenated on restore), so one endless line never has to be held.
// A chunk takes several times its size while it is encoded (lines, streams,
// the verify decode, the raw candidate): the byte limit keeps memory flat
// whatever the line count.
constexpr size_t kMaxChunkBytes = size_t(16) << 20;
CompressReport compress_stream(const std::string& domain, const std::string& input_path,
                               const std::string& output_path, const StreamOptions& options = {});
CompressReport compress_stream(const std::string& domain, StreamSource& source, const std::string& output_path,
                               const StreamOptions& options = {});

// Restores any container (whole-file, raw, streaming, bundle).
DecompressReport decompress(const std::string& input_path, const std::string& output_path);
// Streaming container body (trailer already split off).
DecompressReport decompress_stream(BytesView blob, const std::string& output_path,
                                   const std::optional<Bytes>& expected = std::nullopt);

struct VerifyOptions {
  std::optional<std::string> template_csv;
  int preset = 9;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  bool quote_aware = false;
};
// Round trip without writing; GateRefusal on a mismatch.
VerifyReport verify(const std::string& domain, const std::string& input_path, const VerifyOptions& options = {});

// ---- components loaded on demand ---------------------------------------

// The bundle component (lib qz7_bundle): extract returns the number of
// entries written under output_path. Exported with C++ linkage as
//   extern "C" size_t qz7_bundle_extract(const std::string& in, const std::string& out);
size_t bundle_extract(const std::string& input_path, const std::string& output_path);

}  // namespace qz7
