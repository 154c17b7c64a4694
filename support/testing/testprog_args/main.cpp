// testprog_args: a child for the process tests. It prints what it was given
// and what it inherited, one item per line, on standard output:
//   arg <hex bytes>     each argv element in order, argv[0] included
//   fd <n>              each open descriptor
//   mask <hex>          the blocked signals, bit n-1 for signal n
//   sigint ign|dfl|caught
// then writes $VRX_TESTPROG_STDERR (if set) on standard error and exits with
// the code in $VRX_TESTPROG_EXIT (default 0).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::printf("arg ");
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[i]); *p; ++p) {
            std::printf("%02x", *p);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != own) std::printf("fd %d\n", fd);
        }
        closedir(d);
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    unsigned long long mask = 0;
    for (int sig = 1; sig <= 64 && sig < NSIG; ++sig) {
        if (sigismember(&blocked, sig) == 1) mask |= 1ULL << (sig - 1);
    }
    std::printf("mask %llx\n", mask);
    struct sigaction sa {};
    sigaction(SIGINT, nullptr, &sa);
    std::printf("sigint %s\n", sa.sa_handler == SIG_IGN   ? "ign"
                               : sa.sa_handler == SIG_DFL ? "dfl"
                                                          : "caught");
    std::fflush(stdout);
    if (const char* err = std::getenv("VRX_TESTPROG_STDERR")) {
        std::fputs(err, stderr);
        std::fflush(stderr);
    }
    const char* code = std::getenv("VRX_TESTPROG_EXIT");
    return code ? std::atoi(code) : 0;
}
