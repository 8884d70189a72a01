// The readable log: trace records turned into lines a firmware engineer
// reads. sim/trace/LogRenderer.cpp has one function per kind in one table; kinds
// without a row are not shown.
#pragma once

#include <ostream>
#include <string>

#include "sim/trace/Trace.h"

namespace dxesim {

// The record's line without a trailing newline, or "" when it is not shown.
std::string RenderRecord(const TraceRecord &record);
// Every shown record, one per line; colour adds ANSI colours for terminals.
void RenderLog(const Trace &trace, std::ostream &out, bool colour, size_t from = 0);

}  // namespace dxesim
