#pragma once
// Pieces of the key-pair module shared by its source files.
#include <libssh/libssh.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kt::sshkey {

// A text libssh allocated that may hold key material: wiped, then freed.
struct SshTextDeleter {
  void operator()(char* text) const noexcept;
};
using SshText = std::unique_ptr<char, SshTextDeleter>;

// Wipes a text that held key material.
void wipe(std::string& text) noexcept;

// A new Ed25519 key made by OpenSSL, as unencrypted OpenSSH private key text without a final
// line end.
std::string generate_ed25519_openssh();

// Whether `text` is an OpenSSH private key whose one key is in clear under a key type that libssh
// does not know. libssh 0.10 loses memory on reading such a text, and can read none of it.
bool names_unknown_private_type(std::string_view text);

// The OpenSSH private key text of an Ed25519 key from its 32-byte seed and public key.
std::string openssh_ed25519_text(std::string_view seed, std::string_view public_key,
                                 uint32_t check);

// The key in the traditional PEM encoding of OpenSSL ("RSA PRIVATE KEY", "EC PRIVATE KEY").
std::string traditional_pem(ssh_key key);

// libssh's own export of a private key (OpenSSH form for Ed25519).
std::string libssh_private_text(ssh_key key);

// Fields separated by runs of white space, as authorized_keys and public key lines have them.
std::vector<std::string> split_white_space(std::string_view text);

// ---- files ----------------------------------------------------------------------------------

// Key files are opened without following a link at their own name: done as root in another
// user's directory, a planted link must not redirect a write or a permission change.

// Replaces the content of `path`; a new file gets `mode` (less the umask), an existing one is
// set to `mode` before anything is written when `force_mode` is true.
void write_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                bool force_mode);

// Appends to `path`, creating it with the process's default mode when missing.
void append_file(const std::filesystem::path& path, std::string_view text);

// Replaces `path` as a whole through a file beside it, so that a failure leaves either the
// old or the new content, owned by uid/gid with `mode`.
void replace_file(const std::filesystem::path& path, std::string_view text, uid_t uid, gid_t gid,
                  mode_t mode);

// chown and chmod of one existing item, on its opened descriptor (a link is refused);
// std::system_error naming the path when refused.
void set_owner_and_mode(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode);

[[noreturn]] void throw_errno(const std::filesystem::path& path);

}  // namespace kt::sshkey
