// FormatToBuffer (the gcc build at the driver's flags and the clang build at
// the image's) against glibc's snprintf, stb_sprintf, {fmt} and LLVM libc 19 on
// every message of Messages.def, each into a 512-byte buffer as DebugVPrint uses.
//
// Every formatter must print the same bytes as the engine, or its figure for
// that message is left out as not comparable (LLVM libc cannot group digits;
// glibc and {fmt} group only under a grouping locale). Times are taken in
// rounds after a warm-up; in each round every formatter formats every message
// in turn, the order rotating from round to round, so a noisy neighbour hits
// all of them alike; each figure is the median over the rounds. Instruction
// counts come from callgrind, which this program runs on itself.
//
//   format_bench                  both tables and the ratios
//   format_bench --instructions   only the instruction counts
//   format_bench --time           only the times
//   format_bench --rounds N       N timed rounds (default 31)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "Contenders.h"

namespace format_bench {

#define MESSAGE(label, grouped, ...) label,
const char *const kMessageLabels[] = {
#include "Messages.def"
};
#undef MESSAGE
#define MESSAGE(label, grouped, ...) grouped,
const bool kMessageGrouped[] = {
#include "Messages.def"
};
#undef MESSAGE

namespace {

const Contender kContenders[] = {
    {"engine", kEngineCallers, false},
    {"engine/clang", kEngineClangCallers, false},
    {"glibc", kGlibcCallers, true},
    {"stb", kStbCallers, false},
    {"{fmt}", kFmtCallers, true},
    {"LLVM libc", kLlvmLibcCallers, false},
};
constexpr int kContenderCount = sizeof(kContenders) / sizeof(kContenders[0]);
// The peers the engine is measured against, and the two engine builds.
constexpr int kFirstPeer = 2;
constexpr int kEngineBuilds = 2;

// Cells left out: the formatter cannot print the message as the engine does.
using Grid = std::vector<std::vector<double>>;
constexpr double kNotComparable = -1;

Grid MakeGrid() { return Grid(kMessageCount, std::vector<double>(kContenderCount, 0)); }

// Runs every caller once and compares its bytes and count with the engine's.
// Returns false on a difference that no missing grouping explains.
bool CheckOutputs(bool groupingLocale, Grid &comparable, bool quiet) {
  bool agree = true;
  for (int message = 0; message < kMessageCount; message++) {
    char reference[kBenchBufferSize];
    size_t referenceLength = kEngineCallers[message](reference);
    for (int contender = 1; contender < kContenderCount; contender++) {
      const Contender &peer = kContenders[contender];
      MessageCaller caller = peer.callers[message];
      if (caller == nullptr) {
        comparable[message][contender] = kNotComparable;
        if (!quiet) printf("  %s, %s: not comparable (cannot group digits)\n", kMessageLabels[message], peer.name);
        continue;
      }
      char text[kBenchBufferSize];
      memset(text, 0x5A, sizeof(text));
      size_t length = caller(text);
      if (length == referenceLength && memcmp(text, reference, referenceLength + 1) == 0) {
        continue;
      }
      if (kMessageGrouped[message] && peer.groups && !groupingLocale) {
        comparable[message][contender] = kNotComparable;
        if (!quiet) printf("  %s, %s: not comparable (no grouping locale)\n", kMessageLabels[message], peer.name);
        continue;
      }
      fprintf(stderr, "%s: %s printed %zu characters \"%.*s\", the engine %zu \"%s\"\n", kMessageLabels[message],
              peer.name, length, (int)std::min(length, kBenchBufferSize - 1), text, referenceLength, reference);
      agree = false;
    }
  }
  return agree;
}

inline void KeepBuffer(char *buffer) { asm volatile("" : : "r"(buffer) : "memory"); }

double NanosecondsPerCall(MessageCaller caller, long calls) {
  char buffer[kBenchBufferSize];
  auto start = std::chrono::steady_clock::now();
  for (long call = 0; call < calls; call++) {
    caller(buffer);
    KeepBuffer(buffer);
  }
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / double(calls);
}

Grid MeasureTimes(const Grid &comparable, int rounds) {
  constexpr int kWarmUpRounds = 3;
  constexpr double kBatchNanoseconds = 40000;
  std::vector<std::vector<std::vector<double>>> samples(kMessageCount,
                                                        std::vector<std::vector<double>>(kContenderCount));
  std::vector<std::vector<long>> calls(kMessageCount, std::vector<long>(kContenderCount, 64));
  for (int round = 0; round < kWarmUpRounds + rounds; round++) {
    for (int message = 0; message < kMessageCount; message++) {
      for (int turn = 0; turn < kContenderCount; turn++) {
        int contender = (turn + round) % kContenderCount;
        if (comparable[message][contender] == kNotComparable) continue;
        double time = NanosecondsPerCall(kContenders[contender].callers[message], calls[message][contender]);
        if (round < kWarmUpRounds) {
          // Batches of about the same duration for every cell.
          calls[message][contender] = std::max(64L, long(kBatchNanoseconds / std::max(time, 1.0)));
        } else {
          samples[message][contender].push_back(time);
        }
      }
    }
  }
  Grid median = MakeGrid();
  for (int message = 0; message < kMessageCount; message++) {
    for (int contender = 0; contender < kContenderCount; contender++) {
      std::vector<double> &taken = samples[message][contender];
      if (taken.empty()) {
        median[message][contender] = kNotComparable;
        continue;
      }
      std::nth_element(taken.begin(), taken.begin() + taken.size() / 2, taken.end());
      median[message][contender] = taken[taken.size() / 2];
    }
  }
  return median;
}

// Under callgrind: formats each comparable message kCountedCalls times per
// formatter between a reset and a dump of the counters, the dump labelled
// "message contender".
constexpr long kCountedCalls = 400;

int CallgrindWorker(const Grid &comparable) {
  if (!RUNNING_ON_VALGRIND) {
    fprintf(stderr, "format_bench: --callgrind-worker runs only under callgrind\n");
    return 2;
  }
  char buffer[kBenchBufferSize];
  for (int message = 0; message < kMessageCount; message++) {
    for (int contender = 0; contender < kContenderCount; contender++) {
      if (comparable[message][contender] == kNotComparable) continue;
      MessageCaller caller = kContenders[contender].callers[message];
      char label[32];
      snprintf(label, sizeof(label), "%d %d", message, contender);
      caller(buffer);  // the first call binds symbols and touches the locale
      CALLGRIND_ZERO_STATS;
      for (long call = 0; call < kCountedCalls; call++) {
        caller(buffer);
        KeepBuffer(buffer);
      }
      CALLGRIND_DUMP_STATS_AT(label);
    }
  }
  return 0;
}

// Runs this program under callgrind and reads the instructions per call from
// its dumps; false when valgrind cannot be run.
bool MeasureInstructions(const Grid &comparable, Grid &instructions) {
  char directory[] = "/tmp/format-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    perror("format_bench: mkdtemp");
    return false;
  }
  std::string outFile = std::string("--callgrind-out-file=") + directory + "/callgrind.out";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    freopen("/dev/null", "w", stdout);
    execlp("valgrind", "valgrind", "--tool=callgrind", outFile.c_str(), self.c_str(), "--callgrind-worker",
           (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  instructions = MakeGrid();
  for (auto &row : instructions) std::fill(row.begin(), row.end(), kNotComparable);
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream dump(entry.path());
    std::string line;
    int message = -1, contender = -1;
    while (std::getline(dump, line)) {
      if (line.rfind("desc: Trigger: Client Request: ", 0) == 0) {
        sscanf(line.c_str() + 31, "%d %d", &message, &contender);
      } else if (line.rfind("totals: ", 0) == 0 && message >= 0 && message < kMessageCount && contender >= 0 &&
                 contender < kContenderCount) {
        instructions[message][contender] = double(atoll(line.c_str() + 8)) / double(kCountedCalls);
      }
    }
  }
  std::filesystem::remove_all(directory);
  if (!ran) {
    fprintf(stderr, "format_bench: no instruction counts: valgrind did not run (scripts/install-deps.sh --bench)\n");
  }
  (void)comparable;
  return ran;
}

// The whole mix of one formatter: the sum over the messages it prints.
double MixOf(const Grid &grid, int contender, const std::vector<int> &messages) {
  double sum = 0;
  for (int message : messages) sum += grid[message][contender];
  return sum;
}

std::vector<int> ComparableMessages(const Grid &comparable, int contender) {
  std::vector<int> messages;
  for (int message = 0; message < kMessageCount; message++) {
    if (comparable[message][contender] != kNotComparable) messages.push_back(message);
  }
  return messages;
}

void PrintTable(const char *title, const Grid &grid, const Grid &comparable, const char *format) {
  printf("\n%s\n%-30s", title, "message");
  for (const Contender &contender : kContenders) printf("%13s", contender.name);
  printf("\n");
  for (int message = 0; message < kMessageCount; message++) {
    printf("%-30s", kMessageLabels[message]);
    for (int contender = 0; contender < kContenderCount; contender++) {
      if (comparable[message][contender] == kNotComparable) {
        printf("%13s", "n/c");
      } else {
        printf(format, grid[message][contender]);
      }
    }
    printf("\n");
  }
  printf("%-30s", "whole mix");
  for (int contender = 0; contender < kContenderCount; contender++) {
    std::vector<int> messages = ComparableMessages(comparable, contender);
    printf(format, MixOf(grid, contender, messages));
    if (int(messages.size()) < kMessageCount) printf(" (%zu of %d)", messages.size(), kMessageCount);
  }
  printf("\n");
}

// Each peer's figure over an engine build's, per message and on the mix of the
// messages that peer prints (above 1: the engine is faster).
void PrintRatios(const char *title, const Grid &grid, const Grid &comparable, int engine) {
  printf("\n%s, %s\n%-30s", title, kContenders[engine].name, "message");
  for (int peer = kFirstPeer; peer < kContenderCount; peer++) printf("%13s", kContenders[peer].name);
  printf("\n");
  for (int message = 0; message <= kMessageCount; message++) {
    printf("%-30s", message < kMessageCount ? kMessageLabels[message] : "whole mix");
    for (int peer = kFirstPeer; peer < kContenderCount; peer++) {
      if (message < kMessageCount && comparable[message][peer] == kNotComparable) {
        printf("%13s", "n/c");
        continue;
      }
      std::vector<int> messages = ComparableMessages(comparable, peer);
      double ours = message < kMessageCount ? grid[message][engine] : MixOf(grid, engine, messages);
      double theirs = message < kMessageCount ? grid[message][peer] : MixOf(grid, peer, messages);
      printf("%12.2fx", theirs / ours);
    }
    printf("\n");
  }
}

// The engine's goals: 1.2 times stb's speed on every message, twice glibc's on
// the mix, and ahead of glibc, {fmt} and LLVM libc on every message.
void PrintGoals(const char *what, const Grid &grid, const Grid &comparable, int engine) {
  struct Goal {
    int peer;
    double perMessage;
    double mix;
  };
  const Goal goals[] = {{2, 1.0, 2.0}, {3, 1.2, 1.2}, {4, 1.0, 1.0}, {5, 1.0, 1.0}};
  printf("goals in %s, %s:", what, kContenders[engine].name);
  for (const Goal &goal : goals) {
    double worst = 1e9;
    const char *worstLabel = "";
    for (int message = 0; message < kMessageCount; message++) {
      if (comparable[message][goal.peer] == kNotComparable) continue;
      double ratio = grid[message][goal.peer] / grid[message][engine];
      if (ratio < worst) {
        worst = ratio;
        worstLabel = kMessageLabels[message];
      }
    }
    std::vector<int> messages = ComparableMessages(comparable, goal.peer);
    double mix = MixOf(grid, goal.peer, messages) / MixOf(grid, engine, messages);
    bool met = worst > goal.perMessage && mix >= goal.mix;
    printf("  %s %s (worst %.2fx on %s, mix %.2fx)", kContenders[goal.peer].name, met ? "met" : "NOT met", worst,
           worstLabel, mix);
  }
  printf("\n");
}

}  // namespace
}  // namespace format_bench

