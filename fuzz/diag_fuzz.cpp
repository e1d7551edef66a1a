// Differential fuzz target: arbitrary bytes go through the real reader, case
// driver, tally and writer, in memory, for both widths, and the lines, the
// exit status and the line of a fault are compared with a small independent
// model of the contract written here: exact 128-bit arithmetic, std::map
// tallies, the strict token grammar and diagnarrow's range.
//
// The first three bytes choose how the input is read and counted, so that
// tokens cross reads and blocks at every place the fuzzer finds and small
// inputs reach every path of the tallies; the rest is the input:
//
// | byte | bits                  | chooses                                                        |
// |------|-----------------------|----------------------------------------------------------------|
// | 0    | value                 | reads of 1 + b0 % 64 bytes, or all at once from 192 up          |
// | 0    | from 224 up           | the split reader over a file in memory instead: blocks of      |
// |      |                       | 1 + b1 % 96 bytes, an overhang of b0 % 8 * 9, 1 + b0 % 4 slots  |
// | 1    | value                 | the plain reader's blocks: 1 + b1 % 96 bytes, or its own size  |
// |      |                       | from 192 up                                                    |
// | 0, 1 | low 2 bits of each    | how cases flow (pipelining_from): one thread or three, batches |
// |      |                       | of a few points and cases or the programs' own, kinds apart,   |
// |      |                       | look-ahead                                                     |
// | 1    | 0x20                  | the pair kernel of small cases: the portable one or the best   |
// | 2    | bits 0-1              | cached tables, direct counting and its budget, cases counted   |
// |      |                       | pair by pair, route costs (3: the programs' own, else every    |
// |      |                       | route pays)                                                    |
// | 2    | bits 1-2              | what a table keeps for the next case (0, 4 KiB, the default)   |
// | 2    | bits 2-3              | tables mapped from 0, 384 bytes, 12 KiB, or the default        |
// | 2    | bits 3-4              | what a key log keeps for the next case                         |
// | 2    | bits 4-5              | the tables' first capacity: 2, 4, 16 or the default            |
// | 2    | (b2 >> 2 ^ b2 >> 6)&3 | key logs: from a few slots, from more, never, or the default   |
// | 2    | (b2 >> 6 ^ b2 >> 4)&3 | growth that jumps by the count from 4 or 8 slots, doubling     |
// |      |                       | only, or the default                                           |
// | 2    | bits 6-7              | the reader's kernel: one of those the CPU runs (3: the best)   |
// | 3... |                       | the input, read by both programs                               |
//
// A mismatch prints the configuration these bytes chose, then aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "input/split_tokens.hpp"
#include "input/token_alphabet.hpp"
#include "memory_io.hpp"
#include "run/case_driver.hpp"
#include "run/thread_plan.hpp"

namespace {

using diag::u128;
using i128 = __int128;

struct Expected {
  std::string out;
  diag::ExitStatus status = diag::ExitStatus::success;
  std::uint64_t line = 0;  // of a fault that has one
};

bool white(char c) { return diag::alphabet::is_space(c); }

Expected model(const std::string& text, bool narrow) {
  struct Token {
    std::size_t begin, end;
  };
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < text.size();) {
    if (white(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !white(text[j])) ++j;
    tokens.push_back({i, j});
    i = j;
  }
  auto line_of = [&](std::size_t offset) {
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) line += text[i] == '\n';
    return line;
  };
  std::uint64_t last_line = 0;
  for (char c : text) last_line += c == '\n';
  if (!text.empty() && text.back() != '\n') ++last_line;
  if (last_line == 0) last_line = 1;

  // A token's value, saturated far beyond 64 bits; false if not an integer.
  auto value = [&](const Token& t, i128& v, bool& minus) {
    std::size_t i = t.begin;
    minus = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    if (i == t.end) return false;
    v = 0;
    for (; i < t.end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
      if (v > (i128{1} << 70)) v = i128{1} << 70;
    }
    if (minus) v = -v;
    return true;
  };

