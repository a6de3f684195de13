#pragma once

// Error values and results. Every operation that can fail returns a Result<T> or a
// Status; the text of an error from a library or the system is carried unchanged.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorl {

// An error: a text that is shown to the operator as it stands, plus an optional
// numeric code for callers that must tell kinds apart (libvirt error codes, errno).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] int Code() const { return code_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_ && a.code_ == b.code_; }

 private:
  std::string text_;
  int code_ = 0;
};

// Errors with fixed texts that callers and tests compare against.
inline const Error ErrUnknownConfType{"unknown TLS configuration format"};
inline const Error ErrNoCert{"no leaf certificate(s) and/or matching private key(s) found/provided"};
// Named for the short write of a frame, which cannot arise: a write returns only
// once every byte went out or with the error that stopped it.
inline const Error ErrIncompleteData{"the amount of data written/received did not match expected size"};

// An ordered list of errors whose text is their texts joined by one line feed.
class CombinedError {
 public:
  void Add(Error e) { errors_.push_back(std::move(e)); }
  [[nodiscard]] bool Empty() const { return errors_.empty(); }
  [[nodiscard]] std::size_t Size() const { return errors_.size(); }
  [[nodiscard]] const std::vector<Error>& Errors() const { return errors_; }
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] Error AsError() const { return Error(Text()); }

 private:
  std::vector<Error> errors_;
};

// The outcome of an operation without a value: success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

inline Status OkStatus() { return {}; }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)
  // A status converts only through its error: a successful one has no value
  // to give, and must not turn into an empty failure.
  Result(Status s) = delete;

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }
  [[nodiscard]] Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

// The text of errno `err` as the C library gives it.
[[nodiscard]] std::string ErrnoText(int err);

// An error for a failed system call on a path, in the form "open /x: No such file or directory".
[[nodiscard]] Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace quorl
