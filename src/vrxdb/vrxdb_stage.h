// Staged output of dump and pack, and the private folders that hold it: a
// folder made with mkdtemp beside the target, so the final rename stays on
// one file system, holds the file while the children write it. Only a run
// whose every stage exited 0 renames it onto the target; the folder goes on
// every path, so a failed run leaves an existing target as it was.
#pragma once

#include <string>

// A private folder ".vrxdb-<name>-XXXXXX" in `parent` (mode 0700), removed
// with everything in it when the object goes.
class VrxdbPrivateFolder {
  public:
    VrxdbPrivateFolder() = default;
    ~VrxdbPrivateFolder() { remove(); }
    VrxdbPrivateFolder(const VrxdbPrivateFolder&) = delete;
    VrxdbPrivateFolder& operator=(const VrxdbPrivateFolder&) = delete;
    // 1, or 0 after "Cannot create a temporary folder in %s.\n".
    int make(const std::string& parent, const std::string& name);
    const std::string& path() const { return path_; }
    // Removes the folder and what it holds; 1 when nothing is left.
    int remove();

  private:
    std::string path_;
};

// One staged output file: the target's name inside a private folder beside
// the target, open for writing (mode 0666 less the umask).
class VrxdbStagedFile {
  public:
    VrxdbStagedFile() = default;
    ~VrxdbStagedFile();
    VrxdbStagedFile(const VrxdbStagedFile&) = delete;
    VrxdbStagedFile& operator=(const VrxdbStagedFile&) = delete;
    // 1, or 0 after a message naming the target's folder.
    int open(const std::string& target);
    int fd() const { return fd_; }
    const VrxdbPrivateFolder& folder() const { return folder_; }
    // fsync, rename onto the target, fsync the target's folder; the private
    // folder goes. 1, or 0 after a message (the target is then unchanged).
    int commit();

  private:
    VrxdbPrivateFolder folder_;
    std::string target_, file_;
    int fd_ = -1;
};
