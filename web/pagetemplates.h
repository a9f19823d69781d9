#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

// The values that fill a page template, read from the model once per request.
struct TTemplateValues {
    QString Port;
    QString MyIP;
    QString Interval;
    QString EffectSec;
    QString ImagesPath;
    int32_t TotalImages = 0;
    QDateTime Now;
};

// Replaces the eleven placeholders in their fixed order, each without regard to letter
// case, every later step working on the text the earlier ones produced.
QString FillTemplate(int32_t q, const QString& fileName, const QString& templateText,
                     const TTemplateValues& values);

// The file's place below the base folder as HTML: the names escaped, one "<br>" in
// front of each level.
QString FolderHtml(const QString& fileName, const QString& imagesPath);

// The file's modification time in the system locale's short date and long time (the
// time left out at exactly midnight); empty when there is no readable file.
QString FileDateText(const QString& fileName);

// A page template as served: its lines, each ended by CR LF. Names are the template
// files' base names (MemoOptions, Memo2, MemoBasePage, MemoBasePage2, MemoBasePage3, MemoKiosk).
const QString& TemplateText(const QString& name);
