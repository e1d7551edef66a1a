// A peer for the benchmark: the job in DuckDB (@duckdb/node-api), two threads.
// read_csv takes the input as rows of one or two integers (a count, or a
// point); a running count of the count rows numbers the cases; sums and
// differences are HUGEINT, so they are exact; GROUP BY counts each diagonal.
// Relies on the bench's layout: a count on a line of its own, a point a line.
import { DuckDBInstance } from "@duckdb/node-api";

function formatG(v) {  // C's "%g"
  if (v === 0) return "0";
  if (!Number.isFinite(v)) return String(v);
  const [mantissa, exponentText] = v.toExponential(5).split("e");
  const exponent = Number(exponentText);
  const strip = (s) => (s.includes(".") ? s.replace(/0+$/, "").replace(/\.$/, "") : s);
  if (exponent < -4 || exponent >= 6) {
    const e = Math.abs(exponent);
    return `${strip(mantissa)}e${exponent < 0 ? "-" : "+"}${e < 10 ? "0" : ""}${e}`;
  }
  return strip(v.toFixed(5 - exponent));
}

const instance = await DuckDBInstance.create(":memory:", { threads: "2" });
const db = await instance.connect();
const reader = await db.runAndReadAll(`
  WITH rows AS (
    SELECT row_number() OVER () AS r, a, b
    FROM read_csv('/dev/stdin', delim = ' ', header = false, null_padding = true, auto_detect = false,
                  quote = '', escape = '',
                  columns = {'a': 'BIGINT', 'b': 'BIGINT'})),
  numbered AS (
    SELECT a, b, sum(CASE WHEN b IS NULL THEN 1 ELSE 0 END) OVER (ORDER BY r) AS c FROM rows),
  points AS (SELECT c, a::HUGEINT + b AS s, b::HUGEINT - a AS d FROM numbered WHERE b IS NOT NULL),
  sums AS (SELECT c, sum(k * (k - 1)) AS t FROM
             (SELECT c, count(*)::HUGEINT AS k FROM points GROUP BY c, s) GROUP BY c),
  differences AS (SELECT c, sum(k * (k - 1)) AS t FROM
             (SELECT c, count(*)::HUGEINT AS k FROM points GROUP BY c, d) GROUP BY c)
  SELECT numbered.a AS n, coalesce(sums.t, 0) + coalesce(differences.t, 0) AS total
  FROM numbered LEFT JOIN sums USING (c) LEFT JOIN differences USING (c)
  WHERE numbered.b IS NULL ORDER BY numbered.c`);
const lines = [];
for (const [n, total] of reader.getRows()) {
  const count = Number(n);
  lines.push(count === 0 ? "0" : formatG(Number(total) / (count * count)));
}
process.stdout.write(lines.length ? lines.join("\n") + "\n" : "");
