// Tracing: one line per call while WZ_sys_params.logging is on, written to
// standard error, to the file named by ORB_TRACE_FILE, or kept in memory for
// the control interface.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core_internal.h"

namespace {

struct TraceState {
    std::mutex m;
    FILE* file = nullptr;       // null: standard error
    bool file_tried = false;
    bool capture = false;
    unsigned char logging_before = 0;
    std::vector<std::string> lines;
};

TraceState& trace_state()
{
    static TraceState* s = new TraceState;   // lives until the process ends
    return *s;
}

void write_line(const char* format, va_list ap)
{
    char small[512];
    // vsnprintf uses up its va_list, and a long line needs a second pass, so the first one works
    // on a copy.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    std::string line;
    // n leaves out the final zero: 511 characters fit in the buffer, 512 do not. The long case
    // makes room for the zero, formats again and then cuts it off.
    if (static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else {
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&line[0], line.size(), format, ap);
        line.resize(static_cast<size_t>(n));
    }
    // Trailing newlines go, since one is added on output and a captured line is stored without
    // any.
    while (!line.empty() && line.back() == '\n')
        line.pop_back();

    TraceState& s = trace_state();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.capture) {
        s.lines.push_back(std::move(line));
        return;
    }
    // The variable is read once, at the first line that is not captured. If it is unset or the
    // file cannot be opened, standard error is used from then on.
    if (!s.file_tried) {
        s.file_tried = true;
        const char* name = std::getenv("ORB_TRACE_FILE");
        if (name && *name)
            s.file = std::fopen(name, "a");
    }
    FILE* out = s.file ? s.file : stderr;
    std::fprintf(out, "%s\n", line.c_str());
    // Flushed per line, so that the trace is already out if the process crashes.
    std::fflush(out);
}

}  // namespace

extern "C" void WZ_trace_select(int level, const char* format, ...)
{
    (void)level;
    if (!WZ_sys_params.logging || !format)
        return;
    va_list ap;
    va_start(ap, format);
    write_line(format, ap);
    va_end(ap);
}

extern "C" void WZ_trace(const char* format, ...)
{
    if (!WZ_sys_params.logging || !format)
        return;
    va_list ap;
    va_start(ap, format);
    write_line(format, ap);
    va_end(ap);
}

extern "C" void ORBCTL_trace_capture(int on)
{
    TraceState& s = trace_state();
    std::lock_guard<std::mutex> lock(s.m);
    // Acts only on a change. A second "on" would otherwise save the forced 1 as the earlier
    // setting, and "off" could not restore it.
    if (on && !s.capture) {
        s.logging_before = WZ_sys_params.logging;
        WZ_sys_params.logging = 1;
        s.capture = true;
    } else if (!on && s.capture) {
        // The captured lines stay readable after the capture ends, until ORBCTL_trace_clear.
        s.capture = false;
        WZ_sys_params.logging = s.logging_before;
    }
}

extern "C" size_t ORBCTL_trace_count(void)
{
    TraceState& s = trace_state();
    std::lock_guard<std::mutex> lock(s.m);
    return s.lines.size();
}

extern "C" char* ORBCTL_trace_line(size_t index)
{
    TraceState& s = trace_state();
    std::lock_guard<std::mutex> lock(s.m);
    // An index past the end gives null. Otherwise the caller gets a copy of its own, which a later
    // clear does not touch.
    if (index >= s.lines.size())
        return nullptr;
    return CORBA_string_dup(s.lines[index].c_str());
}

extern "C" char* ORBCTL_trace_text(void)
{
    TraceState& s = trace_state();
    std::lock_guard<std::mutex> lock(s.m);
    // Each line ends in a newline; with nothing captured the result is an empty string, not null.
    std::string all;
    for (const std::string& l : s.lines) {
        all += l;
        all += '\n';
    }
    return CORBA_string_dup(all.c_str());
}

extern "C" void ORBCTL_trace_clear(void)
{
    TraceState& s = trace_state();
    std::lock_guard<std::mutex> lock(s.m);
    s.lines.clear();
}
