#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file's content whole: written aside in the same folder, synced and
// renamed over the old file, so that a crash or a full disk leaves either the old
// content or the new, never a part. Where the folder forbids the file aside but the
// file itself may be written, it is written in place. Raises "Cannot create file ..."
// or "Cannot write file ..." naming the path and the reason; the old file then stays.
void WriteFileWhole(const QString& path, const QByteArray& bytes);

// Writes every byte, retrying where the system wrote only part; false with errno set
// when a write fails (a full disk, a file size limit). `written` gets how many bytes
// did go out either way.
bool WriteAll(int fd, const QByteArray& bytes, qsizetype* written = nullptr);

// Owns an open descriptor and closes it once, however the scope ends.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd = -1) : FFd(fd) {}
    ~TFileDescriptor() { Close(); }
    TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(other.Release()) {}
    TFileDescriptor& operator=(TFileDescriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            FFd = other.Release();
        }
        return *this;
    }

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    // Gives the descriptor up without closing it.
    int Release();
    // Closes now: 0, or -1 with errno set.
    int Close();

private:
    int FFd;
};