int main(int argc, char **argv) {
  using namespace format_bench;
  bool times = true, counts = true, worker = false;
  int rounds = 31;
  for (int index = 1; index < argc; index++) {
    if (strcmp(argv[index], "--instructions") == 0) {
      times = false;
    } else if (strcmp(argv[index], "--time") == 0) {
      counts = false;
    } else if (strcmp(argv[index], "--callgrind-worker") == 0) {
      worker = true;
    } else if (strcmp(argv[index], "--rounds") == 0 && index + 1 < argc && atoi(argv[index + 1]) > 0) {
      rounds = atoi(argv[++index]);
    } else {
      fprintf(stderr, "usage: format_bench [--instructions | --time] [--rounds N]\n");
      return 2;
    }
  }

  bool groupingLocale = UseGroupingLocale();
  if (!worker) {
    printf("Format engine and peers, every message into a %zu-byte buffer\n", kBenchBufferSize);
    if (!groupingLocale) printf("  no locale en_US.UTF-8 (scripts/install-deps.sh --bench): glibc and {fmt} cannot group\n");
  }
  Grid comparable = MakeGrid();
  if (!CheckOutputs(groupingLocale, comparable, worker)) {
    return 1;
  }
  if (worker) {
    return CallgrindWorker(comparable);
  }

  Grid nanoseconds, instructions;
  bool counted = false;
  if (times) {
    nanoseconds = MeasureTimes(comparable, rounds);
    char title[96];
    snprintf(title, sizeof(title), "ns per call (median of %d interleaved rounds)", rounds);
    PrintTable(title, nanoseconds, comparable, "%13.1f");
  }
  if (counts && MeasureInstructions(comparable, instructions)) {
    counted = true;
    PrintTable("instructions per call (callgrind)", instructions, comparable, "%13.0f");
  }
  for (int engine = 0; engine < kEngineBuilds; engine++) {
    if (times) PrintRatios("time of each peer over the engine's", nanoseconds, comparable, engine);
    if (counted) PrintRatios("instructions of each peer over the engine's", instructions, comparable, engine);
  }
  printf("\n");
  for (int engine = 0; engine < kEngineBuilds; engine++) {
    if (times) PrintGoals("ns", nanoseconds, comparable, engine);
    if (counted) PrintGoals("instructions", instructions, comparable, engine);
  }
  return 0;
}
