#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velquon::util {

// An error value: operations return these and log where they happen.
struct Error {
    // Busy: the database is locked by another connection; trying again later may succeed.
    enum class Kind { Failed, NotFound, Busy };
    Kind kind = Kind::Failed;
    std::string message;

    static Error Failed(std::string msg) { return Error{Kind::Failed, std::move(msg)}; }
    static Error NotFound(std::string msg) { return Error{Kind::NotFound, std::move(msg)}; }
    static Error Busy(std::string msg) { return Error{Kind::Busy, std::move(msg)}; }
    bool IsNotFound() const { return kind == Kind::NotFound; }
    bool IsBusy() const { return kind == Kind::Busy; }
};

// Success or an error.
class Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design
    static Status Ok() { return Status(); }
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }
    const std::string& message() const {
        static const std::string empty;
        return error_ ? error_->message : empty;
    }
    bool IsNotFound() const { return error_ && error_->IsNotFound(); }
    bool IsBusy() const { return error_ && error_->IsBusy(); }

private:
    std::optional<Error> error_;
};

// A value or an error.
template <typename T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit by design
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    const std::string& message() const {
        static const std::string empty;
        return ok() ? empty : std::get<1>(v_).message;
    }
    bool IsNotFound() const { return !ok() && std::get<1>(v_).IsNotFound(); }
    bool IsBusy() const { return !ok() && std::get<1>(v_).IsBusy(); }
    Status status() const { return ok() ? Status() : Status(error()); }

private:
    std::variant<T, Error> v_;
};

}  // namespace velquon::util
