"""The module diag from Python: one case, one case point by point, many
cases at once, and the narrow range."""
import numpy as np

import diag

# Four points: (0, 0), (1, 1), (2, 0), (3, 3).
x = np.array([0, 1, 2, 3])
y = np.array([0, 1, 0, 3])
print("pairs", diag.pairs(x, y))
print("statistic %g" % diag.statistic(x, y))

tally = diag.Tally()
for point in zip(x.tolist(), y.tolist()):
    tally.add(*point)
print("narrow %g" % tally.narrow_statistic())

# Three cases: the four points, none, and the first two.
xs = np.array([0, 1, 2, 3, 0, 1])
ys = np.array([0, 1, 0, 3, 0, 1])
print("cases %g %g %g" % tuple(diag.cases(xs, ys, [0, 4, 4, 6])))

try:
    diag.narrow.statistic(np.zeros(70000, dtype=np.int64), np.zeros(70000, dtype=np.int64))
except OverflowError as refusal:
    # The reason, without the advice after it, which names each language's
    # own call.
    print("refused:", str(refusal).split(";")[0])
