// The case loop's scheduling as rows, with no thread at all: each row is a
// run of events on a step graph and what each answers (the step claimed,
// the step handed on, the threads to ring).
//
// Events, one a line, then after "|" what it answers:
//   helper                  a helper thread has started
//   hand whole|cross|both|bare [flush]
//                           a batch goes over: with whole cases, with points
//                           of a crossing case, both, or neither; with
//                           flush, the reading thread may wait for input
//                           after it                                -> wakes
//   claim T                 thread T claims                       -> a step
//   counted P B             part P has counted its share of batch B -> wakes
//   done own B | done finish B | done commit B [refused]
//   done part P B..E [logging]                                    -> next, wakes
//   fail | close | idle     a fault; the threads' end; a block to parse -> wakes
//   waits                   the reading thread waits for every batch  -> wakes
//   reading                 the reading thread goes back to reading
//   room | drained | stopped                                      -> yes, no
//   home P                                                        -> a thread
// Answers: "-" for nothing; "wake 1 2", "wake all"; "own 0", "finish 0",
// "commit 0", "part 0 of 0..2", "none"; done's "next finish 0, wake 0".
#include "run/step_graph.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace diag {
namespace {

struct Row {
  const char* name;
  unsigned threads;
  unsigned parts;
  unsigned ring;
  std::vector<const char*> events;  // "event | answer"
  // How many helpers start before the events (all of them unless said).
  int helpers = -1;
  // The batches a part gathers before its idle home is rung; whether a
  // crossing batch's parts wait for its own step (the kinds in slices).
  unsigned least_run = 1;
  bool parts_after_own = false;
};

std::string show(const Step& s) {
  switch (s.kind) {
    case StepKind::none:
      return "none";
    case StepKind::own:
      return "own " + std::to_string(s.batch);
    case StepKind::finish:
      return "finish " + std::to_string(s.batch);
    case StepKind::commit:
      return "commit " + std::to_string(s.batch);
    case StepKind::part:
      return "part " + std::to_string(s.part) + " of " + std::to_string(s.batch) + ".." + std::to_string(s.to);
  }
  return "?";
}

std::string show(const Wakes& w) {
  if (w.all) return "wake all";
  if (w.count == 0) return "-";
  std::string r = "wake";
  for (unsigned i = 0; i < w.count; ++i) r += " " + std::to_string(w.threads[i]);
  return r;
}

std::string show(const AfterStep& a) {
  if (a.next.kind == StepKind::none) return show(a.wakes);
  std::string r = "next " + show(a.next);
  if (a.wakes.any()) r += ", " + show(a.wakes);
  return r;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Runs one event on the graph; returns its answer as the rows write it.
std::string run(StepGraph& g, const std::string& event) {
  std::istringstream in(event);
  std::string what;
  in >> what;
  auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  if (what == "helper") {
    g.helper_started();
    return "-";
  }
  if (what == "hand") {
    std::string kind, flush;
    in >> kind >> flush;
    EXPECT_TRUE(kind == "whole" || kind == "cross" || kind == "both" || kind == "bare") << event;
    return show(g.hand_over({kind == "whole" || kind == "both", kind == "cross" || kind == "both", flush == "flush"}));
  }
  if (what == "claim") {
    unsigned t;
    in >> t;
    return show(g.claim(t));
  }
  if (what == "counted") {
    unsigned p;
    std::uint64_t b;
    in >> p >> b;
    return show(g.part_counted(p, b));
  }
  if (what == "done") {
    std::string kind, flag;
    in >> kind;
    Step s;
    if (kind == "part") {
      std::string run;
      in >> s.part >> run;
      const auto dots = run.find("..");
      s.kind = StepKind::part;
      s.batch = std::stoull(run.substr(0, dots));
      s.to = std::stoull(run.substr(dots + 2));
    } else {
      s.kind = kind == "own" ? StepKind::own : kind == "finish" ? StepKind::finish : StepKind::commit;
      in >> s.batch;
    }
    in >> flag;
    return show(g.done(s, flag == "refused", flag == "logging"));
  }
  if (what == "fail") return show(g.fail());
  if (what == "close") return show(g.close());
  if (what == "idle") return show(g.wake_idle());
  if (what == "waits") return show(g.reader_waits());
  if (what == "reading") {
    g.resume_reading();
    return "-";
  }
  if (what == "room") return yes(g.room());
  if (what == "drained") return yes(g.drained());
  if (what == "stopped") return yes(g.stopped());
  if (what == "home") {
    unsigned p;
    in >> p;
    return std::to_string(g.home(p));
  }
  ADD_FAILURE() << "no such event: " << event;
  return "";
}

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StepGraph g(row.ring, row.parts, row.threads, row.parts > 1, row.least_run, row.parts_after_own);
    const unsigned helpers = row.helpers < 0 ? row.threads - 1 : static_cast<unsigned>(row.helpers);
    for (unsigned i = 0; i < helpers; ++i) g.helper_started();
    for (std::size_t i = 0; i < row.events.size(); ++i) {
      const std::string line = row.events[i];
      const auto bar = line.find('|');
      ASSERT_NE(bar, std::string::npos) << line;
      const std::string event = trim(line.substr(0, bar));
      EXPECT_EQ(run(g, event), trim(line.substr(bar + 1))) << "event " << i + 1 << ": " << event;
    }
  }
}

