#include "tests/jpegfixtures.h"

#include "app/exception.h"
#include "web/mymemorystream.h"
#include "web/picture.h"

#include <QFile>
#include <QTemporaryDir>

#include <FreeImage.h>

#include <algorithm>
#include <cmath>

#include "tests/support.h"

#include <gtest/gtest.h>

namespace {

unsigned Gradient(int x, int y)
{
    return (unsigned((x * 7) & 0xFF) << 16) | (unsigned((y * 5) & 0xFF) << 8) | unsigned((x + y) & 0xFF);
}


class PictureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitialisePictureCodecs(nullptr); }

    QString Jpeg(const char* name, int width, int height, int bpp = 24, int dpi = 72)
    {
        const QString path = FDir.filePath(QLatin1String(name));
        WriteJpeg(path, width, height, bpp, bpp == 8 ? [](int x, int y) { return unsigned((x ^ y) & 0xFF); }
                                                     : std::function<unsigned(int, int)>(Gradient), dpi);
        return path;
    }

    // A copy of `plain` named `name` with an EXIF block carrying the orientation.
    QString WithOrientation(const QString& plain, int orientation, const QString& name)
    {
        const QString path = FDir.filePath(name);
        QFile out(path);
        if (out.open(QIODevice::WriteOnly))
            out.write(WithExifOrientation(ReadAll(plain), orientation));
        return path;
    }

    QTemporaryDir FDir;
};

}  // namespace

TEST_F(PictureTest, ScalesToTheHeightWithTruncatedWidth)
{
    const struct {
        int width, height;
        bool resize;
        int rh;
        int outWidth, outHeight;
    } cases[] = {
        {4000, 3000, true, 600, 800, 600},
        {3000, 4000, true, 600, 450, 600},
        {1001, 3, true, 2, 667, 2},
        {120, 50, true, 200, 480, 200},   // enlarged
        {120, 50, false, 0, 120, 50},     // the height is ignored when not resizing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 rh %3").arg(c.width).arg(c.height).arg(c.rh).toStdString());
        const QString file = Jpeg("in.jpg", c.width, c.height);
        const QByteArray body = TMyMemoryStream(file, c.resize, c.rh).Take();
        const TJpegInfo info = InspectJpeg(body);
        ASSERT_TRUE(info.Valid);
        EXPECT_EQ(info.Width, c.outWidth);
        EXPECT_EQ(info.Height, c.outHeight);
        EXPECT_NE(body, ReadAll(file));  // always decoded and encoded again
    }
    EXPECT_EQ(TMyMemoryStream::TargetWidth(2, 1001, 3), 667);
}

TEST_F(PictureTest, EncodesBaseline420AtQuality80WithOnlyJfif)
{
    const QByteArray body = TMyMemoryStream(Jpeg("in.jpg", 64, 48, 24, 300), false, 0).Take();
    const TJpegInfo info = InspectJpeg(body);
    ASSERT_TRUE(info.Valid);
    EXPECT_TRUE(info.Baseline);
    EXPECT_FALSE(info.Progressive);
    ASSERT_EQ(info.Components, 3);
    EXPECT_EQ(info.Sampling, (std::vector<int>{0x22, 0x11, 0x11}));
    ASSERT_EQ(info.Quant.size(), 2u);
    EXPECT_EQ(info.Quant[0], ScaledStandardTable(false, 80));
    EXPECT_EQ(info.Quant[1], ScaledStandardTable(true, 80));
    EXPECT_TRUE(info.Jfif);
    EXPECT_EQ(info.JfifUnits, 1);
    EXPECT_EQ(info.JfifXDensity, 300);
    EXPECT_FALSE(info.Exif);
    EXPECT_FALSE(info.Icc);
    EXPECT_FALSE(info.Comment);
}

TEST_F(PictureTest, GreyscaleStaysOneComponent)
{
    const QByteArray body = TMyMemoryStream(Jpeg("grey.jpg", 300, 200, 8), true, 100).Take();
    const TJpegInfo info = InspectJpeg(body);
    ASSERT_TRUE(info.Valid);
    EXPECT_EQ(info.Components, 1);
    EXPECT_EQ(info.Width, 150);
    EXPECT_EQ(info.Quant[0], ScaledStandardTable(false, 80));
}

TEST_F(PictureTest, ExifOrientationIsIgnoredAndDropped)
{
    const QString plain = Jpeg("plain.jpg", 40, 20);
    const QString rotated = WithOrientation(plain, 6, QStringLiteral("rotated.jpg"));
    ASSERT_TRUE(InspectJpeg(ReadAll(rotated)).Exif);

    const TJpegInfo info = InspectJpeg(TMyMemoryStream(rotated, false, 0).Take());
    ASSERT_TRUE(info.Valid);
    EXPECT_EQ(info.Width, 40);
    EXPECT_EQ(info.Height, 20);
    EXPECT_FALSE(info.Exif);
}

