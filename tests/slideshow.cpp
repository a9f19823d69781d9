/*
 * Builds the slideshow fixture. The shipped pictures and the catalogue template are copied into
 * the program folder, and a failed copy throws. The model is then shown once, pointed at the
 * photos folder and given six generated JPEGs, each one pixel wider than the last. Last, a slide
 * order is saved and loaded.
 */
#include "tests/slideshow.h"

#include "tests/jpegfixtures.h"
#include "web/picture.h"

#include <QFile>

#include <stdexcept>

TSlideshow::TSlideshow(TForm1::TWebModuleFactory factory) : Fixture(std::move(factory))
{
    InitialisePictureCodecs(nullptr);
    for (const char* name : {"2leftarrow.png", "2rightarrow.png", "logo.jpg"}) {
        if (!QFile::copy(QStringLiteral(VISTREL_FILES_DIR "/") + QLatin1String(name), Folder.filePath(QLatin1String(name))))
            throw std::runtime_error("cannot copy the shipped pictures");
    }
    if (!QFile::copy(QStringLiteral(VISTREL_TEMPLATE), Model.TemplateFile()))
        throw std::runtime_error("cannot copy the catalogue template");
    Model.SetText(TForm1::edtMyIP, QStringLiteral("127.0.0.1"));
    Model.FirstShow();
    Folder.mkpath(QStringLiteral("photos/2015"));
    Model.SetText(TForm1::edtImagesPath, Folder.filePath(QStringLiteral("photos")));
    // The count is reset before the photos are added and set only after the order is loaded.
    Model.TotalImages = 0;
    for (int i = 0; i < 6; ++i) {
        WriteJpeg(Photo(i), 64 + i, 48, 24, [i](int x, int y) { return unsigned(x * 3 + y * 5 + i * 40) * 0x010203u; });
        Model.AddImage(Photo(i));
    }
    SaveSlideOrder(Model.OrderFile(), BuildSlideOrder(5));
    Model.LoadOrder();
    Model.TotalImages = 5;
}

QString TSlideshow::Photo(int i) const
{
    return Folder.filePath(QStringLiteral("photos/2015/img%1.jpg").arg(i));
}
