#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

struct FIBITMAP;

// Real JPEG files for the tests, made with FreeImage. `pixel(x, y)` gives 0xRRGGBB
// (or the grey level for 8-bit pictures); y counts from the top.
void WriteJpeg(const QString& path, int width, int height, int bpp,
               const std::function<unsigned(int x, int y)>& pixel, int dotsPerInch = 72);

// A bitmap filled the same way, for resampling checks.
FIBITMAP* MakeBitmap(int width, int height, int bpp, const std::function<unsigned(int x, int y)>& pixel);

// 0xRRGGBB (or the grey level) of a pixel, y from the top.
unsigned PixelAt(FIBITMAP* bitmap, int x, int y);

struct TJpegInfo {
    bool Valid = false;
    int Width = 0, Height = 0;
    bool Baseline = false, Progressive = false;
    int Components = 0;
    std::vector<int> Sampling;           // per component: horizontal*16 + vertical
    std::vector<std::vector<int>> Quant; // tables in natural order of the stream (zigzag)
    bool Jfif = false;
    int JfifUnits = -1, JfifXDensity = 0;
    bool Exif = false, Icc = false, Comment = false;
};

// Walks the markers of a JPEG stream.
TJpegInfo InspectJpeg(const QByteArray& bytes);

// Inserts an EXIF block with the given orientation right after SOI.
QByteArray WithExifOrientation(const QByteArray& jpeg, int orientation);

// The IJG example tables (zigzag order) scaled to a quality, as libjpeg does.
std::vector<int> ScaledStandardTable(bool chroma, int quality);
