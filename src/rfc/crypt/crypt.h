// The key helper module: the process's key pair, the key files, host
// passwords, signed messages for scripts and both sides of the password
// exchange with the engine start daemon. The cryptography itself is the
// helper program's (jre/bin/javaw under the product home), spoken to over
// pipes in length-prefixed frames. Distinct from the Foundation's password
// obfuscation.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr size_t CRYPT_FRAME_MAX = 99999;
inline constexpr size_t CRYPT_PASSWORD_MAX = 991;  // exchanged password bytes
inline constexpr int CRYPT_READ_MS = 30000;        // a frame from a helper must arrive in this

void crypt_set_debug(int level);
int crypt_get_debug();
// An anonymous pipe, both ends close-on-exec: 1, or 0 with its line.
int crypt_create_pipe(int fds[2]);
// One frame: five digits, then the bytes. 1 or 0.
int crypt_write_msg(int fd, const void* bytes, size_t count);
// One frame into buf; *size: in the capacity, out the count. The length
// must be exactly five digits and fit; 1 or 0.
int crypt_read_msg(int fd, void* buf, size_t* size);
// Starts helper class cls (of com.vantorel.cm.util unless it holds a '.')
// with args (nil-terminated). in: a pipe whose read end becomes the
// helper's standard input (our write end stays), or nil; out likewise for
// its standard output. The pid, or -1 with its line.
pid_t crypt_run_helper(const char* cls, const char* const* args, int* in, int* out);
// Ends a helper: a bounded wait for its exit, then SIGKILL and a reap.
void crypt_reap(pid_t pid);
// The same wait with its own bound: the exit code, or -1 when the helper
// was killed or did not exit normally.
int crypt_wait_helper(pid_t pid, int limit_ms);
// As crypt_run_helper with argv[0] "java", quiet on failure (errno set).
pid_t crypt_run_java(const char* cls, const char* const* args, int* in);

int crypt_make_keys();
int crypt_load_keys();
int crypt_have_public_key();
int crypt_write_key_file(const char* path);
int crypt_read_key_file(const char* path);

int crypt_vrxrc_write_password(const char* host, const char* password);
int crypt_vrxrc_read_password(const char* host, char* password /* at least 40 bytes */);

int crypt_create_signed_message(const char* key, const char* message, char* out, size_t size);
int crypt_read_signed_message(const char* key, const char* signed_message, char* out, size_t size,
                              unsigned long max_len);

int crypt_esd_send_password(int sock, const char* password);
int crypt_recv_password(int sock, char* out, size_t size);

// Tests: the user's home for ".vrxpks" (nil: the effective user's), the
// key pair's bytes, and a clean module (signing helpers ended).
void crypt_set_user_home_for_tests(const char* home);
void crypt_key_pair_for_tests(const unsigned char** pub, size_t* pub_len,
                              const unsigned char** priv, size_t* priv_len);
pid_t crypt_signing_helper_for_tests(int which /* 0 -m, 1 -r */);
void crypt_reset_for_tests();
