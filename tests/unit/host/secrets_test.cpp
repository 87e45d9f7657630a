// A Secret keeps its bytes on the heap only, and every heap block it frees is overwritten
// first. Freed blocks are seen through this program's own operator new and delete, which look
// into each block before it goes back to malloc; the objects themselves are read as bytes.
#include "kt/host/secrets.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kt/host/prompts.hpp"

namespace {

// What the replaced operator delete looks for, and how many freed blocks still held it. Kept
// in plain arrays: the watch must not allocate, nor leave the bytes in a block of its own.
struct Watch {
  char bytes[64] = {};
  std::size_t size = 0;
  std::size_t found = 0;
};
Watch watch;

void look_into(void* block) {
  if (block == nullptr || watch.size == 0) return;
  if (::memmem(block, ::malloc_usable_size(block), watch.bytes, watch.size) != nullptr) ++watch.found;
}

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void release(void* block) noexcept {
  look_into(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using kt::Secret;

// Counts the freed blocks that hold `bytes` while it lives.
class FreedBlocks {
 public:
  explicit FreedBlocks(std::string_view bytes) {
    watch.size = std::min(bytes.size(), sizeof watch.bytes);
    std::memcpy(watch.bytes, bytes.data(), watch.size);
    watch.found = 0;
  }
  ~FreedBlocks() { watch = {}; }
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;

  std::size_t holding() const { return watch.found; }
};

// Whether the bytes of `object` itself (not what it points to) hold `text`.
template <class T>
bool inside(const T& object, std::string_view text) {
  const std::string_view bytes(reinterpret_cast<const char*>(&object), sizeof object);
  return bytes.find(text) != std::string_view::npos;
}

// Passwords of letters, digits and dashes, none of which pointer or size bytes are likely to
// repeat: below, at and above the 15 bytes a std::string keeps inside itself here.
constexpr std::string_view kPasswords[] = {"pw-a1b2", "hunter-2-k9x", "abcdefgh-ijklmn", "abcdefgh-ijklmno",
                                           "a-much-longer-root-password-for-the-nodes"};

TEST(Secret, KeepsNoByteInsideItselfWhateverItsLength) {
  // The probe sees bytes kept inside an object: a short std::string holds them there.
  EXPECT_TRUE(inside(std::string(kPasswords[0]), kPasswords[0]));

  for (const std::string_view password : kPasswords) {
    SCOPED_TRACE(password.size());
    Secret typed(password);
    EXPECT_EQ(typed.view(), password);
    EXPECT_FALSE(inside(typed, password));
    EXPECT_EQ(std::strlen(typed.c_str()), password.size());

    // A move leaves nothing behind in the object moved from, not even bytes 1..n.
    Secret kept(std::move(typed));
    EXPECT_TRUE(typed.empty());  // NOLINT(bugprone-use-after-move): what is left is the point
    EXPECT_STREQ(typed.c_str(), "");
    EXPECT_FALSE(inside(typed, password.substr(1)));
    EXPECT_FALSE(inside(kept, password.substr(1)));

    Secret assigned;
    assigned = std::move(kept);
    EXPECT_FALSE(inside(kept, password.substr(1)));
    EXPECT_EQ(assigned.view(), password);

    std::optional<Secret> optional(std::move(assigned));
    EXPECT_FALSE(inside(optional, password.substr(1)));
    EXPECT_EQ(optional->view(), password);
  }
}

TEST(Secret, EveryBlockItFreesIsWipedFirst) {
  struct Case {
    const char* name;
    std::function<void(std::string_view)> use;
  };
  const Case cases[] = {
      {"destroyed", [](std::string_view p) { Secret s(p); }},
      {"cleared",
       [](std::string_view p) {
         Secret s(p);
         s.clear();
         EXPECT_TRUE(s.empty());
       }},
      {"assigned over by a copy",
       [](std::string_view p) {
         Secret s(p);
         const Secret other("other");
         s = other;
         EXPECT_EQ(s.view(), "other");
       }},
      {"assigned over by a move",
       [](std::string_view p) {
         Secret s(p);
         s = Secret("other");
         EXPECT_EQ(s.view(), "other");
       }},
      {"moved from, then both gone",
       [](std::string_view p) {
         Secret from(p);
         Secret to(std::move(from));
         EXPECT_EQ(to.view(), p);
       }},
      {"copied, copies gone",
       [](std::string_view p) {
         const Secret s(p);
         std::optional<Secret> copy = s;
         Secret another(*copy);
         copy.reset();
         EXPECT_EQ(another.view(), p);
       }},
      {"grown byte by byte, as typed",
       [](std::string_view p) {
         Secret s;
         for (char c : p) s.push_back(c);
         for (int i = 0; i < 300; ++i) s.push_back('.');  // outgrows its buffer a few times
         EXPECT_EQ(s.view().substr(0, p.size()), p);
         EXPECT_EQ(s.size(), p.size() + 300);
       }},
  };
  // The probe sees a freed block that kept the bytes: a std::string's is not wiped.
  {
    const FreedBlocks freed(kPasswords[4]);
    { std::string s(kPasswords[4]); }
    EXPECT_EQ(freed.holding(), 1u);
  }
  for (const auto& c : cases) {
    for (const std::string_view password : {kPasswords[0], kPasswords[4]}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(password.size()) + " bytes");
      const FreedBlocks freed(password);
      c.use(password);
      EXPECT_EQ(freed.holding(), 0u);
    }
  }
}

// Standard input is a pipe holding `parts` for the life of this object.
class PipedInput {
 public:
  explicit PipedInput(std::initializer_list<std::string_view> parts) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    for (std::string_view part : parts) {
      while (!part.empty()) {
        const ssize_t n = ::write(fds[1], part.data(), part.size());
        if (n <= 0) throw std::runtime_error("write");
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fds[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;

 private:
  int saved_ = -1;
};

// The prompt reads a password byte by byte; a long one outgrows the room it started in, and
// what it outgrew must not go back to malloc holding the start of it.
TEST(Secret, TypedAtThePromptLeavesNoFreedBlockHoldingIt) {
  constexpr std::string_view start = "kt-typed-secret-";
  const std::string rest(3000, 'x');
  const FreedBlocks freed(start);
  {
    const PipedInput input({start, rest, "\n"});
    auto typed = kt::prompt_password("Password: ");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->size(), start.size() + rest.size());
  }
  EXPECT_EQ(freed.holding(), 0u);
}

}  // namespace