namespace {

// The nearest of the four quadrant colours of the orientation fixture.
char QuadrantColour(unsigned rgb)
{
    const int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
    if (r > 160 && g > 160 && b > 160)
        return 'W';
    return r >= g && r >= b ? 'R' : g >= b ? 'G' : 'B';
}

}  // namespace

// Asked for, the picture is turned upright by each of the eight orientations; the
// served JPEG still carries no EXIF. Stored: red, green over blue, white.
TEST_F(PictureTest, ExifRotationTurnsEachOrientationUpright)
{
    const QString plain = FDir.filePath(QStringLiteral("quadrants.jpg"));
    WriteJpeg(plain, 64, 32, 24, [](int x, int y) {
        return y < 16 ? (x < 32 ? 0xFF0000u : 0x00FF00u) : (x < 32 ? 0x0000FFu : 0xFFFFFFu);
    });
    const struct {
        int orientation;
        int width, height;
        char topLeft, topRight;
    } cases[] = {
        {1, 64, 32, 'R', 'G'}, {2, 64, 32, 'G', 'R'}, {3, 64, 32, 'W', 'B'}, {4, 64, 32, 'B', 'W'},
        {5, 32, 64, 'R', 'B'}, {6, 32, 64, 'B', 'R'}, {7, 32, 64, 'W', 'G'}, {8, 32, 64, 'G', 'W'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const QString path = WithOrientation(plain, c.orientation, QStringLiteral("o%1.jpg").arg(c.orientation));

        const QByteArray served = TMyMemoryStream(path, false, 0, true, true).Take();
        const TJpegInfo info = InspectJpeg(served);
        ASSERT_TRUE(info.Valid);
        EXPECT_FALSE(info.Exif);
        FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(served.constData())),
                                                static_cast<DWORD>(served.size()));
        FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory);
        FreeImage_CloseMemory(memory);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(int(FreeImage_GetWidth(bitmap)), c.width);
        EXPECT_EQ(int(FreeImage_GetHeight(bitmap)), c.height);
        EXPECT_EQ(QuadrantColour(PixelAt(bitmap, 4, 4)), c.topLeft);
        EXPECT_EQ(QuadrantColour(PixelAt(bitmap, c.width - 5, 4)), c.topRight);
        FreeImage_Unload(bitmap);
    }
}

// The resize rule applies to the upright picture (a quarter turn swaps the sides the
// width is reckoned from); without the flag the stored orientation stays.
TEST_F(PictureTest, ResizeFollowsTheUprightPicture)
{
    const QString plain = Jpeg("wide.jpg", 4000, 3000);
    const QString turned = WithOrientation(plain, 6, QStringLiteral("turned.jpg"));
    const struct {
        bool resize, rotate;
        int width, height;
    } cases[] = {
        {true, true, 450, 600}, {true, false, 800, 600}, {false, true, 3000, 4000}, {false, false, 4000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.resize) + " " + std::to_string(c.rotate));
        const TJpegInfo info = InspectJpeg(TMyMemoryStream(turned, c.resize, 600, true, c.rotate).Take());
        EXPECT_EQ(info.Width, c.width);
        EXPECT_EQ(info.Height, c.height);
    }
}