TEST(StepGraph, BatchesGoThroughTheirStepsInOrder) {
  run_rows({
      {"the reading thread alone takes every step, and is never rung",
       1, 1, 2,
       {"hand whole       | -",
        "room             | yes",
        "hand whole       | -",
        "room             | no",
        "claim 0          | own 0",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | -",
        "room             | yes",
        "claim 0          | own 1",
        "done own 1       | next finish 1",
        "done finish 1    | next commit 1",
        "done commit 1    | -",
        "drained          | yes",
        "claim 0          | none"}},
      {"one helper is rung for a batch, and carries it through to its commit",
       2, 1, 4,
       {"hand whole       | wake 1",
        "claim 1          | own 0",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "drained          | no",
        "done commit 0    | -",
        "drained          | yes",
        "claim 1          | none"}},
      {"a busy helper is not rung: it finds the batch when it claims again",
       2, 1, 4,
       {"hand whole       | wake 1",
        "claim 1          | own 0",
        "hand whole       | -",
        "hand whole       | -",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | -",
        "claim 1          | own 1",
        "done own 1       | next finish 1",
        "done finish 1    | next commit 1",
        "done commit 1    | -",
        "claim 1          | own 2"}},
      {"a rung helper is not rung again before it claims; the next wake goes to another",
       3, 1, 4,
       {"hand whole       | wake 1",
        "hand whole       | wake 2",
        "hand whole       | -",
        "claim 2          | own 0",
        "claim 1          | own 1",
        "claim 2          | own 2"}},
      {"a batch with nothing of its own and nothing crossing is ready to finish at once",
       2, 1, 4,
       {"hand bare        | wake 1",
        "claim 1          | finish 0",
        "done finish 0    | next commit 0"}},
      {"idle helpers are woken for a block to parse, busy ones are not",
       3, 1, 4,
       {"idle             | wake 1",
        "idle             | wake 2",
        "idle             | -",
        "claim 1          | none",
        "idle             | wake 1"}},
      {"eight threads: each batch rings another idle helper, none twice",
       8, 2, 8,
       {"hand whole       | wake 1",
        "hand whole       | wake 2",
        "hand whole       | wake 3",
        "hand cross       | wake 4 5",
        "hand whole       | wake 6",
        "hand whole       | wake 7",
        "hand whole       | -",
        "claim 4          | own 0",
        "claim 5          | own 1",
        "claim 1          | part 0 of 3..4",
        "claim 2          | part 1 of 3..4",
        "claim 7          | own 2",
        "claim 0          | own 4"}},
  });
}

