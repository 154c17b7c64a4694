// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testdir {

// Gives each test a private directory: SetUp creates it under /tmp and keeps its name in dir_, the
// helpers resolve names against dir_, and TearDown deletes the tree.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/vrxwdXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override {
        std::error_code ec;
        // The owner's rights come back first, since a test may have changed the directory's mode
        // and remove_all must be able to list and unlink in it.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write_file(const std::string& name, const std::string& content, mode_t mode = 0644) {
        const std::string p = path(name);
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        // The mode is set explicitly because the one fopen gives depends on the umask.
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    std::string read_file(const std::string& name) const {
        std::string s;
        FILE* f = std::fopen(path(name).c_str(), "rb");
        if (f == nullptr) return "<missing>";
        int c;
        while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
        std::fclose(f);
        return s;
    }
    std::string dir_;
};

}  // namespace testdir
