#pragma once

#include <QByteArray>
#include <QString>

// Opens a file for reading only when it is a regular file. The open itself never
// blocks (a FIFO or a device named like a picture would otherwise hold the request
// forever); the descriptor is returned in blocking mode. -1 with errno set otherwise
// (EINVAL for anything that is not a regular file).
int OpenRegularFile(const QString& path);

// The whole regular file; raises "Cannot open file ..." naming the path and the reason.
QByteArray ReadRegularFile(const QString& path);