TEST_F(PictureTest, UnreadableFilesGiveAnEmptyBody)
{
    const QString empty = FDir.filePath(QStringLiteral("empty.jpg"));
    QFile(empty).open(QIODevice::WriteOnly);
    const QString text = FDir.filePath(QStringLiteral("text.jpg"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a picture\n");
    file.close();
    for (const QString& path : {empty, text, FDir.filePath(QStringLiteral("missing.jpg")), FDir.path()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(TMyMemoryStream(path, true, 100).Data().isEmpty());
    }
    // The extension picks the codec, in any letter case.
    ASSERT_TRUE(QFile::copy(Jpeg("a.jpg", 30, 20), FDir.filePath(QStringLiteral("CAPS.JPG"))));
    EXPECT_EQ(InspectJpeg(TMyMemoryStream(FDir.filePath(QStringLiteral("CAPS.JPG")), false, 0).Take()).Width, 30);
}

TEST_F(PictureTest, TargetBelowOnePixelIsOutOfResources)
{
    const QString file = Jpeg("tall.jpg", 10, 400);
    for (const int rh : {0, -5, 20}) {  // 20 * 10 / 400 truncates to 0
        SCOPED_TRACE(rh);
        try {
            TMyMemoryStream stream(file, true, rh);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Out of resources"));
        }
    }
    EXPECT_EQ(InspectJpeg(TMyMemoryStream(file, false, 0).Take()).Height, 400);
}

TEST(Resample, NearestNeighbourUpTo1024PixelsAreaAveragingAbove)
{
    // Columns alternate black and white: shrinking either drops columns (pure black
    // or white stays) or averages them to grey.
    auto stripes = [](int x, int) { return x % 2 ? 0xFFFFFFu : 0u; };
    const TPicture small(MakeBitmap(32, 32, 24, stripes));  // 1024 pixels
    const TPicture halfSmall = ResizePicture(small, 16, 32);
    for (int x = 0; x < 16; ++x)
        EXPECT_EQ(PixelAt(halfSmall.Bitmap(), x, 5), 0u) << x;
    const TPicture large(MakeBitmap(33, 32, 24, stripes));  // 1056 pixels
    const TPicture thirdLarge = ResizePicture(large, 11, 32);
    for (int x = 0; x < 11; ++x)
        EXPECT_EQ(PixelAt(thirdLarge.Bitmap(), x, 5), x % 2 ? 0xAAAAAAu : 0x555555u) << x;

    // Greyscale always takes nearest neighbour, however large.
    const TPicture grey(MakeBitmap(200, 100, 8, [](int x, int) { return x % 2 ? 200u : 10u; }));
    const TPicture halfGrey = ResizePicture(grey, 100, 50);
    EXPECT_EQ(halfGrey.BitsPerPixel(), 8);
    for (int x = 0; x < 100; ++x)
        EXPECT_EQ(PixelAt(halfGrey.Bitmap(), x, 7), 10u) << x;
}

TEST(Resample, AreaAveragingWeighsPartialPixels)
{
    // Three columns 0, 90, 180 to two: each output takes 1.5 source columns.
    const TPicture source(MakeBitmap(3, 400, 24, [](int x, int) { return unsigned(x * 90) * 0x010101u; }));
    const TPicture out = ResizePicture(source, 2, 400);
    EXPECT_EQ(PixelAt(out.Bitmap(), 0, 0), 30u * 0x010101u);   // (0 + 90/2) / 1.5
    EXPECT_EQ(PixelAt(out.Bitmap(), 1, 0), 150u * 0x010101u);  // (90/2 + 180) / 1.5
    // Enlarging repeats pixels without inventing colours inside a source pixel.
    const TPicture big = ResizePicture(source, 9, 400);
    EXPECT_EQ(PixelAt(big.Bitmap(), 0, 0), 0u);
    EXPECT_EQ(PixelAt(big.Bitmap(), 4, 0), 90u * 0x010101u);
    EXPECT_EQ(PixelAt(big.Bitmap(), 8, 0), 180u * 0x010101u);
}

namespace {

// Something like a photograph: detail at every scale with less of it the finer it is
// (amplitude in proportion to wavelength, as in natural scenes), hard edges, and
// colour that changes slowly (as in photographs, and as 4:2:0 sampling assumes).
unsigned PhotoLike(int x, int y)
{
    double luma = 120 + ((x / 97 + y / 61) % 2 ? 25 : -25);
    for (double wavelength = 800; wavelength >= 4; wavelength /= 2) {
        const double k = 6.2832 / wavelength;
        luma += wavelength / 16 * std::sin(k * (0.8 * x + 0.6 * y) + wavelength) * std::cos(k * (0.6 * x - 0.8 * y));
    }
    const double cb = 30 * std::sin(x / 400.0 + y / 300.0), cr = 30 * std::cos(x / 350.0 - y / 500.0);
    auto clamp = [](double v) { return static_cast<unsigned>(std::clamp(v, 0.0, 255.0)); };
    return (clamp(luma + 1.402 * cr) << 16) | (clamp(luma - 0.344 * cb - 0.714 * cr) << 8) | clamp(luma + 1.772 * cb);
}

double MeanAbsoluteDifference(const QByteArray& a, const QByteArray& b)
{
    auto load = [](const QByteArray& bytes) {
        FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData())),
                                                static_cast<DWORD>(bytes.size()));
        FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, JPEG_ACCURATE);
        FreeImage_CloseMemory(memory);
        return bitmap;
    };
    FIBITMAP* first = load(a);
    FIBITMAP* second = load(b);
    double sum = 0;
    const int width = static_cast<int>(FreeImage_GetWidth(first)), height = static_cast<int>(FreeImage_GetHeight(first));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned p = PixelAt(first, x, y), q = PixelAt(second, x, y);
            for (int shift = 0; shift < 24; shift += 8)
                sum += std::abs(int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF));
        }
    }
    FreeImage_Unload(first);
    FreeImage_Unload(second);
    return sum / (3.0 * width * height);
}

}  // namespace

