/*
 * Wraps one SQLite connection whose path, handle and cached insert statement are guarded by a
 * recursive mutex: each public method locks, opens the connection on demand through OpenLocked,
 * runs its statement and turns SQLite errors into Exception through Fail. Closing finalises the
 * cached insert before closing the handle, and any change of path closes first. Replace holds the
 * lock across the close, the caller's step, the path change and the reopen, which works because
 * the mutex is recursive and SetDatabase can lock it again.
 */
#include "catalogue/catalogue.h"

#include "app/exception.h"

#include <sqlite3.h>

const char* const TCatalogue::InsertSql =
    "insert into IMAGES (IMAGEID, FILENAME) values (:imageid, :filename);";
const char* const TCatalogue::MaxImageIdSql = "select MAX(IMAGEID) as 'MAXINDEX' from IMAGES;";
const char* const TCatalogue::SelectImageByIdSql = "select * from IMAGES where IMAGEID=:imageid;";

namespace {

// Finalises a statement however the caller leaves.
struct TStatement {
    // Starts null, so if a prepare fails before assigning, the destructor still runs harmlessly;
    // sqlite3_finalize accepts a null statement.
    sqlite3_stmt* Handle = nullptr;
    ~TStatement() { sqlite3_finalize(Handle); }
};

QString ColumnText(sqlite3_stmt* statement, int column)
{
    // The text is fetched before the byte count, so the count measures the UTF-8 form; a NULL
    // value gives a null pointer and so an empty QString.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(statement, column)) : QString();
}

}  // namespace

TCatalogue::~TCatalogue()
{
    Close();
}

void TCatalogue::SetDatabase(const QString& path)
{
    std::lock_guard lock(FMutex);
    CloseLocked();
    FPath = path;
}

QString TCatalogue::Database() const
{
    std::lock_guard lock(FMutex);
    return FPath;
}

void TCatalogue::Replace(const QString& path, const std::function<void()>& meanwhile)
{
    std::lock_guard lock(FMutex);
    CloseLocked();
    meanwhile();
    // SetDatabase locks FMutex a second time, which the recursive mutex permits; its close does
    // nothing here because the handle is already null.
    SetDatabase(path);
    OpenLocked();
}

void TCatalogue::Open()
{
    std::lock_guard lock(FMutex);
    OpenLocked();
}

void TCatalogue::Close()
{
    std::lock_guard lock(FMutex);
    CloseLocked();
}

void TCatalogue::Fail(int code) const
{
    // With an open handle the connection's last message is the more specific one; without one,
    // only the result code can be described.
    const char* message = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(code);
    throw Exception(QString::fromUtf8(message));
}

void TCatalogue::OpenLocked()
{
    // Every public call passes through here, so this early return keeps a single connection open
    // instead of opening a new one each time.
    if (FDb)
        return;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(FPath.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle that carries the message; it is closed before
        // raising, so FDb stays null and the next call tries again.
        const QString message = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        throw Exception(message);
    }
    FDb = db;
    char* error = nullptr;
    const int pragmas = sqlite3_exec(FDb,
                                     "PRAGMA cache_size = 10000;"
                                     "PRAGMA locking_mode = EXCLUSIVE;"
                                     "PRAGMA synchronous = OFF;"
                                     "PRAGMA journal_mode = DELETE;"
                                     "PRAGMA foreign_keys = ON;",
                                     nullptr, nullptr, &error);
    if (pragmas != SQLITE_OK) {
        const QString message = QString::fromUtf8(error ? error : sqlite3_errstr(pragmas));
        sqlite3_free(error);
        CloseLocked();
        throw Exception(message);
    }
}

void TCatalogue::CloseLocked()
{
    // sqlite3_close refuses with SQLITE_BUSY while a prepared statement remains, so FInsert is
    // finalised first; both calls accept null.
    sqlite3_finalize(FInsert);
    FInsert = nullptr;
    sqlite3_close(FDb);
    FDb = nullptr;
}

void TCatalogue::Insert(int32_t imageId, const QString& fileName)
{
    std::lock_guard lock(FMutex);
    OpenLocked();
    if (!FInsert) {
        const int rc = sqlite3_prepare_v2(FDb, InsertSql, -1, &FInsert, nullptr);
        if (rc != SQLITE_OK)
            Fail(rc);
    }
    // The kept statement is reused for every insert, so any earlier state and bindings are cleared
    // before the new values are bound.
    sqlite3_reset(FInsert);
    sqlite3_clear_bindings(FInsert);
    const QByteArray name = fileName.toUtf8();
    sqlite3_bind_int(FInsert, sqlite3_bind_parameter_index(FInsert, ":imageid"), imageId);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because `name` is destroyed when this call
    // returns.
    sqlite3_bind_text(FInsert, sqlite3_bind_parameter_index(FInsert, ":filename"), name.constData(),
                      static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(FInsert);
    // Reset straight after stepping so the kept statement is not left active between calls; the
    // step's result code was saved beforehand.
    sqlite3_reset(FInsert);
    if (rc != SQLITE_DONE)
        Fail(rc);
}

QString TCatalogue::FirstColumnText(const char* sql)
{
    std::lock_guard lock(FMutex);
    OpenLocked();
    TStatement query;
    int rc = sqlite3_prepare_v2(FDb, sql, -1, &query.Handle, nullptr);
    if (rc != SQLITE_OK)
        Fail(rc);
    rc = sqlite3_step(query.Handle);
    // MAX over an empty table still yields one row holding NULL, which ColumnText turns into an
    // empty string.
    if (rc == SQLITE_ROW)
        return ColumnText(query.Handle, 0);
    if (rc != SQLITE_DONE)
        Fail(rc);
    return {};
}

QString TCatalogue::MaxImageIdText()
{
    return FirstColumnText(MaxImageIdSql);
}

QString TCatalogue::SelectFileName(int32_t imageId)
{
    std::lock_guard lock(FMutex);
    OpenLocked();
    TStatement query;
    int rc = sqlite3_prepare_v2(FDb, SelectImageByIdSql, -1, &query.Handle, nullptr);
    if (rc != SQLITE_OK)
        Fail(rc);
    sqlite3_bind_int(query.Handle, sqlite3_bind_parameter_index(query.Handle, ":imageid"), imageId);
    rc = sqlite3_step(query.Handle);
    // No row for this id is not an error; the caller gets an empty string.
    if (rc == SQLITE_DONE)
        return {};
    if (rc != SQLITE_ROW)
        Fail(rc);
    // `select *` gives no fixed column position, so FILENAME is found by a case-insensitive match
    // on the column name.
    for (int column = 0; column < sqlite3_column_count(query.Handle); ++column) {
        if (sqlite3_stricmp(sqlite3_column_name(query.Handle, column), "FILENAME") == 0)
            return ColumnText(query.Handle, column);
    }
    throw Exception(QStringLiteral("Field 'FILENAME' not found"));
}

QString TCatalogue::PragmaValue(const QString& name)
{
    return FirstColumnText(("PRAGMA " + name.toLatin1() + ";").constData());
}
