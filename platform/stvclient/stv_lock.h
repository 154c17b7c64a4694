// Cross-process locks of one database, as open-file-description byte-range
// locks on its lock file: they belong to the connection's descriptor, no
// spawned child inherits them (close-on-exec) and they vanish with the
// process. Byte layout:
//   0            open lock: read = shared open, write = exclusive open
//   1            announcement: held (read) while waiting for the write lock
//   8 + 3k ...   slot k of the table hash: mutex, share (S), write (W)
// A table's S is held while it is share-locked, W while work writes it. S and
// W are read locks (many holders); conflicts are tested with F_OFD_GETLK under
// the slot's mutex, so test-and-take is atomic across processes.
#pragma once

#include <cstdint>
#include <string_view>

namespace stv::lock {

constexpr int kSlots = 4096;

int slot_of(std::string_view table) noexcept;  // case-folded hash

class LockFile {
  public:
    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LockFile& operator=(LockFile&& o) noexcept {
        if (this != &o) adopt(o.fd_), o.fd_ = -1;
        return *this;
    }
    ~LockFile() { close(); }

    void adopt(int fd) noexcept { close(), fd_ = fd; }
    int fd() const noexcept { return fd_; }
    void close() noexcept;

    // Open lock on byte 0, never waiting. false: another connection conflicts.
    bool try_open_lock(bool exclusive) noexcept;

    enum class Try { Taken, Busy, Error };
    // Takes S (share) or W (write) of a slot when no other connection holds the
    // conflicting byte (W for S, S for W).
    Try try_share(int slot) noexcept;
    Try try_write(int slot) noexcept;
    // Releases every S and W this connection holds.
    void release_tables() noexcept;

    void announce(bool on) noexcept;
    bool others_announce() const noexcept;

  private:
    Try try_take(int slot, int want, int against) noexcept;
    int fd_ = -1;
};

}  // namespace stv::lock
