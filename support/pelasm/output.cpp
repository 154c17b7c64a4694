// Writing assembled images: the object-file library writes into a file we
// created exclusively beside the target, which is renamed over the target
// only once the whole library is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/emi/emi.h"
#include "pel/obj/olib.h"
#include "pelasm/pelasm.h"

namespace pelasm {

bool write_library(OIMG* const* images, int32_t n, bool archive, const std::string& path,
                   std::string* why) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string tmp(buf.data());
    // The final file gets the usual mode for an output, not mkstemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    const int ok =
        archive ? olib_write_ar(images, n, tmp.c_str()) : olib_write(images[0], tmp.c_str());
    if (!ok) {
        unlink(tmp.c_str());
        *why = "cannot write " + path;
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot rename the output to " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace pelasm
