#pragma once

#include "app/filenamelist.h"
#include "app/strutils.h"
#include "web/pagetemplates.h"
#include "web/rendercache.h"

#include <QString>
#include <QStringList>

#include <cstdint>

class TServerContainer1;

// What the web actions need from the program, and all they may reach of it.
class IWebHost {
public:
    virtual ~IWebHost() = default;

    // The settings and counts the pages are filled with (the time is the page's own).
    virtual TTemplateValues PageValues() const = 0;
    // The picture of slide `Inx` (looked up, counted and logged as the client's), or
    // the empty name. Never raises.
    virtual QString GetImageFileNameByInx(int32_t Inx, const QString& RemoteIP) = 0;
    // Renders the picture of slide q and the next ahead; counts and shows nothing.
    // With a fit height, as an image request carrying that height renders them.
    virtual void RenderAhead(int32_t q, const QString& fileName, int32_t fitHeight = 0) = 0;
    // The rendering of a picture under the given settings; raises where rendering does.
    // `shrinkOnly`: a picture no taller than `height` keeps its size.
    virtual TRendered RenderSlide(const QString& fileName, bool resize, int32_t height, bool exifRotate,
                                  bool shrinkOnly = false) = 0;
    // The slide numbers an overlay has named, each taken once by its image request.
    virtual TFileNameList& FileNameEntries() = 0;

    // How a slide is scaled.
    struct TScale {
        bool Resize = false;
        int32_t Height = 0;
        bool ShrinkOnly = false;
    };
    struct TImageSettings {
        bool Resize = false;
        QString ResizeHeight;
        bool ExifRotate = false;
        bool AllowListOn = false;
        QStringList AllowList;

        // For a request naming a player's screen height (0: none): down to that height,
        // whatever the resize settings; else as they say, raising when the resize
        // height is no number (whether or not resizing is on).
        TScale ScaleFor(int32_t fitHeight) const
        {
            if (fitHeight > 0)
                return {true, fitHeight, true};
            return {Resize, StrToInt(ResizeHeight), false};
        }
    };
    virtual TImageSettings ImageSettings() const = 0;

    virtual void IncImageReq() = 0;
    // Never raises.
    virtual void Log(const QString& Line) = 0;
    // Ends with a separator.
    virtual QString ProgramFolder() const = 0;
    // The remote-method container, if the program has one.
    virtual TServerContainer1* RemoteMethods() const = 0;
};
