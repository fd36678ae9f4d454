#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

struct sqlite3;

namespace velquon::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A second, private connection to a database file, to build old layouts, read the schema
// and plant failures (triggers) behind the program's back.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void Exec(const std::string& sql);  // fails the test on error
    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> Column(const std::string& sql);
    std::string Text(const std::string& sql);  // first row, first column; empty without rows
    int64_t Int(const std::string& sql);
    // Column names of a table, in their order.
    std::vector<std::string> Columns(const std::string& table);

private:
    sqlite3* db_ = nullptr;
};

// A program folder with the database open in it.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dbFile() const { return dir_.path() / "data" / "app.db"; }
    RawDb& raw();

    TempDir dir_;

private:
    std::unique_ptr<RawDb> raw_;
};

}  // namespace velquon::testing
