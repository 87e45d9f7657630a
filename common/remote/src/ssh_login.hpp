#pragma once
// Between the connecting code and the login material.
#include <cstddef>
#include <string>

namespace kt {

bool file_exists(const std::string& path);
std::string user_known_hosts();
// The passphrase callback of libssh's key import that always refuses.
int refuse_passphrase(const char* prompt, char* buf, std::size_t len, int echo, int verify, void* userdata);

}  // namespace kt
