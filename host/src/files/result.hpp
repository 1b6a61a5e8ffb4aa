// A value or an error text: every failure of the file services is a text
// that the command passes on, so nothing richer is needed.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pondle::files {

struct Error {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T v) : value_(std::move(v)) {}
    Result(Error e) : error_(std::move(e.text)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// "<strerror> (os error <n>)", the form every command quotes system errors in.
std::string os_error_text(int err);
inline Error os_error(int err) { return Error{os_error_text(err)}; }

}  // namespace pondle::files