  Expected e;
  auto fail = [&](std::uint64_t line) {
    e.status = diag::ExitStatus::bad_input;
    e.line = line;
    return e;
  };
  std::size_t next = 0;
  for (;;) {
    if (next == tokens.size()) return e;
    const Token& count_token = tokens[next++];
    i128 n;
    bool minus;
    if (!value(count_token, n, minus) || minus || n > i128{UINT64_MAX}) return fail(line_of(count_token.begin));
    if (narrow && n > 65535) return fail(line_of(count_token.begin));
    if (n == 0) {
      e.out += "0\n";
      continue;
    }
    std::map<i128, std::uint64_t> sums, differences;
    for (i128 i = 0; i < n; ++i) {
      i128 xy[2];
      for (i128& c : xy) {
        if (next == tokens.size()) return fail(last_line);
        const Token& t = tokens[next++];
        if (!value(t, c, minus) || c < INT64_MIN || c > INT64_MAX) return fail(line_of(t.begin));
      }
      ++sums[xy[0] + xy[1]];
      ++differences[xy[1] - xy[0]];
    }
    u128 total = 0;
    for (const auto* tally : {&sums, &differences})
      for (const auto& [key, c] : *tally) total += u128{c} * (c - 1);
    auto square = static_cast<u128>(n) * static_cast<u128>(n);
    double q;
    if (narrow) {
      // Refused on the line where the case's last point ends.
      if (total >= (u128{1} << 32)) return fail(line_of(tokens[next - 1].end - 1));
      q = static_cast<double>(static_cast<float>(static_cast<std::uint32_t>(total)) /
                              static_cast<float>(static_cast<std::uint32_t>(square)));
    } else {
      q = static_cast<double>(total) / static_cast<double>(square);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%g\n", q);
    e.out += line;
  }
}

diag::TallySizes sizes_from(std::uint8_t choice) {
  constexpr diag::TallySizes standard;
  constexpr std::size_t first[] = {2, 4, 16, standard.table.first_capacity};
  constexpr std::size_t mapped[] = {0, 384, std::size_t{3} << 12, standard.table.mapped_from};
  constexpr std::size_t cached[] = {0, 16, 64, standard.cached_capacity};
  // Direct counting from as early as the cache size says, for small ranges.
  constexpr std::size_t direct_from[] = {4, 16, 64, standard.direct_from};
  constexpr std::size_t direct_budget[] = {4096, 4096, 65536, standard.direct_budget};
  // Growth that jumps by the case's count from a few slots on (a count that
  // lies makes the largest jumps), or only doubles.
  constexpr std::size_t jump_from[] = {4, 8, SIZE_MAX, standard.jump_from};
  const unsigned jump = ((choice >> 6) ^ (choice >> 4)) & 3;
  // Small cases counted pair by pair only now and then: the tables are what
  // the other choices shape.
  constexpr std::size_t few_points[] = {0, 2, 0, standard.few_points};
  // Keys logged from a few slots on (where nearly all are new; from fewer
  // still where they lie far apart), in logs that start with room for one
  // key or a few, in chunks of one key or a few and parts of a few keys; or
  // not at all.
  const unsigned log = ((choice >> 2) ^ (choice >> 6)) & 3;
  constexpr std::size_t log_from[] = {4, 16, 0, standard.log_from};
  constexpr std::uint64_t large_case[] = {4, 16, 0, standard.large_case};
  constexpr std::size_t early_look_from[] = {2, 4, 0, standard.early_look_from};
  constexpr std::size_t log_first_room[] = {1, 3, 1, standard.log_first_room};
  constexpr std::size_t log_chunk_keys[] = {1, 4, 1, standard.log_chunk_keys};
  constexpr std::size_t log_part_keys[] = {2, 8, 1, standard.log_part_keys};
  // What a case keeps for the next: nothing, a little, or the programs'
  // bounds.
  constexpr std::size_t keep[] = {0, 4096, standard.table.keep_bytes, standard.table.keep_bytes};
  constexpr std::size_t log_keep[] = {0, 4096, standard.log_keep_bytes, standard.log_keep_bytes};
  diag::TallySizes sizes{{first[(choice >> 4) & 3], mapped[(choice >> 2) & 3], keep[(choice >> 1) & 3]},
          cached[choice & 3],
          direct_from[choice & 3],
          direct_budget[choice & 3],
          few_points[choice & 3],
          log_from[log],
          large_case[log],
          early_look_from[log],
          jump_from[jump],
          log_first_room[log],
          log_chunk_keys[log],
          log_part_keys[log],
          log_keep[(choice >> 3) & 3]};
  // The programs' costs with their own sizes; with small ones, costs under
  // which every route pays, so that small inputs take them.
  if ((choice & 3) != 3) sizes.costs = diag::RouteCosts::every_route_pays();
  // A case below large_case looked at once for direct counting, from a few
  // slots or at the programs' sizes, or never.
  const unsigned mid = ((choice >> 5) ^ choice) & 3;
  constexpr std::uint64_t mid_case[] = {2, 8, 0, standard.mid_case};
  constexpr std::size_t mid_look_from[] = {2, 4, 0, standard.mid_look_from};
  sizes.mid_case = mid_case[mid];
  sizes.mid_look_from = mid_look_from[mid];
  // Scattered keys at the mid look sorted in lists of a few entries (full
  // well before a case's end), of a few dozen, or of the programs' size.
  const unsigned sort = ((choice >> 3) ^ (choice >> 1)) & 3;
  constexpr std::size_t sort_most[] = {4, 64, 0, standard.sort_most};
  constexpr std::size_t sort_from_keys[] = {1, 4, 0, standard.sort_from_keys};
  sizes.sort_most = sort_most[sort];
  sizes.sort_from_keys = sort_from_keys[sort];
  return sizes;
}

// The kernels the CPU runs, the portable one first; `choice` picks one, its
// top two bits set picking the programs' own.
const diag::ReaderKernel& kernel_from(std::uint8_t choice) {
  static const std::vector<const diag::ReaderKernel*> here = [] {
    std::vector<const diag::ReaderKernel*> list;
    for (const diag::ReaderKernel& k : diag::reader_kernels())
      if (k.supported()) list.insert(list.begin(), &k);
    return list;
  }();
  if (choice >> 6 == 3) return diag::best_reader_kernel();
  return *here[(choice >> 6) % here.size()];
}

diag::Pipelining pipelining_from(std::uint8_t a, std::uint8_t b) {
  unsigned choice = (a & 3u) << 2 | (b & 3u);
  if (choice >= 12) return diag::pipelining_for(choice == 15 ? 3 : 1);  // the programs' own batches
  // Three threads in a quarter of the inputs, with batches of a few points
  // and the kinds of a large case together or apart: a thread a run is dear,
  // and a hand-over a point dearer still.
  bool many = choice % 4 == 1;
  // The reader looking ahead a token or a few at a time, or not at all.
  constexpr std::size_t look_ahead[] = {1, 3, 0, 256};
  return {.threads = many ? 3u : 1u, .batch_points = many ? 3 + choice : 1 + choice / 2,
          .batch_cases = 1 + (choice & 2) / 2, .ring = 1 + choice % 3, .kinds_apart = (choice >> 1) % 2 != 0,
          .look_ahead = look_ahead[choice / 3 % 4]};
}

// The pair kernel for small cases: the portable one or the programs' own.
const diag::PairKernel& pair_kernel_from(std::uint8_t choice) {
  return choice & 0x20 ? diag::pair_kernels().back() : diag::best_pair_kernel();
}

// What the bytes chose, for a mismatch.
std::string configuration(std::size_t chunk, std::size_t block, const diag::TallySizes& z,
                          const diag::ReaderKernel& kernel, const diag::PairKernel& pairs,
                          const diag::Pipelining& p, const diag::SplitShape* split) {
  auto n = [](std::size_t v) { return v == SIZE_MAX ? std::string("all") : std::to_string(v); };
  std::string text = "reads of " + n(chunk) + " bytes, blocks of " + n(block) + "; ";
  if (split)
    text += "split: blocks of " + n(split->block_bytes) + ", overhang " + n(split->overhang) + ", " +
            n(split->slots) + " slots; ";
  text += n(p.threads) + " thread(s), batches of " + n(p.batch_points) + " points and " + n(p.batch_cases) +
          " cases, a ring of " + n(p.ring) + ", " + (p.kinds_apart ? "kinds apart" : "kinds together") + ", look-ahead " +
          n(p.look_ahead) + "\n";
  text += "reader kernel " + std::string(kernel.name) + ", pair kernel " + std::string(pairs.name) + "\n";
  text += "tables: first " + n(z.table.first_capacity) + " slots, mapped from " + n(z.table.mapped_from) +
          " bytes, keeping " + n(z.table.keep_bytes) + "; cached up to " + n(z.cached_capacity) +
          " slots; direct from " + n(z.direct_from) + " slots within " + n(z.direct_budget) + " bytes; pairs up to " +
          n(z.few_points) + " points; logs from " + n(z.log_from) + " slots (room " + n(z.log_first_room) +
          ", chunks " + n(z.log_chunk_keys) + ", parts " + n(z.log_part_keys) + ", keeping " + n(z.log_keep_bytes) +
          "); large cases from " + std::to_string(z.large_case) + " points, the early look at " +
          n(z.early_look_from) + " slots; jumps from " + n(z.jump_from) + " slots; the mid look from " +
          std::to_string(z.mid_case) + " points at " + n(z.mid_look_from) + " slots; sorted lists of " +
          n(z.sort_most) + " from " + n(z.sort_from_keys) + " keys; costs " +
          (z.costs.move_key_ns == 0 ? "under which every route pays" : "the programs' own") + "\n";
  return text;
}

template <class P>
void check(const std::string& text, std::size_t chunk, std::size_t block, const diag::TallySizes& sizes,
           const diag::ReaderKernel& kernel, const diag::PairKernel& pairs, const diag::Pipelining& pipelining,
           const diag::SplitShape* split) {
  diag::MemorySink sink;
  diag::LineWriter out(sink, 256);
  diag::DiagonalTally<typename P::Count> tally(diag::random_seed(), sizes, pairs);
  diag::CaseResult result;
  if (split) {
    int fd = ::memfd_create("input", 0);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    {
      diag::SplitTokens in(fd, "input", 0, text.size(), *split, {}, nullptr, kernel);
      result = diag::run_cases<P>(in, out, tally, {.pipelining = pipelining});
    }
    ::close(fd);
  } else {
    diag::MemorySource source(text, chunk);
    diag::TokenReader in(source, block, kernel);
    result = diag::run_cases<P>(in, out, tally, {.pipelining = pipelining});
  }
  out.flush();
  const diag::ExitStatus status = result.status;
  const std::string& message = result.message;

  Expected want = model(text, P::max_count < UINT64_MAX);
  bool same = status == want.status && sink.text == want.out;
  if (same && status != diag::ExitStatus::success) {
    // Every message starts "line N: case C: ...".
    std::uint64_t line = 0;
    if (message.rfind("line ", 0) == 0) line = std::strtoull(message.c_str() + 5, nullptr, 10);
    same = line == want.line;
  }
  if (!same) {
    std::fprintf(stderr, "%s: mismatch\n%smessage: %s\ngot status %d:\n%s\nwant status %d line %llu:\n%s\n",
                 P::info.name.data(), configuration(chunk, block, sizes, kernel, pairs, pipelining, split).c_str(),
                 message.c_str(), static_cast<int>(status), sink.text.c_str(), static_cast<int>(want.status),
                 static_cast<unsigned long long>(want.line), want.out.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::size_t chunk = data[0] >= 192 ? SIZE_MAX : 1 + data[0] % 64;
  std::size_t block = data[1] >= 192 ? diag::TokenReader::default_block_size : 1 + data[1] % 96;
  diag::TallySizes sizes = sizes_from(data[2]);
  std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
  const diag::ReaderKernel& kernel = kernel_from(data[2]);
  diag::Pipelining pipelining = pipelining_from(data[0], data[1]);
  const diag::PairKernel& pairs = pair_kernel_from(data[1]);
  diag::SplitShape split{.block_bytes = 1 + data[1] % 96u, .overhang = data[0] % 8u * 9u, .slots = 1 + data[0] % 4u};
  const diag::SplitShape* splitting = data[0] >= 224 ? &split : nullptr;
  check<diag::WideProgram>(text, chunk, block, sizes, kernel, pairs, pipelining, splitting);
  check<diag::NarrowProgram>(text, chunk, block, sizes, kernel, pairs, pipelining, splitting);
  return 0;
}
