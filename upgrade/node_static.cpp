// What the node build's static link needs beyond its own code.
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

// A static glibc looks names up through the node's own NSS modules, which belong to another
// glibc. The D-Bus client never needs a lookup to reach the system bus as root, so one that is
// asked for anyway is refused rather than answered by a foreign module.
int __wrap_getpwnam_r(const char*, struct passwd*, char*, size_t, struct passwd** result) {
  *result = nullptr;
  return ENOENT;
}

int __wrap_getpwuid_r(uid_t, struct passwd*, char*, size_t, struct passwd** result) {
  *result = nullptr;
  return ENOENT;
}

int __wrap_getgrouplist(const char*, gid_t, gid_t*, int* count) {
  *count = 0;
  return -1;
}

// libdbus's TCP transport; the system bus is a local socket.
int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

// libdbus's socket activation, which only a bus daemon uses; systemd's library has no static
// form. No descriptors are ever passed to this program.
int sd_listen_fds(int) { return 0; }
int sd_is_socket(int, int, int, int) { return 0; }
}
