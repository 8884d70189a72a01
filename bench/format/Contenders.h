// The formatters of the benchmark, each as one caller per message of
// Messages.def that formats it into a buffer of kBenchBufferSize bytes and
// returns the characters stored (no NUL counted). A null caller is a message
// the formatter cannot print (LLVM libc has no digit grouping).
#ifndef BENCH_FORMAT_CONTENDERS_H_
#define BENCH_FORMAT_CONTENDERS_H_

#include <stddef.h>
#include <stdint.h>

namespace format_bench {

// The buffer of DebugVPrint.
constexpr size_t kBenchBufferSize = 512;
using MessageCaller = size_t (*)(char *buffer);

inline const char kBenchName[] = "KivS3LibPrivateData";
inline const char kBenchHello[] = "hello";

#define MESSAGE(...) +1
constexpr int kMessageCount = 0
#include "Messages.def"
    ;
#undef MESSAGE

struct Contender {
  const char *name;
  const MessageCaller *callers;  // kMessageCount of them
  bool groups;                   // prints grouped digits only under a grouping locale
};

extern const MessageCaller kEngineCallers[];       // FormatToBuffer, gcc, the driver's host flags
extern const MessageCaller kEngineClangCallers[];  // FormatToBuffer, clang -O2 -mgeneral-regs-only (the image's)
extern const MessageCaller kGlibcCallers[];
extern const MessageCaller kStbCallers[];
extern const MessageCaller kFmtCallers[];
extern const MessageCaller kLlvmLibcCallers[];
extern const char *const kMessageLabels[];
extern const bool kMessageGrouped[];

// Makes std::locale and the C library's LC_NUMERIC group digits in thousands;
// false when the system has no such locale.
bool UseGroupingLocale();

}  // namespace format_bench

#endif  // BENCH_FORMAT_CONTENDERS_H_
