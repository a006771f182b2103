// The raw fallback of the whole-file compress: which general-purpose
// back-ends may code the input whole, a cheap outlook on what each would
// reach, and the full-strength candidates themselves. Everything here is a
// function of the input's bytes, the caller's back-end and preset alone, so
// that a compress handed a bake-off's outlook writes the same container as
// one that measured for itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz7/container.hpp"

namespace qz7::raw {

// Inputs up to this size are measured whole: the candidates that are cheap
// at full strength are made outright. Larger ones are estimated on a sample.
inline constexpr uint64_t kWholeMax = uint64_t(1) << 20;
// bzip2 restores at about a quarter of xz's speed, and its strongest
// setting loses much of its edge in smaller blocks: offered only where a
// restore's time does not show.
inline constexpr uint64_t kBzip2Max = 1000000;
// brotli's strongest setting codes at about half the speed of xz -9e.
inline constexpr uint64_t kBrotliMax = 1000000;

// The input: a file read as needed, or bytes in memory.
struct Source {
  std::string path;  // empty: bytes
  BytesView bytes;
  uint64_t size = 0;
};

// The back-ends the raw container may take, strongest first: with xz at
// preset 9 (the default) xz -9e, bzip2 -9 and brotli 11 where the size
// allows; otherwise the caller's back-end at its preset alone.
std::vector<Backend> backends_for(Backend backend, int preset, uint64_t size);

// Memory the xz candidate's encoder may take for an input of size bytes
// (it runs once the structured encoder has given its memory back).
uint64_t xz_cap_for(uint64_t size);

struct Made {
  Backend backend;
  Bytes payload;
};

struct Outlook {
  // Full candidates already made while measuring a whole input.
  std::vector<Made> made;
  // For every other back-end: the smallest payload its full candidate is
  // expected to reach (the estimate less what a stronger setting or a
  // longer reach may still gain).
  std::vector<std::pair<Backend, uint64_t>> low;
  // The smallest payload expected over all the back-ends, as measured (for
  // weighing the raw form against other estimates).
  uint64_t expected = 0;
};

// Measures the back-ends on the input. abandoned stops a measure that is
// no longer wanted (it then fails).
Outlook measure(const Source& src, const std::vector<Backend>& backends, int preset,
                const std::atomic<bool>* abandoned = nullptr);

// A payload's size estimated from a sample of the input: the most likely
// one, and (low) what the full-strength setting is likely to reach.
struct Estimate {
  uint64_t expected = 0;
  uint64_t low = 0;
};
Estimate estimate(const Source& src, Backend backend, int preset, const std::atomic<bool>* abandoned = nullptr);

// The back-ends of outlook.low whose full candidate may come out smaller
// than a structured container of `structured` bytes and than every
// candidate already made (sizes as the containers count them, trailer
// left out).
std::vector<Backend> worth_making(const Outlook& outlook, uint64_t structured);

// A full-strength candidate's payload.
Bytes make(const Source& src, Backend backend, int preset, const std::atomic<bool>* abandoned = nullptr);

}  // namespace qz7::raw

namespace qz7 {

// A bake-off's outlook, handed to the compress of its choice: used there
// only when it measured the same input for the same back-ends and preset.
struct RawOutlookWork {
  uint64_t size = 0;
  std::vector<Backend> backends;
  int preset = 9;
  raw::Outlook outlook;
};

}  // namespace qz7
