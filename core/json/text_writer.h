// Writing JSON text straight into a buffer, one value after another, with
// the bytes a compact nlohmann::json dump gives for the same value: no
// spaces, the same string escapes, and bytes that aren't UTF-8 written as
// U+FFFD. Objects come out with their members in the order written, so a
// record's writer writes them in the record's declared order.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace korvat::json {

// Appends `s` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view s);

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A member's name; the next call writes its value. Names are the
  // records' own ASCII names, which need no escaping.
  TextWriter& key(std::string_view name) {
    // One step for the comma, the quotes and the colon: a listing writes
    // hundreds of thousands of names.
    const size_t at = out_.size();
    out_.resize(at + name.size() + 3 + (need_comma_ ? 1 : 0));
    char* p = out_.data() + at;
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p = ':';
    need_comma_ = false;
    return *this;
  }

  void string(std::string_view s) {
    separate();
    append_quoted(out_, s);
    need_comma_ = true;
  }
  // null when there is none
  void string_or_null(const std::optional<std::string>& s) {
    if (s) {
      string(std::string_view(*s));
    } else {
      null();
    }
  }
  void boolean(bool b) { literal(b ? "true" : "false"); }
  void null() { literal("null"); }

  template <std::integral T>
  requires(!std::same_as<T, bool>) void number(T v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    need_comma_ = true;
  }

  // JSON text that is already one complete value.
  void raw(std::string_view json) { literal(json); }

 private:
  void separate() {
    if (need_comma_) out_ += ',';
  }
  void open(char c) {
    separate();
    out_ += c;
    need_comma_ = false;
  }
  void close(char c) {
    out_ += c;
    need_comma_ = true;
  }
  void literal(std::string_view text) {
    separate();
    out_ += text;
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace korvat::json
