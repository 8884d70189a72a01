// The readable log: trace records turned into lines a firmware engineer
// reads. sim/trace/LogRenderer.cpp has one function per kind in one table; kinds
// without a row are not shown.
#pragma once

#include <ostream>
#include <string>

#include "sim/trace/Trace.h"

namespace dxesim {

// How much the log shows: kLogNormal (-v) leaves the port traffic of the
// POST-code display, the UARTs and marker frames to their devices' own lines;
// kLogPortBytes (-vv) shows every port access as well.
constexpr int kLogNormal = 1;
constexpr int kLogPortBytes = 2;

// The record's line without a trailing newline, or "" when it is not shown.
std::string RenderRecord(const TraceRecord &record, int verbosity = kLogNormal);
// Every shown record, one per line; colour adds ANSI colours for terminals.
void RenderLog(const Trace &trace, std::ostream &out, bool colour, size_t from = 0);

// How a line is set off on a terminal: a boot's first and last lines in bold,
// a fault injected or a boot that did not end well in bold red.
enum class LineStyle { Plain, Headline, Alarm };
LineStyle StyleOf(const TraceRecord &record);
// The line with the style's terminal colours (through fmt), or as it is.
std::string Styled(const std::string &line, LineStyle style, bool colour);

}  // namespace dxesim