TEST(StepGraph, LinesAreWrittenInOrderByOneWriter) {
  run_rows({
      {"the finisher of a finished head with no writer commits it",
       3, 1, 4,
       {"hand whole       | wake 1",
        "hand whole       | wake 2",
        "claim 1          | own 0",
        "claim 2          | own 1",
        "done own 1       | next finish 1",
        "done finish 1    | -",
        "claim 2          | none",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | next commit 1",
        "done commit 1    | -"}},
      {"a batch finished while another writes goes out with the writer's next commit",
       3, 1, 4,
       {"hand whole       | wake 1",
        "hand whole       | wake 2",
        "claim 1          | own 0",
        "claim 2          | own 1",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done own 1       | next finish 1",
        "done finish 1    | -",
        "claim 2          | none",
        "done commit 0    | next commit 1",
        "done commit 1    | -"}},
      {"the reading thread, waiting for room, is rung as each batch is written",
       2, 1, 1,
       {"hand whole       | wake 1",
        "room             | no",
        "claim 1          | own 0",
        "claim 0          | none",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | wake 0",
        "room             | yes",
        "reading          | -",
        "claim 1          | none",
        "hand whole       | wake 1"}},
      {"the reading thread, reading, is not rung",
       2, 1, 4,
       {"hand whole       | wake 1",
        "claim 1          | own 0",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | -"}},
      {"a refused batch's commit stops everything: no later batch is given",
       2, 1, 4,
       {"hand whole       | wake 1",
        "hand whole       | -",
        "claim 1          | own 0",
        "done own 0       | next finish 0",
        "claim 0          | own 1",
        "done own 1       | next finish 1",
        "done finish 1    | -",
        "done finish 0    | next commit 0",
        "done commit 0 refused | wake all",
        "stopped          | yes",
        "claim 1          | none",
        "claim 0          | none",
        "drained          | no"}},
  });
}

TEST(StepGraph, APartIsCountedByItsHomeBatchAfterBatch) {
  run_rows({
      {"a crossing batch rings the homes of both parts and a helper for its own cases",
       4, 2, 4,
       {"hand both        | wake 1 2 3",
        "claim 3          | own 0",
        "claim 2          | part 1 of 0..1",
        "claim 1          | part 0 of 0..1",
        "done own 0       | -",
        "claim 3          | none",
        "counted 1 0      | -",
        "counted 0 0      | wake 3",
        "claim 3          | finish 0",
        "done part 0 0..1 | -",
        "done part 1 0..1 | -",
        "done finish 0    | next commit 0"}},
      {"a part's run takes every crossing batch waiting; a batch is finished as its share is counted",
       2, 1, 4,
       {"hand cross       | wake 1",
        "hand cross       | -",
        "hand cross       | -",
        "claim 1          | part 0 of 0..3",
        "counted 0 0      | -",
        "claim 0          | finish 0",
        "done finish 0    | next commit 0",
        "counted 0 1      | -",
        "done commit 0    | -",
        "claim 0          | finish 1"}},
      {"a crossing batch handed over while its home is busy: the home takes it when free",
       3, 2, 4,
       {"hand whole       | wake 1",
        "claim 1          | own 0",
        "hand cross       | wake 2",
        "claim 2          | part 1 of 1..2",
        "home 0           | 1",
        "done own 0       | next finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | -",
        "claim 1          | part 0 of 1..2"}},
      {"a batch that came during a run is left to the run's home, which claims it next",
       2, 1, 4,
       {"hand cross       | wake 1",
        "claim 1          | part 0 of 0..1",
        "hand cross       | -",
        "counted 0 0      | -",
        "done part 0 0..1 | -",
        "claim 1          | finish 0",
        "done finish 0    | next commit 0",
        "done commit 0    | -",
        "claim 1          | part 0 of 1..2"}},
      {"one helper: the sums move to the reading thread while they log, and back",
       2, 2, 4,
       {"home 0           | 1",
        "hand cross       | wake 1",
        "claim 1          | part 0 of 0..1",
        "counted 0 0      | -",
        "done part 0 0..1 logging | -",
        "home 0           | 0",
        "hand cross       | -",
        "claim 0          | part 0 of 1..2",
        "claim 1          | part 1 of 0..2",
        "counted 0 1      | -",
        "done part 0 1..2 | -",
        "home 0           | 1"}},
      {"the sums' home moves to the reading thread, which may be in a read after a flush batch: the "
       "helper goes on with what came meanwhile",
       2, 2, 4,
       {"hand cross       | wake 1",
        "claim 1          | part 0 of 0..1",
        "hand cross flush | -",
        "home 0           | 1",
        "counted 0 0      | -",
        "done part 0 0..1 logging | next part 0 of 1..2",
        "home 0           | 0",
        "counted 0 1      | -",
        "done part 0 1..2 logging | -",
        "hand cross       | -",
        "claim 0          | part 0 of 2..3",
        "claim 1          | part 1 of 0..3"}},
      {"the sums' home moves to the reading thread with no flush batch waiting: it hands another "
       "over before any read may wait, and takes them then",
       2, 2, 4,
       {"hand cross       | wake 1",
        "claim 1          | part 0 of 0..1",
        "hand cross       | -",
        "counted 0 0      | -",
        "done part 0 0..1 logging | -",
        "home 0           | 0",
        "hand cross flush | -",
        "claim 0          | part 0 of 1..3",
        "claim 1          | part 1 of 0..3"}},
      {"a flush batch handed over before the run's batches does not keep the run",
       2, 2, 4,
       {"hand cross flush | wake 1",
        "claim 1          | part 0 of 0..1",
        "hand cross       | -",
        "counted 0 0      | -",
        "done part 0 0..1 logging | -"}},
      {"no helper started: the reading thread is every part's home",
       3, 2, 4,
       {"hand cross       | -",
        "claim 0          | part 0 of 0..1",
        "claim 0          | part 1 of 0..1"},
       0},
  });
}

TEST(StepGraph, AFaultInAnyStateStopsEveryStep) {
  // The same batches, stopped at each point of their way: after fail()
  // every thread is rung, nothing more is claimed, the step that was running
  // hands nothing on, and no batch is written (the lines before the fault
  // are the shell's to write, once the threads are joined).
  struct State {
    const char* name;
    std::vector<const char*> before, running;
  };
  const std::vector<State> states = {
      {"before any batch", {}, {}},
      {"with batches handed over", {"hand both        | wake 1 2 3", "hand whole       | -"}, {}},
      {"while an own step runs",
       {"hand both        | wake 1 2 3", "hand whole       | -", "claim 3          | own 0"},
       {"done own 0       | -"}},
      {"while a part runs",
       {"hand both        | wake 1 2 3", "hand whole       | -", "claim 3          | own 0",
        "claim 1          | part 0 of 0..1", "done own 0       | -"},
       {"counted 0 0      | -", "done part 0 0..1 | -"}},
      {"with the lines being made",
       {"hand both        | wake 1 2 3", "hand whole       | -", "claim 1          | part 0 of 0..1",
        "claim 2          | part 1 of 0..1", "counted 0 0      | -", "counted 1 0      | -",
        "claim 3          | own 0", "done own 0       | next finish 0"},
       {"done finish 0    | -"}},
      {"while the head is written, the next batch finished",
       {"hand both        | wake 1 2 3", "hand whole       | -", "claim 1          | part 0 of 0..1",
        "claim 2          | part 1 of 0..1", "counted 0 0      | -", "counted 1 0      | -",
        "claim 3          | own 0", "done own 0       | next finish 0", "done finish 0    | next commit 0",
        "claim 1          | own 1", "done own 1       | next finish 1", "done finish 1    | -"},
       {"done commit 0    | -"}},
  };
  std::vector<Row> rows;
  for (const State& state : states) {
    Row row{state.name, 4, 2, 4, state.before};
    row.events.push_back("fail             | wake all");
    row.events.insert(row.events.end(), state.running.begin(), state.running.end());
    for (const char* e : {"stopped          | yes", "claim 0          | none", "claim 1          | none",
                          "claim 2          | none", "claim 3          | none", "hand whole       | -",
                          "claim 3          | none"})
      row.events.push_back(e);
    rows.push_back(row);
  }
  run_rows(rows);
}

TEST(StepGraph, TheEndOfInputWaitsForEveryBatchInFlight) {
  // The reading thread closes the graph only once it is drained or
  // stopped; in every state before the last commit it is not drained.
  run_rows({
      {"drained only once the last batch is written, at every thread count", 1, 1, 4,
       {"drained          | yes", "hand whole       | -", "drained          | no", "claim 0          | own 0",
        "drained          | no", "done own 0       | next finish 0", "drained          | no",
        "done finish 0    | next commit 0", "drained          | no", "done commit 0    | -",
        "drained          | yes", "close            | wake all", "claim 0          | none"}},
      {"two threads, a crossing batch: not drained while its part runs", 2, 2, 4,
       {"hand cross       | wake 1", "claim 1          | part 0 of 0..1", "counted 0 0      | -",
        "drained          | no", "claim 1          | part 1 of 0..1", "counted 1 0      | -",
        "drained          | no", "claim 0          | finish 0", "drained          | no",
        "done finish 0    | next commit 0", "done commit 0    | -", "drained          | yes"}},
      {"three threads: a batch still counting when the rest are written", 3, 1, 4,
       {"hand whole       | wake 1", "hand whole       | wake 2", "claim 1          | own 0",
        "claim 2          | own 1", "done own 0       | next finish 0", "done finish 0    | next commit 0",
        "done commit 0    | -", "drained          | no", "room             | yes"}},
  });
}

}  // namespace
}  // namespace diag

