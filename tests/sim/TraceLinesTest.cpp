// The trace's JSON Lines, field by field: numbers, GUIDs kept as bytes, names
// kept by pointer and copied text with what JSON escapes, on seeded data; the
// expected text is written here, not taken from the writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "sim/trace/Trace.h"

namespace {

using dxesim::Trace;

std::string Lines(const Trace &trace) {
  std::ostringstream out;
  trace.WriteJsonLines(out);
  return out.str();
}

std::string RegistryForm(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

TEST(TraceLinesTest, NumbersGuidsAndNamesReadAsWritten) {
  std::mt19937_64 random(0x5eed2901);
  Trace trace;
  trace.BeginBoot(7);
  std::string expected;
  for (int i = 1; i <= 200; i++) {
    // Values of every length, from one digit to twenty.
    const uint64_t hex = random() >> (random() % 64);
    const uint64_t count = random() >> (random() % 64);
    const int64_t delta = int64_t(random() >> (random() % 64)) * (i % 2 ? -1 : 1);
    EFI_GUID guid;
    guid.Data1 = uint32_t(random());
    guid.Data2 = uint16_t(random());
    guid.Data3 = uint16_t(random());
    for (uint8_t &byte : guid.Data4) byte = uint8_t(random());
    const char *name = i % 3 ? "EfiRuntimeServicesData" : "";
    trace.Add("sample").Hex("value", hex).Uint("count", count).Int("delta", delta).Guid("guid", &guid).Name(
        "memory_type", name).Bool("flag", i % 4 == 0).Guid("none", nullptr);
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"boot\":7,\"seq\":%d,\"kind\":\"sample\",\"value\":\"0x%llx\",\"count\":%llu,\"delta\":%lld,"
                  "\"guid\":\"%s\",\"memory_type\":\"%s\",\"flag\":%s,\"none\":\"null\"}\n",
                  i, (unsigned long long)hex, (unsigned long long)count, (long long)delta, RegistryForm(guid).c_str(),
                  name, i % 4 == 0 ? "true" : "false");
    expected += line;
    const dxesim::TraceRecord &record = trace.Records().back();
    EXPECT_TRUE(record.Is("sample"));
    EXPECT_EQ(record.Text("guid"), RegistryForm(guid));
    EXPECT_EQ(record.Text("memory_type"), name);
    EXPECT_EQ(record.Number("value"), hex);
  }
  EXPECT_EQ(Lines(trace), expected);
}

// Text of every length around the eight bytes read at a time, plain or with
// one character that JSON escapes (or that is kept as it is) at any place.
TEST(TraceLinesTest, CopiedTextIsEscapedWhereverTheCharacterFalls) {
  struct Planted {
    std::string raw, written;
  };
  const Planted kPlanted[] = {
      {"\"", "\\\""},        {"\\", "\\\\"},          {"\n", "\\n"},         {"\t", "\\t"},
      {"\x01", "\\u0001"},   {"\x1f", "\\u001f"},     {"\x7f", "\x7f"},      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},  // not UTF-8: the replacement character
      {"~", "~"},            {" ", " "},
  };
  std::mt19937 random(0x29);
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  Trace trace;
  trace.BeginBoot(1);
  std::string expected;
  int seq = 0;
  for (size_t size = 0; size <= 33; size++) {
    std::string plain;
    for (size_t i = 0; i < size; i++) {
      char c = char(printable(random));
      plain += c == '"' || c == '\\' ? 'q' : c;
    }
    trace.Add("text").Str("text", plain);
    expected += "{\"boot\":1,\"seq\":" + std::to_string(++seq) + ",\"kind\":\"text\",\"text\":\"" + plain + "\"}\n";
    for (const Planted &planted : kPlanted) {
      const size_t at = size == 0 ? 0 : random() % (size + 1);
      trace.Add("text").Str("text", plain.substr(0, at) + planted.raw + plain.substr(at));
      expected += "{\"boot\":1,\"seq\":" + std::to_string(++seq) + ",\"kind\":\"text\",\"text\":\"" +
                  plain.substr(0, at) + planted.written + plain.substr(at) + "\"}\n";
    }
  }
  EXPECT_EQ(Lines(trace), expected);
}

}  // namespace
