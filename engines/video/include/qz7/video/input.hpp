// Frame input of the video codec: YUV4MPEG2 luma planes and 3-D .npy arrays.
#pragma once
#include <string>

#include "qz7/video/frames.hpp"

namespace qz7::video {

// Bytes per frame of the planes that follow the luma plane, and the bytes of
// one sample, for a YUV4MPEG2 colour-space tag (the text after "C"; empty
// for a header without one, which means 4:2:0). ValueError for a tag this
// reader does not know.
struct Y4mLayout {
  size_t sample_bytes = 1;   // 2 for depths above 8 bits (little-endian)
  uint64_t extra_bytes = 0;  // chroma (and alpha) planes of one frame
};
Y4mLayout y4m_layout(const std::string& colour_tag, uint64_t width, uint64_t height);

// Luma planes of a YUV4MPEG2 file, one frame each. Frames cut short inside
// their luma plane end the sequence; a frame line that does not begin with
// "FRAME" fails (the planes would be misaligned). ValueError for a header
// without positive W and H, or with an unknown colour space. With colour_ok
// false a file with chroma (or alpha) planes fails with ValueError instead of
// being read as its luma alone.
FrameSequence read_y4m(const std::string& path, bool colour_ok = true);

// A ".y4m" name (exact, case-sensitive) is read as YUV4MPEG2 (monochrome
// only: colour is refused rather than dropped), anything else
// as a .npy file holding one array of shape (frames, H, W); other shapes fail
// with ValueError "expect .y4m or a 3-D .npy (frames x H x W)". Values become
// 64-bit integers and are stored narrow; a float with a fraction, an
// unsigned value past the signed range or a count past 32 bits is refused
// (ValueError).
FrameSequence load(const std::string& path);

}  // namespace qz7::video
