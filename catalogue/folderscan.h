#pragma once

#include <QString>
#include <QStringList>

// One folder's entries in the order the file system lists them (nothing sorted),
// dot-files included, links followed to tell folders from files.
struct TFolderListing {
    QStringList Files;
    QStringList Folders;  // without "." and ".."
    // Entries whose names are not valid UTF-8: a path made from them would not name
    // them again. Shown with the invalid bytes as \xHH escapes.
    QStringList Unrepresentable;
};

// The bytes of a name as text: valid UTF-8 decoded, every other byte as \xHH.
QString ShowNameBytes(const QByteArray& name);

// Raises when the folder cannot be listed because it is gone or its name is too
// long; a folder that exists but cannot be read lists as empty.
TFolderListing ListFolder(const QString& folder);

// The folder path and an entry name joined by one "/".
QString JoinPath(const QString& folder, const QString& name);

// True for names whose extension (from the last "." of the name) is ".jpg" in any
// ASCII letter case: "a.JPG" and ".jpg" are taken, "a.jpeg" and "a.jpg.bak" are not.
bool IsJpegName(const QString& name);

// True when one of the lines, ASCII-lower-cased and untrimmed, occurs in the
// lower-cased folder path; an empty line never matches.
bool IsExcluded(const QString& folder, const QStringList& exclusions);
