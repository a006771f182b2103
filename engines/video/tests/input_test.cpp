#include <gtest/gtest.h>

#include <tuple>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/video/input.hpp"
#include "test_util.hpp"

using namespace qz7;
using namespace qz7::video;
using video_test::run;
using video_test::ScratchDir;

namespace {
Bytes frame_bytes(size_t n, char first) {
  Bytes b;
  for (size_t k = 0; k < n; ++k) b.push_back(static_cast<char>(first + k));
  return b;
}

std::string samples_of(const FrameSequence& f) {
  std::string s;
  for (size_t i = 0; i < f.size(); ++i)
    for (size_t k = 0; k < f.frame_size(); ++k) s.push_back(static_cast<char>(f.value(i, k)));
  return s;
}
}  // namespace

TEST(Y4mReader, SmallExampleInAnyTokenOrder) {
  ScratchDir dir;
  for (const char* header : {"YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C420jpeg\n", "YUV4MPEG2 H2 C420 W4 XYSCSS=420\n"}) {
    Bytes file = header;
    file += "FRAME\n" + frame_bytes(8, 'a') + "wxyz";
    file += "FRAME Ixyz\n" + frame_bytes(8, 'A') + "WXYZ";
    write_file(dir / "a.y4m", file);
    FrameSequence f = read_y4m(dir / "a.y4m");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f.height(), 2u);
    EXPECT_EQ(f.width(), 4u);
    EXPECT_EQ(samples_of(f), "abcdefghABCDEFGH");
  }
}

TEST(Y4mReader, CutFilesKeepCompleteFrames) {
  ScratchDir dir;
  Bytes head = "YUV4MPEG2 W4 H2 C420\n";
  Bytes one = "FRAME\n" + frame_bytes(8, 'a') + "wxyz";
  struct Case {
    Bytes file;
    size_t frames;
  } cases[] = {
      {head, 0},
      {head + "FRAME\nabc", 0},
      {head + one + "FRAME\n" + frame_bytes(5, 'a'), 1},
      {head + one + "FRA", 1},
      {head + "FRAME\n" + frame_bytes(8, 'a') + "w", 1},  // chroma cut short: frame kept
      {"YUV4MPEG2 W100000 H100000\nFRAME\nabc", 0},         // plane larger than the file
      {"YUV4MPEG2 W4294967296 H4294967296\nFRAME\nabc", 0},
  };
  for (const auto& c : cases) {
    write_file(dir / "c.y4m", c.file);
    EXPECT_EQ(read_y4m(dir / "c.y4m").size(), c.frames);
  }
}

TEST(Y4mReader, BadHeadersAndMisalignedFramesAreRefused) {
  ScratchDir dir;
  const char* bad[] = {
      "",                                        // no header line
      "YUV4MPEG2 W4 H2",                         // header not ended
      "YUV4MPEG2 W4 C420\n",                     // no H
      "YUV4MPEG2 W H2\n",                        // bare W
      "YUV4MPEG2 W4x H2\n",                      // not a number
      "YUV4MPEG2 W0 H2\n",                       // not positive
      "YUV4MPEG2 W4 H2 C420xyz\n",               // unknown colour space
      "YUV4MPEG2 W4 H2 C420p7\n",
      "YUV4MPEG2 W4 H2 C444alphap10\n",
  };
  for (const char* h : bad) {
    write_file(dir / "b.y4m", Bytes(h) + "FRAME\n" + Bytes(64, 'x'));
    EXPECT_THROW(read_y4m(dir / "b.y4m"), ValueError) << h;
  }
  // Chroma planes larger than the header's tag says leave the next frame line
  // misaligned: refused instead of read as samples.
  write_file(dir / "m.y4m", "YUV4MPEG2 W4 H2 Cmono\nFRAME\n" + Bytes(12, 'x') + "FRAME\n" + Bytes(8, 'y'));
  EXPECT_THROW(read_y4m(dir / "m.y4m"), ValueError);
  EXPECT_THROW(read_y4m(dir / "missing.y4m"), FileNotFoundError);
}

TEST(Y4mReader, ChromaSizesFollowTheColourSpace) {
  struct Case {
    const char* tag;
    uint64_t w, h, extra, sample;
  } cases[] = {
      {"", 33, 17, 2 * 17 * 9, 1},       {"420jpeg", 4, 2, 4, 1},    {"420mpeg2", 5, 3, 2 * 3 * 2, 1},
      {"420paldv", 6, 4, 12, 1},         {"422", 33, 17, 2 * 17 * 17, 1}, {"444", 3, 2, 12, 1},
      {"444alpha", 3, 2, 18, 1},         {"411", 9, 2, 2 * 3 * 2, 1}, {"mono", 9, 9, 0, 1},
      {"mono16", 9, 9, 0, 2},            {"420p10", 3, 3, 2 * 4 * 2, 2}, {"444p16", 2, 2, 16, 2},
  };
  for (const auto& c : cases) {
    Y4mLayout l = y4m_layout(c.tag, c.w, c.h);
    EXPECT_EQ(l.extra_bytes, c.extra) << c.tag;
    EXPECT_EQ(l.sample_bytes, c.sample) << c.tag;
  }
}

