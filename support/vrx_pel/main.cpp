// vrx_pel: the stand-in compiler. Assembles a listing into an object
// library as the engine's compile driver runs it, and, in modes of our
// own, builds archives, disassembles and dumps libraries.
//
//   vrx_pel [-a] [-I<dir> | -I <dir>]... -o <out> <source>
//   vrx_pel [-a] [-I<dir>]... --archive -o <lib.a> <source>...
//   vrx_pel --disassemble [--raw] <lib>
//   vrx_pel --dump <lib>
//
// Exit 0 on success, 1 when a listing or library fails (diagnostics on
// standard error), 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/mtx/mtx.h"
#include "foundation/os/mfil.h"
#include "pel/obj/oimg.h"
#include "pel/obj/olib.h"
#include "pelasm/pelasm.h"

namespace {

const char kUsage[] =
    "usage: vrx_pel [-a] [-I<dir> | -I <dir>]... -o <out> <source>\n"
    "       vrx_pel [-a] [-I<dir>]... --archive -o <lib.a> <source>...\n"
    "       vrx_pel --disassemble [--raw] <lib>\n"
    "       vrx_pel --dump <lib>\n"
    "Assembles listings into object libraries; disassembles and dumps them.\n";

int usage(const char* why) {
    std::fprintf(stderr, "vrx_pel: %s\n%s", why, kUsage);
    return 2;
}

// Assembles each source in turn and writes the library once, at the end. A source that fails does
// not stop the loop, so a single run prints the diagnostics of all sources, and the output is
// written only if none failed. The result is the exit status: 0, or 1 after a message.
int assemble(MTXID m, const pelasm::Options& opt, const std::vector<std::string>& sources,
             const std::string& out, bool archive) {
    std::vector<OIMG*> images;
    std::set<std::string> names;
    bool failed = false;
    for (const std::string& src : sources) {
        pelasm::Result r = pelasm::assemble_file(m, src, opt);
        // Printed before the image is checked, so diagnostics that come with a successful result
        // are shown too.
        std::fputs(r.diagnostics.c_str(), stderr);
        if (!r.image) {
            failed = true;
            continue;
        }
        // Module names must be unique within one output. insert() gives false in .second for a
        // name already taken, so with two sources that both define module M the second is reported
        // and the run fails.
        if (!names.insert(oimg_name(r.image)).second) {
            std::fprintf(stderr, "%s: error: module %s is already in the archive\n", src.c_str(),
                         oimg_name(r.image));
            failed = true;
            continue;
        }
        images.push_back(r.image);
    }
    if (failed) return 1;
    std::string why;
    if (!pelasm::write_library(images.data(), static_cast<int32_t>(images.size()), archive, out,
                               &why)) {
        std::fprintf(stderr, "vrx_pel: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

// Every member of a library, read whole.
int each_member(MTXID m, const std::string& lib, bool dump, bool raw) {
    // Walks the library member by member and prints each as a dump or as a listing. It stops at
    // the first unreadable member with status 1; what was printed for earlier members stays
    // printed.
    OLIB* l = olib_open(m, lib.c_str());
    if (!l) {
        std::fprintf(stderr, "vrx_pel: %s is not an object library\n", lib.c_str());
        return 1;
    }
    // Only archives get a heading per member. A plain library prints its one listing bare.
    const bool archive = l->archive || l->aix;
    MFIL* s = nullptr;
    int members = 0;
    while (const char* name = olib_next(l, &s)) {
        // Copied, so the messages and headings below do not depend on how long the library keeps
        // the returned name.
        const std::string member = name;
        OIMG* img = Oimg_read(m, s, 1);
        if (!img) {
            std::fprintf(stderr, "vrx_pel: member %s of %s is not a readable image\n",
                         member.c_str(), lib.c_str());
            olib_close(l);
            return 1;
        }
        if (dump) {
            if (archive) std::printf("Module %s:\n", member.c_str());
            std::fflush(stdout);
            oimg_dump(img, stdout);
        } else {
            if (archive) std::printf("; member %d: %s\n", members, member.c_str());
            std::fputs(pelasm::disassemble(img, raw).c_str(), stdout);
        }
        ++members;
    }
    return 0;
}

}  // namespace

// Options and sources may come in any order, so the loop only collects them and the checks on
// combinations follow it. Help and malformed options return at once, from whichever comes first.
int main(int argc, char** argv) {
    pelasm::Options opt;
    std::string out;
    std::vector<std::string> sources;
    bool archive = false, disasm = false, dump = false, raw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-a") {
            opt.attr_default = true;
        } else if (a == "-I") {
            if (++i >= argc) return usage("-I needs a folder");
            opt.include_dirs.push_back(argv[i]);
        } else if (a.rfind("-I", 0) == 0) {
            // The exact "-I" was handled above, so at least one character follows here: "-Iinc"
            // adds "inc".
            opt.include_dirs.push_back(a.substr(2));
        } else if (a == "-o") {
            if (++i >= argc) return usage("-o needs a file");
            out = argv[i];
        } else if (a == "--archive") {
            archive = true;
        } else if (a == "--disassemble") {
            disasm = true;
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "--dump") {
            // The size test lets a lone "-" through as a source name.
            dump = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else {
            sources.push_back(a);
        }
    }
    // Inside this test at least one of the two modes is set, so disasm == dump means that both
    // were given.
    if ((disasm || dump) && (archive || !out.empty() || disasm == dump || sources.size() != 1))
        return usage("--disassemble and --dump take one library and nothing else");
    if (raw && !disasm) return usage("--raw goes with --disassemble");
    if (!disasm && !dump) {
        // These checks hold for assembling only. They guarantee an output name and at least one
        // source, and exactly one source unless an archive was asked for.
        if (out.empty()) return usage("no output file (-o)");
        if (sources.empty()) return usage("no source file");
        if (!archive && sources.size() != 1) return usage("one source file, or --archive");
    }
    MTXID m = mtx_open(__FILE__, __LINE__);
    // The check above left exactly one name in sources for the library modes, so sources[0]
    // exists.
    const int rc = (disasm || dump) ? each_member(m, sources[0], dump, raw)
                                    : assemble(m, opt, sources, out, archive);
    std::fflush(stdout);
    return rc;
}
