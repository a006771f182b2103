// The report lines of the pipelines, as the command line prints them.
#include "report.hpp"

#include "qz7/core.hpp"

namespace qz7 {

// Each route builds its own block of lines; the elapsed time is formatted once up front because
// all three blocks end with it.
std::string CompressReport::text() const {
  std::string s;
  const std::string took = fixed(seconds, 1);
  switch (route) {
    case Route::whole_file:
      // Goes above the heading, so the warning is the first thing printed.
      if (raw_not_queryable)
        s += "  note: RAW fallback won on size -- this file will NOT be queryable in place (use "
             "keep_queryable/--keep-queryable to keep the queryable encoding)\n";
      s += "[" + domain + "] " + name + "\n";
      s += "  original : " + size14(original_size) + " bytes\n";
      s += "  QZ-7     : " + size14(container_size) + " bytes  (" + percent_of(container_size, original_size) +
           ")  [" + method + "]\n";
      // Tests whether the optional holds a value, not whether the size is nonzero: a size of 0 is
      // still printed as a number.
      s += "  vs structured " + (structured_size ? with_commas(*structured_size) : std::string("not made")) +
           " / raw-lzma " + (raw_size ? with_commas(*raw_size) : std::string("not made")) + "\n";
      s += "  stats    : " + stats + "\n";
      s += "  LOSSLESS (byte-for-byte): True   (" + took + "s)\n";
      break;
    case Route::queryable_stream:
      s += "[" + domain + " stream] " + name + "\n";
      s += "  original : " + size14(original_size) + " bytes\n";
      s += "  QZ-7     : " + size14(container_size) + " bytes  (" + percent_of(container_size, original_size) +
           ")  [bounded-memory]\n";
      s += "  stats    : " + stats + "\n";
      s += "  LOSSLESS (byte-for-byte): True   (" + took + "s)\n";
      break;
    case Route::line_stream:
      s += "[" + domain + "/stream] " + name + "\n";
      // chunk_lines is the limit per frame, not a count: 2,500 lines cut at 1,000 report as 3
      // frames x 1,000 lines. raw_frames counts the frames where the plain backend-compressed
      // chunk came out smaller than the codec's body.
      s += "  original : " + size14(original_size) + " bytes   (" + std::to_string(frames) + " frames x " +
           with_commas(chunk_lines) + " lines, " + std::to_string(raw_frames) + " raw-fallback)\n";
      s += "  QZ-7     : " + size14(container_size) + " bytes  (" + percent_of(container_size, original_size) + ")\n";
      // The verdict is read from verified here, because compress_stream_impl also builds this text
      // after a failed round trip and puts it in the ReportedRefusal it throws.
      s += std::string("  LOSSLESS (byte-for-byte): ") + (verified ? "True" : "False") + "   (" + took +
           "s, peak memory ~ " + std::to_string(peak_chunks) + " chunks)\n";
      break;
  }
  return s;
}

std::string DecompressReport::text() const {
  std::string s;
  switch (form) {
    case Form::bundle:
      // Returns at once, so a bundle gets no integrity line; the other forms break out to the
      // shared one below.
      return "[bundle] extracted " + std::to_string(entries) + " entries -> " + output_path + "\n";
    case Form::line_stream:
      s = "[" + domain + "/stream] decompressed -> " + output_path + "\n";
      break;
    case Form::raw:
      s = "[raw] decompressed -> " + output_path + " (" + with_commas(bytes) + " bytes)\n";
      break;
    case Form::whole_file:
      s = "[" + domain + "] decompressed -> " + output_path + " (" + with_commas(bytes) + " bytes)\n";
      break;
  }
  s += integrity_checked ? "  integrity: SHA-256 verified (decode == original)\n" : "  (no integrity hash in file)\n";
  return s;
}

std::string VerifyReport::text() const {
  std::string s = "[" + domain + "] " + name + ": original=" + with_commas(original_size) +
                  "  qz7=" + with_commas(container_size) + "  LOSSLESS=" + (lossless ? "True" : "False") + "\n";
  // With no difference recorded the report stays a single line.
  if (!first_difference.empty()) s += first_difference + "\n";
  return s;
}

}  // namespace qz7