TEST(Y4mReader, LumaEqualsFfmpegGrayForEveryColourSpace) {
  video_test::require_ffmpeg();
  ScratchDir dir;
  struct Case {
    const char* pix_fmt;  // clip format (tags C420jpeg, C422, C444, Cmono, C411, C444alpha, C420p10, Cmono16, C422p12)
    const char* gray;     // ffmpeg's luma-only format
  } cases[] = {
      {"yuv420p", "gray"},     {"yuvj420p", "gray"},       {"yuv422p", "gray"},      {"yuv444p", "gray"},
      {"gray", "gray"},        {"yuv411p", "gray"},        {"yuva444p", "gray"},     {"yuv420p10le", "gray10le"},
      {"gray16le", "gray16le"}, {"yuv422p12le", "gray12le"},
  };
  for (const char* size : {"48x32", "33x17"}) {
    for (const auto& c : cases) {
      // ffmpeg writes chroma rows of odd byte length for deep samples at odd
      // widths, which its own reader does not accept; those stay even.
      if (std::string(size) == "33x17" && std::string(c.gray) != "gray" && std::string(c.gray) != "gray16le") continue;
      std::string clip = dir / "clip.y4m", ref = dir / "ref.raw";
      std::string gen = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + size +
                        ":rate=10 -frames:v 4 -pix_fmt " + c.pix_fmt + " -strict -1 '" + clip + "'";
      ASSERT_EQ(run(gen), 0) << gen;
      // extractplanes keeps the stored luma as it is (no range conversion).
      std::string conv = "ffmpeg -v error -y -i '" + clip + "' -vf extractplanes=y -f rawvideo -pix_fmt " +
                         c.gray + " '" + ref + "'";
      ASSERT_EQ(run(conv), 0) << conv;
      FrameSequence f = read_y4m(clip);
      ASSERT_EQ(f.size(), 4u) << c.pix_fmt << " " << size;
      Bytes expect = read_file(ref);
      const auto& raw = f.raw();
      Bytes got(reinterpret_cast<const char*>(raw.data()), raw.size());
      if (std::string(c.gray) != "gray") {
        EXPECT_NE(f.sample_type(), SampleType::U8) << c.pix_fmt;
      }
      EXPECT_TRUE(got == expect) << c.pix_fmt << " " << size;
    }
  }
  // Plain `-pix_fmt gray` gives the same bytes where no range conversion applies.
  std::string clip = dir / "full.y4m", ref = dir / "full.raw";
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc=size=40x24:rate=5 -frames:v 3 -pix_fmt gray '" + clip + "'"), 0);
  ASSERT_EQ(run("ffmpeg -v error -y -i '" + clip + "' -f rawvideo -pix_fmt gray '" + ref + "'"), 0);
  FrameSequence full = read_y4m(clip);
  EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(full.raw().data()), full.raw().size()) == read_file(ref));
}

TEST(FrameLoader, ArrayFiles) {
  ScratchDir dir;
  auto npy = [&](const std::string& descr, std::vector<uint64_t> shape, const Bytes& data) {
    std::string p = dir / "a.npy";
    write_file(p, numeric::npy_header(descr, shape) + data);
    return p;
  };
  // 16-bit samples keep their full values.
  Bytes u16;
  for (int v : {0, 65535, 300, 7, 1, 2}) u16 += Bytes{char(v & 0xFF), char(v >> 8)};
  FrameSequence f = load(npy("<u2", {2, 1, 3}, u16));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.value(0, 1), 65535);
  EXPECT_EQ(f.sample_type(), SampleType::U16);
  // Negative samples stay; floats of whole numbers are those numbers, and a
  // fraction, which the frames could not keep, is refused.
  EXPECT_EQ(load(npy("|i1", {1, 1, 2}, Bytes("\xff\x05", 2))).value(0, 0), -1);
  double d[] = {2.0, -1.0};
  FrameSequence fl = load(npy("<f8", {1, 2, 1}, Bytes(reinterpret_cast<const char*>(d), 16)));
  EXPECT_EQ(fl.value(0, 0), 2);
  EXPECT_EQ(fl.value(0, 1), -1);
  for (double frac : {1.9, -0.5}) {
    double g[] = {1.0, frac};
    EXPECT_THROW(load(npy("<f8", {1, 2, 1}, Bytes(reinterpret_cast<const char*>(g), 16))), ValueError) << frac;
  }
  EXPECT_TRUE(load(npy("|u1", {0, 4, 4}, "")).empty());
  EXPECT_TRUE(load(npy("|u1", {0, 1u << 31, 1u << 31}, "")).empty());
  // Refused rather than changed or looped over: uint64 samples without a
  // signed form, and a frame count beyond the container's that empty frames
  // would let a tiny file claim.
  EXPECT_EQ(load(npy("<u8", {1, 1, 1}, Bytes("\xff\xff\xff\xff\xff\xff\xff\x7f", 8))).value(0, 0), INT64_MAX);
  for (auto [descr, shape, data] : {std::tuple<std::string, std::vector<uint64_t>, Bytes>{"<u8", {1, 1, 1}, Bytes(8, '\xff')},
                                    {">u8", {1, 1, 2}, Bytes(8, '\0') + "\x80" + Bytes(7, '\0')},
                                    {"|u1", {uint64_t(1) << 62, 0, 1}, ""},
                                    {"|u1", {uint64_t(1) << 32, 1, 0}, ""}})
    EXPECT_THROW(load(npy(descr, shape, data)), ValueError) << descr;
  for (std::vector<uint64_t> shape : {std::vector<uint64_t>{2, 2}, std::vector<uint64_t>{1, 2, 1, 2}}) {
    try {
      load(npy("|u1", shape, "abcd"));
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "expect .y4m or a 3-D .npy (frames x H x W)");
    }
  }
  // Only an exact ".y4m" suffix selects the YUV4MPEG2 reader.
  write_file(dir / "clip.Y4M", "YUV4MPEG2 W4 H2\nFRAME\n" + Bytes(12, 'x'));
  EXPECT_THROW(load(dir / "clip.Y4M"), ValueError);
}
