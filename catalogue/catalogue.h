#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

// The one connection to the catalogue file (`ImageslistConnection`) with its three
// statements. Opens implicitly on first use; every statement runs under one lock, so
// request threads and the window thread never use the connection at once.
class TCatalogue {
public:
    static const char* const InsertSql;
    static const char* const MaxImageIdSql;
    static const char* const SelectImageByIdSql;

    TCatalogue() = default;
    ~TCatalogue();
    TCatalogue(const TCatalogue&) = delete;
    TCatalogue& operator=(const TCatalogue&) = delete;

    // Setting the path closes an open connection, even when the path is the same.
    void SetDatabase(const QString& path);
    QString Database() const;
    void Open();
    void Close();

    // `FDInsert`, kept prepared until the connection closes. Raises on failure.
    void Insert(int32_t imageId, const QString& fileName);
    // `FDMAXImageID`: the MAXINDEX column as text, empty for NULL. Raises on failure.
    QString MaxImageIdText();
    // A fresh `FDSelectImageByID` query: FILENAME of the first row, empty when none.
    QString SelectFileName(int32_t imageId);
    // The value of a pragma on the open connection (for checking how it was opened).
    QString PragmaValue(const QString& name);

    // Replaces the file behind the connection: closes it, runs `meanwhile`, then opens
    // `path`, with no statement of another thread in between.
    void Replace(const QString& path, const std::function<void()>& meanwhile);

private:
    void OpenLocked();
    void CloseLocked();
    [[noreturn]] void Fail(int code) const;
    // The first column of the first row of a query, empty when there is none or NULL.
    QString FirstColumnText(const char* sql);

    mutable std::recursive_mutex FMutex;
    QString FPath;
    sqlite3* FDb = nullptr;
    sqlite3_stmt* FInsert = nullptr;
};
