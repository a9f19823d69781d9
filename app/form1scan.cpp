// The folder scan of the model.
#include "app/form1.h"

#include "catalogue/folderscan.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

void TForm1::SetFolderChooser(TFolderChooser chooser)
{
    FChooseFolder = std::move(chooser);
}

void TForm1::Button1Click()
{
    // With no chooser set, or a chooser that returns nothing, the click ends with no scan.
    if (!QFileInfo(Text(edtImagesPath)).isDir()) {
        const std::optional<QString> chosen = FChooseFolder
            ? FChooseFolder(QStringLiteral("Select Images Base Directory"), Text(edtImagesPath))
            : std::nullopt;
        if (!chosen)
            return;
        SetText(edtImagesPath, *chosen);
    }
    // After start-up TotalImages holds the highest stored id, and AddImage uses it as the next id;
    // stepping it avoids reusing that id.
    if (TotalImages != 0)
        ++TotalImages;
    Log(QStringLiteral("Initiate a rescan of directories, adding directories."));

    auto setCaption = [this](const QString& caption) {
        FButton1Caption = caption;
        emit button1CaptionChanged();
    };
    // AddImage lets events run, so a second click can arrive mid-scan. That click only flips the
    // caption to canceling, which ScanFolder checks at each folder, and the first click's run then
    // puts the caption back.
    if (FButton1Caption == CaptionCancelScan) {
        setCaption(CaptionCanceling);
    } else if (FButton1Caption == CaptionScan) {
        setCaption(CaptionCancelScan);
        try {
            // Holds the (device, inode) of each folder on the current descent, and starts empty
            // for each scan.
            FScanPath.clear();
            ScanFolder(Text(edtImagesPath));
        } catch (...) {
            setCaption(CaptionScan);
            SaveSettings();
            throw;
        }
        setCaption(CaptionScan);
        SaveSettings();
    }
    Log(QStringLiteral("Rescan done successfuly, Total Images: ") + QString::number(TotalImages));
}

void TForm1::ScanFolder(const QString& folder)
{
    if (IsExcluded(folder, Lines(memoExclude)))
        return;
    if (FButton1Caption == CaptionCanceling)
        return;

    const TFolderListing listing = ListFolder(folder);
    struct stat self {};
    const bool known = ::stat(QFile::encodeName(folder).constData(), &self) == 0;
    if (known)
        FScanPath.emplace_back(self.st_dev, self.st_ino);
    // Pops this folder's id on every way out, an exception included, so the path stays in step
    // with the recursion.
    struct TLeave {
        std::vector<std::pair<quint64, quint64>>& path;
        bool known;
        ~TLeave()
        {
            if (known && !path.empty())
                path.pop_back();
        }
    } leave{FScanPath, known};

    for (const QString& name : listing.Unrepresentable)
        Log(QStringLiteral("Skipped, name is not valid UTF-8: ") + JoinPath(folder, name));
    for (const QString& name : listing.Files) {
        if (IsJpegName(name))
            AddImage(JoinPath(folder, name));
    }
    for (const QString& name : listing.Folders) {
        const QString sub = JoinPath(folder, name);
        // A link back to a folder on the current path would repeat it without end.
        struct stat target {};
        // stat follows links, so a link to an ancestor has that ancestor's id. A folder that
        // cannot be stat'ed is still scanned.
        if (::stat(QFile::encodeName(sub).constData(), &target) == 0) {
            const std::pair<quint64, quint64> id(target.st_dev, target.st_ino);
            if (std::find(FScanPath.begin(), FScanPath.end(), id) != FScanPath.end())
                continue;
        }
        ScanFolder(sub);
    }
}
