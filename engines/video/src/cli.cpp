/*
 * Maps the command words to one of three file operations built on encode_frames and decode_frames.
 * main picks the handler from the first word; the handlers fetch file names through operand, and
 * decompress and verify share decode_file. Compression decodes its own container before writing
 * it, and both writers commit their output after the last write, so an earlier exception skips the
 * commit. Results go to the given stream, while failures leave as exceptions.
 */
#include "qz7/video/cli.hpp"

#include <bit>
#include <cstdio>
#include <ostream>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/output_checks.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/text.hpp"
#include "qz7/video/coder.hpp"
#include "qz7/video/input.hpp"

namespace qz7::video {

const char* const USAGE =
    "qz7_video \xE2\x80\x94 lossless video / frame-sequence codec (intra + temporal motion comp).\n"
    "\n"
    "Each frame is coded by the cheapest of three methods:\n"
    "    raw           store the frame as it is (fallback, scene cut)\n"
    "    intra_grad    2-D gradient predictor, left + up - upper-left\n"
    "    inter_motion  16x16 block motion compensation from the previous, exact frame\n"
    "\n"
    "The residuals of all frames are entropy-coded once, and the whole container\n"
    "carries a SHA-256 integrity trailer. The coding is bit-exact lossless: meant\n"
    "for archival, scientific, medical and forensic master video, not for\n"
    "perceptual streaming.\n"
    "\n"
    "CLI:  qz7 video compress  in.y4m|in.npy  out.qz7v\n"
    "      qz7 video decompress in.qz7v       out.npy\n"
    "      qz7 video verify     in.qz7v\n"
    "\n"
    "A .y4m input must be monochrome (Cmono): colour planes are refused, not dropped.\n";

namespace {

// decompress copies the sample buffer unchanged under a dtype such as "<i2", which promises
// little-endian.
static_assert(std::endian::native == std::endian::little, "samples are written in native byte order");

// The message quotes words[0], so words must not be empty; main returns before calling a handler
// in that case. The returned reference is valid as long as words is.
const std::string& operand(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size())
    throw IndexError("'" + words[0] + "' needs " + (i == 1 ? "an input" : "an output") + " file name (see 'qz7 video')");
  return words[i];
}

std::string shape_text(const FrameSequence& f) {
  return "(" + std::to_string(f.height()) + ", " + std::to_string(f.width()) + ")";
}

// A container with zero frames can decode without error, so it is refused here for both decompress
// and verify.
FrameSequence decode_file(const std::string& in) {
  FrameSequence frames = decode_frames(read_file(in));
  if (frames.empty()) throw IndexError("container holds no frames");
  return frames;
}

int compress(const std::vector<std::string>& words, std::ostream& out) {
  check_not_same_file(operand(words, 1), operand(words, 2));
  check_output_path(operand(words, 2));
  FrameSequence frames = load(operand(words, 1));
  // The trailer covers just the low 32 bits of a value, so the comparison with the input is what
  // would catch a change in the upper bits.
  Bytes container = encode_frames(frames);
  // Nothing reaches OUT unless the container decodes back to the input.
  if (!decode_frames(container).same_values(frames))
    throw RuntimeError("the encoded container does not decode to the input frames");
  const std::string& target = operand(words, 2);
  AtomicOutput file(target);
  file.write(container);
  file.commit();

  uint64_t px = uint64_t(frames.size()) * frames.frame_size();
  uint64_t nmc = 0;
  // Method bytes start right after the fixed header, one per frame, so the count is read from the
  // container itself.
  for (size_t i = 0; i < frames.size(); ++i)
    if (static_cast<unsigned char>(container[HEADER_SIZE + i]) == M_INTER) ++nmc;
  char ratio[64];
  // Frames without samples give px = 0, and the fallback to 1 avoids dividing by zero. With 512
  // samples, a 256-byte container prints 0.500.
  std::snprintf(ratio, sizeof ratio, "%.3f", double(container.size()) / double(px > 1 ? px : 1));
  out << "wrote " << target << "  " << container.size() << " bytes  " << frames.size() << " frames (" << nmc
      << " motion-compensated)  " << ratio << " bytes/px" << std::endl;
  return 0;
}

int decompress(const std::vector<std::string>& words, std::ostream& out) {
  check_not_same_file(operand(words, 1), operand(words, 2));
  FrameSequence frames = decode_file(operand(words, 1));
  const std::string& target = operand(words, 2);
  // The frames come back as a .npy array under the name given; a name that
  // promises another format is refused rather than filled with .npy bytes.
  const std::string base = basename_of(target);
  // The text from the last dot must be exactly .npy: out.npy and out pass, out.y4m and out.NPY
  // fail. A name whose only dot comes first, such as .frames, counts as having no extension.
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0 && base.substr(dot) != ".npy")
    throw ValueError("cannot write '" + target + "': decompress writes a .npy array (frames x H x W); give a name "
                     "ending in .npy");
  // Samples keep the narrowest type that holds every value, so 16-bit and
  // negative frames come back whole.
  AtomicOutput file(target);
  file.write(numeric::npy_header(npy_descr(frames.sample_type()), {frames.size(), frames.height(), frames.width()}));
  const auto& raw = frames.raw();
  file.write(BytesView(reinterpret_cast<const char*>(raw.data()), raw.size()));
  file.commit();
  out << "wrote " << target << "  " << frames.size() << " frames " << shape_text(frames) << std::endl;
  return 0;
}

int verify(const std::vector<std::string>& words, std::ostream& out) {
  FrameSequence frames = decode_file(operand(words, 1));
  out << "OK  integrity verified  " << frames.size() << " frames " << shape_text(frames) << std::endl;
  return 0;
}

}  // namespace

int main(const std::vector<std::string>& words, std::ostream& out) {
  // An empty command line prints the usage text and succeeds, whereas an unknown word prints the
  // same text but returns 1.
  if (words.empty()) {
    out << USAGE << std::flush;
    return 0;
  }
  const std::string& cmd = words[0];
  if (cmd == "compress") return compress(words, out);
  if (cmd == "decompress") return decompress(words, out);
  if (cmd == "verify") return verify(words, out);
  out << USAGE << std::flush;
  return 1;
}

}  // namespace qz7::video
