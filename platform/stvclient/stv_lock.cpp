// OFD byte-range locks of the lock file (stv_lock.h).
#include "stvclient/stv_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace stv::lock {
namespace {

// Implements the locks by setting, clearing and probing single bytes of the lock file through one
// descriptor. try_share and try_write both run try_take, which holds the slot's mutex byte while
// it probes the opposing byte and takes its own. The open lock and the announcement use the two
// fixed bytes and need no mutex.
constexpr off_t kOpenByte = 0;
constexpr off_t kAnnounceByte = 1;
constexpr off_t kSlotBase = 8;

// Slot 2 has its mutex at byte 14, S at 15 and W at 16.
off_t mutex_byte(int slot) { return kSlotBase + 3 * static_cast<off_t>(slot); }
off_t share_byte(int slot) { return mutex_byte(slot) + 1; }
off_t write_byte(int slot) { return mutex_byte(slot) + 2; }

int set(int fd, short type, off_t at, off_t len, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = len;
    // The OFD commands fail with EINVAL unless l_pid is 0.
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// True when another open file description holds any lock on the byte.
bool held_by_others(int fd, off_t at, bool& error) {
    struct flock fl {};
    // Probing as a writer conflicts with read locks too. Locks of this same description never
    // conflict, so a connection does not block itself.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    fl.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        error = true;
        return true;
    }
    return fl.l_type != F_UNLCK;
}

}  // namespace

int slot_of(std::string_view table) noexcept {
    uint32_t h = 2166136261u;
    // Distinct names may fall on one slot; they then conflict as if they were one table.
    for (char c : table) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return static_cast<int>(h % kSlots);
}

void LockFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);  // the last descriptor of the description: its locks go
    fd_ = -1;
}

bool LockFile::try_open_lock(bool exclusive) noexcept {
    return set(fd_, exclusive ? F_WRLCK : F_RDLCK, kOpenByte, 1, false) == 0;
}

LockFile::Try LockFile::try_take(int slot, int want, int against) noexcept {
    off_t m = mutex_byte(slot);
    if (set(fd_, F_WRLCK, m, 1, true) != 0) return Try::Error;
    bool error = false;
    bool busy = held_by_others(fd_, against, error);
    Try r = Try::Busy;
    if (error) {
        r = Try::Error;
    } else if (!busy) {
        // A read lock, so other connections can hold the same byte; the opposing byte was just
        // found free and the mutex keeps it so.
        r = set(fd_, F_RDLCK, want, 1, false) == 0 ? Try::Taken : Try::Error;
    }
    set(fd_, F_UNLCK, m, 1, false);
    return r;
}

LockFile::Try LockFile::try_share(int slot) noexcept {
    return try_take(slot, share_byte(slot), write_byte(slot));
}

LockFile::Try LockFile::try_write(int slot) noexcept {
    return try_take(slot, write_byte(slot), share_byte(slot));
}

void LockFile::release_tables() noexcept {
    // One unlock covers the slots' whole range, bytes 8 to 12295.
    if (fd_ >= 0) set(fd_, F_UNLCK, kSlotBase, 3 * static_cast<off_t>(kSlots), false);
}

void LockFile::announce(bool on) noexcept {
    if (fd_ >= 0) set(fd_, on ? F_RDLCK : F_UNLCK, kAnnounceByte, 1, false);
}

bool LockFile::others_announce() const noexcept {
    bool error = false;
    // A failed probe counts as no announcement.
    return fd_ >= 0 && held_by_others(fd_, kAnnounceByte, error) && !error;
}

}  // namespace stv::lock
