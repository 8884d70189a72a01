// FormatToBuffer against three peers on one mix of messages that print the
// same text in all of them, each into a 512-byte buffer as DebugVPrint uses.
// Run: build-bench/bench/format/format_bench (see docs/format.md).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stb/stb_sprintf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "format/Format.h"

namespace {

constexpr size_t kBufferSize = 512;
using RowFn = size_t (*)(char *buffer);

const char kName[] = "KivS3LibPrivateData";
const char kHello[] = "hello";
const uint64_t kAddress = 0x7FF012345000ull;

// fmt writes no NUL of its own.
template <typename... Args>
size_t Fmt(char *buffer, const char *format, const Args &...args) {
  auto result = fmt::vformat_to_n(buffer, kBufferSize - 1, fmt::string_view(format), fmt::make_format_args(args...));
  size_t length = std::min(result.size, kBufferSize - 1);
  buffer[length] = '\0';
  return length;
}

template <typename... Args>
size_t Ours(char *buffer, const char *format, const Args &...args) {
  const UINT64 slots[] = {UINT64(args)..., 0};
  return FormatToBuffer(buffer, kBufferSize, format, slots);
}

// One message four ways. The driver's formats end in "\n", which the engine
// prints as "\r\n"; the peers are given "\r\n" to print the same text.
struct Row {
  const char *what;
  RowFn engine[4];
  bool grouped;  // the C library prints digit groups only under a locale that has them
};

#define ROW(what, grouped, ours, peer, fmtFormat, ...)                                          \
  Row {                                                                                          \
    what,                                                                                        \
        {[](char *b) -> size_t { return Ours(b, ours, __VA_ARGS__); },                           \
         [](char *b) -> size_t { return (size_t)snprintf(b, kBufferSize, peer, __VA_ARGS__); },  \
         [](char *b) -> size_t { return (size_t)stbsp_snprintf(b, kBufferSize, peer, __VA_ARGS__); }, \
         [](char *b) -> size_t { return Fmt(b, fmtFormat, __VA_ARGS__); }},                      \
        grouped                                                                                  \
  }

const Row kRows[] = {
    {"driver message",
     {[](char *b) -> size_t { return FormatToBuffer(b, kBufferSize, "KivS3SaveCloseTableCallBack\n", nullptr); },
      [](char *b) -> size_t { return (size_t)snprintf(b, kBufferSize, "KivS3SaveCloseTableCallBack\r\n"); },
      [](char *b) -> size_t { return (size_t)stbsp_snprintf(b, kBufferSize, "KivS3SaveCloseTableCallBack\r\n"); },
      [](char *b) -> size_t { return Fmt(b, "KivS3SaveCloseTableCallBack\r\n"); }},
     false},
    {"driver message, longer",
     {[](char *b) -> size_t {
        return FormatToBuffer(b, kBufferSize, "KivS3Lib: boot script table is locked, close refused\n", nullptr);
      },
      [](char *b) -> size_t {
        return (size_t)snprintf(b, kBufferSize, "KivS3Lib: boot script table is locked, close refused\r\n");
      },
      [](char *b) -> size_t {
        return (size_t)stbsp_snprintf(b, kBufferSize, "KivS3Lib: boot script table is locked, close refused\r\n");
      },
      [](char *b) -> size_t { return Fmt(b, "KivS3Lib: boot script table is locked, close refused\r\n"); }},
     false},
    ROW("decimal and hex", false, "Setup mirror: %d fields changed, token %08X\n",
        "Setup mirror: %d fields changed, token %08X\r\n", "Setup mirror: {} fields changed, token {:08X}\r\n", 45,
        0x1234ABCDu),
    ROW("width, left, zero, precision", false, "%5d|%-5d|%05d|%.5d|%u\n", "%5d|%-5d|%05d|%.5d|%u\r\n",
        "{:5}|{:<5}|{:05}|{:05}|{}\r\n", 42, 42, -42, 42, 4000000000u),
    ROW("64-bit values", false, "Value %lu of %lu, mask %016lX\n", "Value %llu of %llu, mask %016llX\r\n",
        "Value {} of {}, mask {:016X}\r\n", 123456789012ull, 18446744073709551615ull, 0x100401008A300408ull),
    ROW("hex widths", false, "%x %X %8x %-8X| %lX\n", "%X %X %8X %-8X| %llX\r\n", "{:X} {:X} {:>8X} {:<8X}| {:X}\r\n",
        255u, 0xDB1099CCu, 0xA014u, 0x3F8u, kAddress),
    ROW("grouping", true, "Heap buffer %X at %lX, %,d bytes\n", "Heap buffer %X at %llX, %'d bytes\r\n",
        "Heap buffer {:X} at {:X}, {:L} bytes\r\n", 0xA014u, kAddress, 1048576),
    ROW("strings", false, "%a: %a, %-20a|%8.3a|\n", "%s: %s, %-20s|%8.3s|\r\n", "{}: {}, {:<20}|{:>8.3}|\r\n", kName,
        kHello, kName, kHello),
};

const char *const kEngineNames[4] = {"FormatToBuffer", "snprintf", "stbsp_snprintf", "fmt::vformat_to_n"};

void FormatMix(benchmark::State &state, int engine) {
  char buffer[kBufferSize];
  size_t bytes = 0;
  for (auto _ : state) {
    for (const Row &row : kRows) {
      bytes += row.engine[engine](buffer);
      benchmark::DoNotOptimize(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof(kRows) / sizeof(kRows[0])));
  state.SetBytesProcessed((int64_t)bytes);
}

// Every engine must print the same text, or the race means nothing.
bool OutputsAgree() {
  bool agree = true;
  for (const Row &row : kRows) {
    char reference[kBufferSize];
    row.engine[0](reference);
    for (int engine = 1; engine < 4; engine++) {
      char text[kBufferSize];
      row.engine[engine](text);
      std::string expected = reference, actual = text;
      if (row.grouped) {
        expected.erase(std::remove(expected.begin(), expected.end(), ','), expected.end());
        actual.erase(std::remove(actual.begin(), actual.end(), ','), actual.end());
      }
      if (expected != actual) {
        fprintf(stderr, "%s: %s printed \"%s\", FormatToBuffer \"%s\"\n", row.what, kEngineNames[engine], text,
                reference);
        agree = false;
      }
    }
  }
  return agree;
}

// Collects the time per iteration of each engine for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // The fastest repetition: on a shared machine the others mostly measure the neighbours.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        std::string name = run.run_name.function_name;
        double time = run.GetAdjustedCPUTime();
        auto found = nanoseconds_.find(name);
        if (found == nanoseconds_.end() || time < found->second) {
          nanoseconds_[name] = time;
        }
      }
    }
  }
  double Of(const std::string &name) const {
    auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

// --profile ENGINE LOOPS formats the mix LOOPS times with one engine (0 to 3,
// in the order of kEngineNames) and nothing else, for callgrind.
int Profile(int engine, long loops) {
  char buffer[kBufferSize];
  size_t bytes = 0;
  for (long loop = 0; loop < loops; loop++) {
    for (const Row &row : kRows) {
      bytes += row.engine[engine](buffer);
    }
  }
  printf("%s: %zu bytes\n", kEngineNames[engine], bytes);
  return 0;
}

int main(int argc, char **argv) {
  if (!OutputsAgree()) {
    return 1;
  }
  if (argc == 4 && strcmp(argv[1], "--profile") == 0) {
    return Profile(std::clamp(atoi(argv[2]), 0, 3), atol(argv[3]));
  }
  // Five repetitions unless asked otherwise; the ratios use each engine's fastest.
  std::vector<char *> arguments(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  bool repeated = false;
  for (char *argument : arguments) {
    repeated = repeated || strncmp(argument, "--benchmark_repetitions", 23) == 0;
  }
  if (!repeated) {
    arguments.push_back(repetitions.data());
  }
  argc = (int)arguments.size();
  argv = arguments.data();
  for (int engine = 0; engine < 4; engine++) {
    benchmark::RegisterBenchmark((std::string("FormatMix/") + kEngineNames[engine]).c_str(), FormatMix, engine);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double ours = reporter.Of(std::string("FormatMix/") + kEngineNames[0]);
  if (ours > 0) {
    printf("\nTime of each peer over FormatToBuffer's on the same mix (above 1: FormatToBuffer is faster)\n");
    for (int engine = 1; engine < 4; engine++) {
      double peer = reporter.Of(std::string("FormatMix/") + kEngineNames[engine]);
      if (peer > 0) {
        printf("  %-18s %.2fx\n", kEngineNames[engine], peer / ours);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
