// libdiag from C++: one case, one case point by point, many cases at once,
// and the narrow range.  Build: see CMakeLists.txt here, or
//   g++ -std=c++20 tally.cpp $(pkg-config --cflags --libs diag)
#include <diag/diag.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main() {
  // Four points: (0, 0), (1, 1), (2, 0), (3, 3).
  const std::vector<std::int64_t> x{0, 1, 2, 3}, y{0, 1, 0, 3};
  std::printf("pairs %llu\n", static_cast<unsigned long long>(diag::pairs(x, y)));
  std::printf("statistic %g\n", diag::statistic(x, y));

  diag::Tally tally;
  for (std::size_t i = 0; i < x.size(); ++i) tally.add(x[i], y[i]);
  std::printf("narrow %g\n", static_cast<double>(tally.narrow_statistic()));

  // Three cases: the four points, none, and the first two.
  const std::vector<std::int64_t> xs{0, 1, 2, 3, 0, 1}, ys{0, 1, 0, 3, 0, 1};
  const std::vector<std::uint64_t> offsets{0, 4, 4, 6};
  std::vector<double> out(3);
  diag::statistics({xs, ys, offsets}, out);
  std::printf("cases %g %g %g\n", out[0], out[1], out[2]);

  const std::vector<std::int64_t> many(70000, 0);
  try {
    diag::narrow_statistic(many, many);
  } catch (const diag::NarrowRangeError& refusal) {
    // The reason, without the advice after it, which names each language's
    // own call.
    const std::string words = refusal.what();
    std::printf("refused: %s\n", words.substr(0, words.find(';')).c_str());
  }
}