TEST(DecodeScale, PicksTheSmallestScaleThatStaysAtLeastAsHigh)
{
    const struct {
        int format, width, height;
        unsigned bpp;
        int target, scale;
    } cases[] = {
        {FIF_JPEG, 5640, 3172, 24, 900, 2},   // 1/4 would give 793 rows
        {FIF_JPEG, 5640, 3172, 24, 793, 4},
        {FIF_JPEG, 5640, 3172, 24, 396, 8},
        {FIF_JPEG, 5640, 3172, 24, 1586, 2},  // exactly half
        {FIF_JPEG, 5640, 3172, 24, 1587, 1},  // more than half: in full
        {FIF_JPEG, 3000, 4000, 24, 500, 8},
        {FIF_JPEG, 4000, 3000, 8, 300, 1},    // grey is resized by nearest neighbour
        {FIF_JPEG, 40, 30, 24, 15, 1},        // scaled it would no longer be averaged
        {FIF_PNG, 4000, 3000, 24, 300, 1},
        {FIF_JPEG, 4000, 3000, 24, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " to " << c.target);
        EXPECT_EQ(DecodeScale(c.format, c.width, c.height, c.bpp, c.target), c.scale);
    }
}

// Decoding nearer the size shown changes nothing but resampling noise: the same size,
// the same encoding, pixels within a few levels of a full decode.
TEST_F(PictureTest, ScaledDecodeMatchesAFullDecodeWithinNoise)
{
    const struct {
        int width, height, rh, outWidth;
    } cases[] = {
        {2820, 1586, 700, 1244},   // 1/2
        {2000, 1500, 300, 400},    // 1/4
        {1500, 2000, 250, 187},    // 1/8, upright
        {1999, 1333, 333, 499},    // sizes that do not divide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " to " << c.rh);
        const QString file = FDir.filePath(QStringLiteral("photo.jpg"));
        WriteJpeg(file, c.width, c.height, 24, PhotoLike, 300);
        const QByteArray scaled = TMyMemoryStream(file, true, c.rh).Take();
        const QByteArray full = TMyMemoryStream(file, true, c.rh, false).Take();
        const TJpegInfo a = InspectJpeg(scaled), b = InspectJpeg(full);
        ASSERT_TRUE(a.Valid && b.Valid);
        EXPECT_EQ(a.Width, c.outWidth);
        EXPECT_EQ(a.Height, c.rh);
        EXPECT_EQ(b.Width, c.outWidth);
        EXPECT_EQ(b.Height, c.rh);
        EXPECT_EQ(a.Sampling, b.Sampling);
        EXPECT_EQ(a.Quant, b.Quant);
        EXPECT_EQ(a.JfifXDensity, b.JfifXDensity);
        EXPECT_TRUE(a.Baseline);
        const double difference = MeanAbsoluteDifference(scaled, full);
        EXPECT_LT(difference, 3.0);
        EXPECT_GT(difference, 0.0);  // the scaled path was really taken
    }
}

// A frame header may claim any size: past the limit nothing is decoded, and the
// reason is there for the log.
TEST_F(PictureTest, FrameClaimingTooManyPixelsIsNotDecoded)
{
    const QString file = Jpeg("huge.jpg", 64, 48);
    QByteArray bytes = ReadAll(file);
    const qsizetype sof = bytes.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    // Height and width of the frame, big-endian, after length and precision.
    bytes[sof + 5] = char(20000 >> 8);
    bytes[sof + 6] = char(20000 & 0xFF);
    bytes[sof + 7] = char(20000 >> 8);
    bytes[sof + 8] = char(20000 & 0xFF);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
    out.close();
    for (const bool resize : {false, true}) {
        TMyMemoryStream stream(file, resize, 900);
        EXPECT_TRUE(stream.Data().isEmpty());
        EXPECT_EQ(stream.Refusal(),
                  QStringLiteral("Not decoded, 20000 x 20000 pixels is over the limit of 100 megapixels: ") + file);
    }
    // Right at a lower limit the picture is still decoded.
    TLoadOptions options;
    options.MaxPixels = 64 * 48;
    EXPECT_FALSE(LoadPicture(Jpeg("fits.jpg", 64, 48), options).Picture.Empty());
    options.MaxPixels = 64 * 48 - 1;
    EXPECT_TRUE(LoadPicture(Jpeg("fits.jpg", 64, 48), options).Picture.Empty());
}
