// The administration command's message sinks: routing by message type,
// each sink's own debug latch, and the streams of the split sink.
#include "vrxdb/cmd/vrxdb_sink.h"

#include "foundation/os/env.h"

namespace {

// Prints the command's messages: a sink gets a text and its type, route picks the stream and the
// prefix, and write puts the text out and flushes. The split sink reads its streams from g_sink at
// each call, so vrxdb_set_streams takes effect from the next message on; the stderr sink ignores
// them. Each sink keeps its own debug latch in the same state.
struct SinkState {
    FILE* out = stdout;
    FILE* err = stderr;
    int debug_split = -1;  // -1 until the sink's first call
    int debug_stderr = -1;
    Msg_Output_t installed = nullptr;
    void reset_for_tests() { *this = SinkState{}; }
};
SinkState g_sink;

bool latch(int& flag) {
    // Only a negative flag reads the environment, so a change of VRX_DEBUG after a sink's first
    // message no longer affects that sink.
    if (flag < 0) flag = Env_Get("VRX_DEBUG") != nullptr ? 1 : 0;
    return flag == 1;
}

// The text is written as it is: it was formatted already.
void write(FILE* to, const char* prefix, const char* text) {
    if (prefix != nullptr) std::fputs(prefix, to);
    if (text != nullptr) std::fputs(text, to);
    std::fflush(to);
}

void route(FILE* plain, FILE* err, bool debug, const void* data, unsigned int type) {
    const char* text = static_cast<const char*>(data);
    switch (type) {
        case MSG_DEBUG:
            if (debug) write(err, nullptr, text);
            break;
        case MSG_PLAIN:
            write(plain, nullptr, text);
            break;
        case MSG_WARNING:
            write(err, "WARNING:  ", text);
            break;
        case MSG_ERROR:
            write(err, "ERROR:  ", text);
            break;
        case MSG_FATAL:
            write(err, "FATAL ERROR:  ", text);
            break;
        case MSG_STDERR:
            write(err, nullptr, text);
            break;
        default:
            // The text still goes out below, and the flush there covers this line too.
            std::fprintf(err, "Unknown message type = %d.\n", static_cast<int>(type));
            write(err, nullptr, text);
            break;
    }
}

}  // namespace

void vrxdb_set_streams(FILE* out, FILE* err) {
    g_sink.out = out;
    g_sink.err = err;
}
FILE* vrxdb_out_stream() { return g_sink.out; }
FILE* vrxdb_err_stream() { return g_sink.err; }

void vrxdb_print_split(const void* text, unsigned int type) {
    const bool debug = latch(g_sink.debug_split);
    route(g_sink.out, g_sink.err, debug, text, type);
}

void vrxdb_print_stderr(const void* text, unsigned int type) {
    const bool debug = latch(g_sink.debug_stderr);
    route(stderr, stderr, debug, text, type);
}

void vrxdb_install_sink(Msg_Output_t sink) {
    // The record changes only here, so a sink set by calling Msg_SetOutput directly would not show
    // in vrxdb_installed_sink.
    g_sink.installed = sink;
    Msg_SetOutput(sink);
}
Msg_Output_t vrxdb_installed_sink() { return g_sink.installed; }

void vrxdb_sink_reset_for_tests() { g_sink.reset_for_tests(); }
