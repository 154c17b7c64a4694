// What the registry store costs per call as a key grows: one get (query of
// a value through an open handle) and one set (change of an existing value)
// on one key holding 100, 2,000 and 20,000 values. Baselines, on the same
// file in the same run: a plain read (open, read whole, close) and, for
// sets, a plain rewrite (the read plus a temporary file written, fsynced
// and renamed over it, the I/O a set cannot avoid).
//
// Goals: per-call time divided by file size flat within 2x from 2,000 to
// 20,000 values (counters "get_ns_per_kb", "set_ns_per_kb" of BM_Ratios),
// a get at most 3x the plain read ("get_ratio"), a set at most 3x the plain
// rewrite ("set_io_ratio"). Nothing is asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "registry/regstore.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Bench";

std::string value_name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Name%05d", i);
    return buf;
}

std::string value_data(int i, char tag) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/opt/vrx/%c%05d", tag, i);
    return buf;
}

// One store directory per size, seeded through the store's own import so
// the file is exactly what the store writes.
struct Store {
    std::string dir;
    std::string file;
    int n = 0;
    HKEY key = nullptr;
    int next = 0;

    Store(const std::string& root, int values) : n(values) {
        dir = root + "/n" + std::to_string(values);
        file = dir + "/local.reg";
        use();
        std::string text = "VRX Registry 1\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
        for (int i = 0; i < n; ++i)
            text += "\"" + value_name(i) + "\"=\"" + value_data(i, 'v') + "\"\n";
        if (regstore_import(nullptr, text) != REGSTORE_OK) std::abort();
        if (regstore_open_key(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &key) != REGSTORE_OK)
            std::abort();
    }
    ~Store() { regstore_close_key(key); }

    void use() const { setenv("VRX_REGISTRY_DIR", dir.c_str(), 1); }

    std::size_t file_size() const { return std::filesystem::file_size(file); }

    // Spreads the calls over the key, front to back.
    int pick() { return static_cast<int>((static_cast<int64_t>(next++) * 7919) % n); }

    void get() {
        char buf[64];
        uint32_t size = sizeof buf, type = 0;
        std::string name = value_name(pick());
        if (regstore_query_value(key, name.c_str(), &type, buf, &size) != REGSTORE_OK) std::abort();
        benchmark::DoNotOptimize(buf);
    }

    // Same length as before, so the file keeps its size.
    void set() {
        int i = pick();
        std::string name = value_name(i), data = value_data(i, (next & 1) ? 'w' : 'v');
        if (regstore_set_value(key, name.c_str(), REG_SZ, data.c_str(),
                               static_cast<uint32_t>(data.size())) != REGSTORE_OK)
            std::abort();
    }

    std::string plain_read() const {
        std::string text;
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        struct stat st;
        if (fstat(fd, &st) != 0) std::abort();
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t r = read(fd, text.data() + got, text.size() - got);
            if (r <= 0) std::abort();
            got += static_cast<std::size_t>(r);
        }
        close(fd);
        benchmark::DoNotOptimize(text.data());
        return text;
    }

    void plain_rewrite() const {
        std::string text = plain_read();
        std::string tmp = dir + "/.plain.XXXXXX";
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) std::abort();
        bool ok = fchmod(fd, 0644) == 0 &&
                  write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd) == 0;
        close(fd);
        if (!ok || rename(tmp.c_str(), file.c_str()) != 0) std::abort();
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
};

struct Stores {
    std::string root;
    std::map<int, std::unique_ptr<Store>> by_size;

    Stores() {
        char tmpl[] = "/tmp/vrx_regbench.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
    }
    ~Stores() {
        by_size.clear();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    Store& get(int n) {
        auto& s = by_size[n];
        if (!s) s = std::make_unique<Store>(root, n);
        s->use();
        return *s;
    }
};

Stores& stores() {
    static Stores s;
    return s;
}

void per_file(benchmark::State& st, const Store& s) {
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(s.file_size()));
    st.counters["file_kb"] = static_cast<double>(s.file_size()) / 1024.0;
}

void BM_Get(benchmark::State& st) {
    Store& s = stores().get(static_cast<int>(st.range(0)));
    for (auto _ : st) s.get();
    per_file(st, s);
}
BENCHMARK(BM_Get)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_Set(benchmark::State& st) {
    Store& s = stores().get(static_cast<int>(st.range(0)));
    for (auto _ : st) s.set();
    per_file(st, s);
}
BENCHMARK(BM_Set)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_PlainRead(benchmark::State& st) {
    Store& s = stores().get(static_cast<int>(st.range(0)));
    for (auto _ : st) s.plain_read();
    per_file(st, s);
}
BENCHMARK(BM_PlainRead)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_PlainRewrite(benchmark::State& st) {
    Store& s = stores().get(static_cast<int>(st.range(0)));
    for (auto _ : st) s.plain_rewrite();
    per_file(st, s);
}
BENCHMARK(BM_PlainRewrite)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The store and its baselines in turn on the same file; the ratios are
// store / baseline, the ns_per_kb figures the store's time per KB of file.
void BM_Ratios(benchmark::State& st) {
    Store& s = stores().get(static_cast<int>(st.range(0)));
    const int rounds = s.n >= 20000 ? 3 : 20;
    double get = 0, set = 0, read = 0, rewrite = 0;
    for (auto _ : st) {
        for (int r = 0; r < rounds; ++r) {
            get += seconds([&] { s.get(); });
            read += seconds([&] { s.plain_read(); });
            set += seconds([&] { s.set(); });
            rewrite += seconds([&] { s.plain_rewrite(); });
        }
    }
    double calls = static_cast<double>(st.iterations()) * rounds;
    double kb = static_cast<double>(s.file_size()) / 1024.0;
    st.counters["get_ratio"] = get / read;
    st.counters["set_ratio"] = set / read;
    st.counters["set_io_ratio"] = set / rewrite;
    st.counters["get_ns_per_kb"] = get / calls / kb * 1e9;
    st.counters["set_ns_per_kb"] = set / calls / kb * 1e9;
    st.counters["file_kb"] = kb;
}
BENCHMARK(BM_Ratios)->Arg(100)->Arg(2000)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
