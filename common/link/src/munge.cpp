/*
 * Seals data into MUNGE credentials and opens them again. munge cuts the input into chunks of at
 * most chunk_size bytes, encodes each with one context that carries any uid or gid restriction,
 * and joins the credentials with newlines into an envelope. unmunge passes through text that lacks
 * the envelope mark; otherwise it decodes each line in order, asks the caller's callback about
 * every piece's sender, and concatenates the payloads. Failures come back as Result errors with an
 * encrypt or decrypt prefix, and a std::exception thrown by the callback becomes such a failure
 * too.
 */
#include "kt/link/munge.hpp"

#include <munge.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

namespace kt {

namespace {

constexpr std::string_view ENCRYPT_FAILED = "Cannot encrypt data: ";
constexpr std::string_view DECRYPT_FAILED = "Cannot decrypt data: ";
// Credentials start with this text; unmunge uses it to tell an envelope from plain data.
constexpr std::string_view ENVELOPE_MARK = "MUNGE";

struct ContextDeleter {
  void operator()(munge_ctx_t ctx) const { munge_ctx_destroy(ctx); }
};
using Context = std::unique_ptr<std::remove_pointer_t<munge_ctx_t>, ContextDeleter>;

// libmunge hands out credentials and payloads from malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using CredentialText = std::unique_ptr<char, FreeDeleter>;
using PayloadBuffer = std::unique_ptr<void, FreeDeleter>;

// The context's own text says more (which socket, which errno) than the code's.
std::string reason(const Context& ctx, munge_err_t err) {
  // A null context, or a context with no message, falls back to the error code's generic text.
  const char* detail = ctx ? munge_ctx_strerror(ctx.get()) : nullptr;
  return detail ? detail : munge_strerror(err);
}

Result<std::string> encrypt_failure(std::string_view why) {
  return Result<std::string>::fail(std::string(ENCRYPT_FAILED) + std::string(why));
}

std::optional<std::string> set_restrictions(const Context& ctx, std::optional<gid_t> gid,
                                            std::optional<uid_t> uid) {
  // The first restriction libmunge rejects stops the call, with the context's reason.
  if (gid) {
    const auto err = munge_ctx_set(ctx.get(), MUNGE_OPT_GID_RESTRICTION, *gid);
    if (err != EMUNGE_SUCCESS) return reason(ctx, err);
  }
  if (uid) {
    const auto err = munge_ctx_set(ctx.get(), MUNGE_OPT_UID_RESTRICTION, *uid);
    if (err != EMUNGE_SUCCESS) return reason(ctx, err);
  }
  return std::nullopt;
}

Result<std::string> seal_piece(const Context& ctx, std::string_view piece) {
  char* raw = nullptr;
  // The cast is in range because munge keeps chunk_size within INT_MAX. The credential is owned
  // before err is checked, so it is freed on every path.
  const auto err = munge_encode(&raw, ctx.get(), piece.data(), static_cast<int>(piece.size()));
  CredentialText credential(raw);
  if (err != EMUNGE_SUCCESS) return encrypt_failure(reason(ctx, err));
  // A reported success with a null or empty credential still counts as a failure.
  if (!credential || *credential.get() == '\0') {
    return encrypt_failure("MUNGE returned no credential");
  }
  return Result<std::string>::ok(credential.get());
}

struct OpenedPiece {
  std::string payload;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<OpenedPiece, std::string> open_piece(const Context& ctx, std::string_view piece) {
  // libmunge reads up to the first NUL: a piece with one inside would open as its prefix.
  if (piece.find('\0') != std::string_view::npos) {
    return Result<OpenedPiece>::fail(munge_strerror(EMUNGE_CRED_INVALID));
  }
  // Copied into a std::string to obtain the NUL-terminated text munge_decode reads.
  const std::string credential(piece);
  void* raw = nullptr;
  int length = 0;
  OpenedPiece opened;
  const auto err =
      munge_decode(credential.c_str(), ctx.get(), &raw, &length, &opened.uid, &opened.gid);
  // Owned at once, so the payload is freed whether decoding succeeded or not.
  PayloadBuffer payload(raw);
  if (err != EMUNGE_SUCCESS) return Result<OpenedPiece>::fail(reason(ctx, err));
  // A null or empty payload leaves opened.payload empty.
  if (payload && length > 0) opened.payload.assign(static_cast<const char*>(raw), length);
  return Result<OpenedPiece>::ok(std::move(opened));
}

// The lines of an envelope, empty ones left out.
std::vector<std::string_view> envelope_pieces(std::string_view data) {
  std::vector<std::string_view> pieces;
  while (!data.empty()) {
    // Empty lines are skipped, so "A\n\nB\n" yields A and B, and a trailing newline adds nothing.
    const auto end = data.find('\n');
    const auto piece = data.substr(0, end);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return pieces;
}

Result<Unmunged> open_envelope(std::string_view data, const SenderCallback& callback) {
  auto failure = [](std::string_view why) {
    return Result<Unmunged>::fail(std::string(DECRYPT_FAILED) + std::string(why));
  };
  Context ctx(munge_ctx_create());
  if (!ctx) return failure(munge_strerror(EMUNGE_NO_MEMORY));

  Unmunged result;
  // Pieces open in order with one context; a failing piece fails the whole envelope, dropping the
  // payloads opened before it.
  for (const auto piece : envelope_pieces(data)) {
    auto opened = open_piece(ctx, piece);
    if (opened.failed) return failure(opened.error);
    // Every piece's sender is asked about: a stranger's piece could otherwise ride along
    // behind a trusted first one.
    if (callback) {
      Result<std::string> verdict;
      try {
        verdict = callback(opened.value.uid, opened.value.gid);
      } catch (const std::exception& e) {
        return failure(e.what());
      }
      // A refusal from the callback is passed on as it stands, without the decrypt prefix.
      if (verdict.failed) return Result<Unmunged>::fail(std::move(verdict.error));
    }
    result.payload += opened.value.payload;
    result.munged = true;
    // uid and gid end as the last piece's sender; with a callback, each piece's own sender was
    // approved as it came.
    result.uid = opened.value.uid;
    result.gid = opened.value.gid;
  }
  return Result<Unmunged>::ok(std::move(result));
}

}  // namespace

Result<std::string> munge(std::string_view data, std::optional<gid_t> gid_restriction,
                          std::optional<uid_t> uid_restriction, std::size_t chunk_size) {
  // A chunk_size of 0 would never move the loop forward, and one above INT_MAX would not fit
  // munge_encode's int length.
  if (chunk_size == 0 || chunk_size > static_cast<std::size_t>(INT_MAX)) {
    return encrypt_failure(munge_strerror(EMUNGE_BAD_ARG));
  }
  Context ctx(munge_ctx_create());
  if (!ctx) return encrypt_failure(munge_strerror(EMUNGE_NO_MEMORY));
  if (auto err = set_restrictions(ctx, gid_restriction, uid_restriction)) {
    return encrypt_failure(*err);
  }
  std::string envelope;
  // For example, 10 bytes with chunk_size 4 give pieces of 4, 4 and 2 bytes, so three credentials
  // on three lines; empty data gives an empty envelope.
  for (std::size_t start = 0; start < data.size(); start += chunk_size) {
    auto credential = seal_piece(ctx, data.substr(start, chunk_size));
    if (credential.failed) return credential;
    if (!envelope.empty()) envelope += '\n';
    envelope += credential.value;
  }
  return Result<std::string>::ok(std::move(envelope));
}

Result<Unmunged> unmunge(std::string_view data, UnmungeExtras, const SenderCallback& callback) {
  if (!data.starts_with(ENVELOPE_MARK)) {
    // Data without the mark comes back unchanged, with the other Unmunged fields left at their
    // defaults.
    return Result<Unmunged>::ok(Unmunged{.payload = std::string(data)});
  }
  return open_envelope(data, callback);
}

Result<std::string> unmunge(std::string_view data, const SenderCallback& callback) {
  auto opened = unmunge(data, extras, callback);
  if (opened.failed) return Result<std::string>::fail(std::move(opened.error));
  return Result<std::string>::ok(std::move(opened.value.payload));
}

}  // namespace kt