namespace diag {
namespace {

// Each kind in slices: four parts on four helpers (part p's home is helper
// 1 + p), a crossing batch's parts after its own step, which sorts the
// points by slice, and the parts' homes rung for runs of batches.
TEST(StepGraph, SlicedPartsWaitForTheSortAndGatherRuns) {
  run_rows({
      {"a crossing batch's parts wait for its own step, whose end rings their homes",
       5, 4, 8,
       {"hand cross       | wake 1",
        "claim 1          | own 0",
        "claim 2          | none",
        "done own 0       | wake 2 3 4",
        "claim 2          | part 1 of 0..1",
        "claim 1          | part 0 of 0..1",
        "done part 1 0..1 | -",
        "counted 1 0      | -"},
       -1, 1, true},
      {"a run stops at a batch not yet sorted",
       5, 4, 8,
       {"hand cross       | wake 1",
        "hand cross       | wake 2",
        "claim 2          | own 0",
        "claim 1          | own 1",
        "done own 1       | -",
        "claim 3          | none",
        "done own 0       | wake 3 4",
        "claim 3          | part 2 of 0..2",
        "claim 1          | part 0 of 0..2"},
       -1, 1, true},
      {"a part's home is rung once its part has gathered the run, or at a flush batch",
       5, 4, 8,
       {"hand cross       | -",
        "hand cross       | wake 1 2 3 4",
        "claim 1          | part 0 of 0..2",
        "claim 2          | part 1 of 0..2",
        "claim 4          | part 3 of 0..2",
        "claim 3          | part 2 of 0..2",
        "done part 2 0..2 | -",
        "claim 3          | none",
        "hand cross       | -",
        "hand cross flush | wake 3",
        "claim 3          | part 2 of 2..4"},
       -1, 2, false},
      {"with the ring full the reader waits for room: every part waiting is rung",
       5, 4, 2,
       {"hand cross       | -",
        "hand whole       | wake 1 2 3 4",
        "room             | no"},
       -1, 3, false},
      {"the reader about to wait for every batch rings the parts with runs too short, until it reads on",
       5, 4, 8,
       {"hand cross       | -",
        "waits            | wake 1 2 3 4",
        "claim 1          | part 0 of 0..1",
        "reading          | -",
        "hand cross       | -"},
       -1, 3, false},
      {"a sorted batch the reader waits on rings its parts though the run is short",
       5, 4, 8,
       {"hand cross       | wake 1",
        "waits            | -",
        "claim 1          | own 0",
        "done own 0       | wake 2 3 4"},
       -1, 3, true},
  });
}

}  // namespace
}  // namespace diag
