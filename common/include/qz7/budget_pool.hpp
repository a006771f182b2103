// Jobs run side by side on up to four threads of the shared executor, largest first,
// while the memory their encoders hold together stays within a budget (one
// runs whatever it needs when nothing else does). The first failure stops
// jobs not yet started and is rethrown once all have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qz7 {

// What a whole-file compress may hold: 3x the input plus 64 MiB.
inline uint64_t memory_goal(uint64_t input_size) { return 3 * input_size + (uint64_t(64) << 20); }

// Threads an encode may run side by side: the machine's cores, no more than
// QZ7_ENCODE_WORKERS says where it is set to a positive number (a tool that
// compresses many files at once sets it to 1).
size_t encode_workers();

// What a worker of a compress holds beside its streams: text or image
// models (the heaviest), column blocks only (lean), coders sized to the
// frames they code (frames), or general-purpose encoders sized to the
// array's streams they code (arrays).
enum class LaneWork { frames, lean, arrays, modelled };

// Threads a compress of input bytes may keep busy within memory bytes: what
// the input and its streams (about twice the input) leave, at 48 MB for a
// worker's encoders and buffers. For inputs up to 4 MiB: below 1 MB, 8 MB
// and 128 times the input (at most 48 MB), from 1 MB 32 MB; 2 MB and four
// times the input for lean work; 4 MB and 32 times the input for arrays (at
// most as much as other work); 12 MB for frames. Lean work past 4 MiB: 56 MB
// for the first worker, 8 MB for each other.
size_t lanes_within(uint64_t memory, uint64_t input, LaneWork work = LaneWork::modelled);
// What the encoders of such a piece of work may hold at once (see
// Executor::Hold): the memory less the input's copies and a fixed slack.
uint64_t encoders_memory(uint64_t memory, uint64_t input);

struct BudgetJob {
  size_t index;   // passed to the job function
  uint64_t need;  // memory held while it runs
};

// Runs run(job.index) for every job, in the given order (callers sort by
// size, largest first).
void run_within_budget(const std::vector<BudgetJob>& jobs, uint64_t budget, const std::function<void(size_t)>& run);

// Gives the heap's free pages back to the system. Work spread over the
// pool's threads frees its large buffers into a heap arena per thread, and
// each arena would keep the most it ever held; called where large working
// memory (encoder tables, a phase's buffers) has just been freed.
void release_free_memory();

}  // namespace qz7
