/*
 * Supplies the database test fixture. Each test gets a fresh temporary folder, storage::Init opens
 * the program's database there, and RawDb gives tests a second SQLite connection to the same file
 * for direct reads and writes. The helpers record failures with ADD_FAILURE instead of aborting
 * the test.
 */
#include "support/db_fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include "logger/logger.h"
#include "storage/database.h"

namespace velquon::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velquon-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

RawDb::RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db_);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
}

std::vector<std::string> RawDb::Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        // sqlite3_column_text gives a null pointer for SQL NULL, written here as the text NULL.
        out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
}

std::string RawDb::Text(const std::string& sql) {
    auto col = Column(sql);
    return col.empty() ? "" : col.front();
}

int64_t RawDb::Int(const std::string& sql) { return std::stoll(Text(sql)); }

std::vector<std::string> RawDb::Columns(const std::string& table) {
    return Column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

void DbTest::SetUp() { ASSERT_TRUE(storage::Init(dir_.path().string()).ok()); }

void DbTest::TearDown() {
    // The raw connection is closed before storage::Close, so no second handle stays open on the
    // file.
    raw_.reset();
    storage::Close();
}

RawDb& DbTest::raw() {
    // Opened on first use, after SetUp's storage::Init has run.
    if (!raw_) raw_ = std::make_unique<RawDb>(dbFile());
    return *raw_;
}

}  // namespace velquon::testing
