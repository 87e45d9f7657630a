/*
 * Splits a command line into words by shell quoting rules (quotes, backslashes, blanks, with no
 * expansions), and quotes words so that such splitting gives them back unchanged. Splitter reads
 * the text once, growing the current word until a blank ends it. An unclosed quote or a trailing
 * backslash throws std::invalid_argument. shell_quote leaves safe words bare and single-quotes the
 * rest.
 */
#include "kt/host/shlex.hpp"

#include <stdexcept>

namespace kt {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool escapable_in_double_quotes(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

class Splitter {
 public:
  explicit Splitter(std::string_view text) : text_(text) {}

  std::vector<std::string> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (is_blank(c)) {
        end_word();
      } else if (c == '\'') {
        single_quoted();
      } else if (c == '"') {
        double_quoted();
      } else if (c == '\\') {
        escaped();
      } else {
        word().push_back(c);
      }
    }
    end_word();
    return std::move(words_);
  }

 private:
  // Marks a word as started even if nothing is appended, so "a '' b" splits into "a", "" and "b".
  std::string& word() {
    in_word_ = true;
    return word_;
  }

  void end_word() {
    if (in_word_) words_.push_back(std::move(word_));
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    word_.clear();
    in_word_ = false;
  }

  char take_escaped() {
    if (pos_ >= text_.size()) throw std::invalid_argument("No escaped character");
    return text_[pos_++];
  }

  void escaped() {
    const char c = take_escaped();
    // A backslash before a line end joins the lines, as in the shell.
    if (c != '\n') word().push_back(c);
  }

  void single_quoted() {
    std::string& w = word();
    for (;;) {
      if (pos_ >= text_.size()) throw std::invalid_argument("No closing quotation");
      const char c = text_[pos_++];
      if (c == '\'') return;
      w.push_back(c);
    }
  }

  void double_quoted() {
    std::string& w = word();
    for (;;) {
      if (pos_ >= text_.size()) throw std::invalid_argument("No closing quotation");
      const char c = text_[pos_++];
      if (c == '"') return;
      // A backslash before any other character stays as it is: "a\b" inside double quotes gives
      // a\b.
      if (c == '\\' && pos_ < text_.size() && escapable_in_double_quotes(text_[pos_])) {
        const char next = text_[pos_++];
        if (next != '\n') w.push_back(next);
      } else {
        w.push_back(c);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string word_;
  bool in_word_ = false;  // set once a word has started, even an empty '' one
  std::vector<std::string> words_;
};

bool is_safe(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above, such as UTF-8 text, always force quoting.
  if (u >= 0x80) return false;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) { return Splitter(text).run(); }

std::string shell_quote(std::string_view word) {
  // An empty word would vanish on splitting, so it becomes a pair of quotes.
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe(c);
  if (safe) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    // A quote ends the single-quoted run, adds a double-quoted quote and reopens: it's becomes
    // 'it'"'"'s'.
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += shell_quote(w);
  }
  return joined;
}

}  // namespace kt
