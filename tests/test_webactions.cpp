/*
 * End-to-end checks of the server's picture routes, over real HTTP against a running slideshow.
 * Each test drives the same flow. A /meta.html overlay for slide q looks up the photo and stores
 * its path in Model.FileNames under the q text, and it may render ahead. The /image.jpg?q= request
 * that follows takes that entry and serves the JPEG, while a repeat or a missing entry gets the
 * 2leftarrow.png fallback. The tests read Model's counters, activity log and render count to see
 * which steps ran. Between requests they change settings, files and client addresses to cover the
 * allow list, resizing, screen heights and broken files.
 */
#include "tests/jpegfixtures.h"
#include "tests/slideshow.h"

#include "web/mymemorystream.h"


#include <QDir>
#include <QFile>

#include <chrono>
#include <functional>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {


// Turns a QByteArray into std::string so file contents can be compared with THttpReply bodies,
// which are std::string.
std::string Bytes(const QByteArray& bytes)
{
    return bytes.toStdString();
}

// Test fixture with TSlideshow mixed in, so its members can be used unqualified in each TEST_F
// body.
class WebActionsTest : public ::testing::Test, protected TSlideshow {
protected:
    // Sends a bare GET from the given client address rather than Get's default, so the allow-list
    // tests can appear as another host.
    THttpReply From(const char* client, const std::string& target)
    {
        return Exchange(Fixture.Port(), "GET " + target + " HTTP/1.1\r\n\r\n", 5000, false, client);
    }
};

}  // namespace

TEST_F(WebActionsTest, OverlayHandsTheFileNameToOneImageRequest)
{
    // q=05 is read as the number 5 (top_right shows 5/5), and the entry is stored under the text
    // '5', which is why the image request with q=5 below finds it.
    THttpReply overlay = Get(Fixture.Port(), "/meta.html?q=05");
    ASSERT_EQ(overlay.Status, 200);
    EXPECT_NE(overlay.Body.find("<div id=\"top_right\">5/5</div>"), std::string::npos);
    EXPECT_NE(overlay.Body.find("<div id=\"info_left\"><br>2015<br>img5.jpg</div>"), std::string::npos);
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("5")), Photo(5));

    THttpReply image = Get(Fixture.Port(), "/image.jpg?q=5");
    EXPECT_EQ(image.Status, 200);
    EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
    const TJpegInfo info = InspectJpeg(QByteArray::fromStdString(image.Body));
    EXPECT_TRUE(info.Valid);
    EXPECT_EQ(info.Width, 69);
    // The image request removed the entry and was counted once, both in TotalImageRequests and in
    // status text 2.
    EXPECT_EQ(Model.FileNames.Count(), 0);
    EXPECT_EQ(Model.TotalImageRequests, 1);
    EXPECT_EQ(Model.StatusText(2), QStringLiteral("1"));

    // Route matching ignores case, so /Image.JPG is the image route; the entry is already gone, so
    // the fallback PNG is served and still counted.
    THttpReply again = Get(Fixture.Port(), "/Image.JPG?q=5");
    EXPECT_EQ(again.Headers["content-type"], "image/png");
    EXPECT_EQ(again.Body, Bytes(ReadAll(Folder.filePath(QStringLiteral("2leftarrow.png")))));
    EXPECT_EQ(Model.TotalImageRequests, 2);
    EXPECT_EQ(Model.StatusText(2), QStringLiteral("2"));

    // The overlay's lookup logs the client address, then ' html ', then the photo path.
    EXPECT_TRUE(Model.ActivityLog().Buffered().contains(
        QStringLiteral("127.0.0.1 html  requested ") + Photo(5)));
}

TEST_F(WebActionsTest, ImageWithoutEntryGetsTheFallbackAndLeavesTheList)
{
    // Slide 3 names a file that does not exist and slide 5 has no entry; both are answered with
    // the fallback.
    Model.FileNames.Set(QStringLiteral("3"), Folder.filePath(QStringLiteral("photos/gone.jpg")));
    for (const char* target : {"/image.jpg?q=5", "/image.jpg?q=3"}) {
        SCOPED_TRACE(target);
        THttpReply image = Get(Fixture.Port(), target);
        EXPECT_EQ(image.Headers["content-type"], "image/png");
        EXPECT_EQ(image.Body, Bytes(ReadAll(Folder.filePath(QStringLiteral("2leftarrow.png")))));
    }
    // An entry whose file is missing is not taken: it is still there after the fallback was
    // served.
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("3")), Folder.filePath(QStringLiteral("photos/gone.jpg")));
}

TEST_F(WebActionsTest, PicturesComeFromTheProgramFolderAsPng)
{
    // Program-folder pictures are sent as image/png whatever their extension. The last row shows
    // the file found from the name at the end of a target that carries a stray quote and an
    // absolute address.
    const struct {
        const char* target;
        const char* file;
    } cases[] = {
        {"/logo.jpg", "logo.jpg"},
        {"/LOGO.JPG", "logo.jpg"},
        {"/2rightarrow.png?q=7", "2rightarrow.png"},
        {"/'http://192.0.2.7:9900/2leftarrow.png", "2leftarrow.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        THttpReply reply = Get(Fixture.Port(), c.target);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Headers["content-type"], "image/png");
        EXPECT_EQ(reply.Body, Bytes(ReadAll(Folder.filePath(QLatin1String(c.file)))));
    }
    // Each of the four served pictures counts as an image request.
    EXPECT_EQ(Model.TotalImageRequests, 4);

    // With logo.jpg gone, the route answers 500 with the open error, and the quotes in it are
    // HTML-escaped.
    ASSERT_TRUE(QFile::remove(Folder.filePath(QStringLiteral("logo.jpg"))));
    THttpReply missing = Get(Fixture.Port(), "/logo.jpg");
    EXPECT_EQ(missing.Status, 500);
    EXPECT_NE(missing.Body.find("Cannot open file &quot;" + Folder.filePath(QStringLiteral("logo.jpg")).toStdString()
                                + "&quot;. No such file or directory"), std::string::npos) << missing.Body;
    // Without the fallback file, an image request with no entry also fails with 500. Neither
    // failure adds to TotalImageRequests, which stays at 4.
    ASSERT_TRUE(QFile::remove(Folder.filePath(QStringLiteral("2leftarrow.png"))));
    EXPECT_EQ(Get(Fixture.Port(), "/image.jpg?q=1").Status, 500);
    EXPECT_EQ(Model.TotalImageRequests, 4);
}

TEST_F(WebActionsTest, AllowListGuardsPicturesOnly)
{
    Model.SetFlag(TForm1::cbAllowdedIPs, true);
    Model.SetLines(TForm1::memoAllowdedIPs, {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")});
    Get(Fixture.Port(), "/meta.html?q=2");
    EXPECT_EQ(From("127.0.0.1", "/image.jpg?q=2").Headers["content-type"], "image/jpeg");

    // Pages and overlays are for everybody; the overlay still stores the name.
    EXPECT_EQ(From("127.0.0.10", "/index1.html?q=1").Status, 200);
    EXPECT_NE(From("127.0.0.10", "/meta.html?q=4").Body.find("4/5"), std::string::npos);
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("4")), Photo(4));

    // The log is cleared so the endsWith check below sees the rejection line as the last entry.
    Model.ActivityLog().Reset();
    THttpReply refused = From("127.0.0.10", "/image.jpg?q=4");
    // The refusal is a normal 200 HTML page naming the client address, not an error status.
    EXPECT_EQ(refused.Status, 200);
    EXPECT_EQ(refused.Headers["content-type"], "text/html; charset=UTF-8");
    EXPECT_EQ(refused.Body,
              "<html><head><title>Orvell - Vistrel Server</title></head><body><h1>Orvell - Vistrel Server</h1>"
              "Seems that IP: <font color=\"blue\">127.0.0.10</font> Is not allowded in settings.<br>"
              "Please consult with your WebAdmin, to turn your IP on for this service.</body></html>");
    EXPECT_TRUE(Model.ActivityLog().Buffered().endsWith(
        QStringLiteral(" 127.0.0.10 request to /image.jpg was rejected, not authorized")));
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("4")), Photo(4));  // nothing looked at
    EXPECT_EQ(Model.TotalImageRequests, 1);

    // A bad slide number is answered before the allow list is consulted.
    EXPECT_EQ(From("127.0.0.10", "/image.jpg?q=abc").Status, 500);
    // Program-folder pictures are guarded by the same list.
    EXPECT_NE(From("127.0.0.10", "/logo.jpg").Body.find("Is not allowded"), std::string::npos);

    // Host names never match: client addresses are numeric.
    Model.SetLines(TForm1::memoAllowdedIPs, {QStringLiteral("localhost")});
    EXPECT_NE(From("127.0.0.1", "/logo.jpg").Body.find("127.0.0.1</font> Is not allowded"), std::string::npos);
}

TEST_F(WebActionsTest, ResizeHeightIsReadForEveryImageWithAnEntry)
{
    // A non-numeric height fails the image request with StrToInt's message even with resizing off,
    // because the height is read for each image that has an entry.
    Model.SetText(TForm1::edtResizeHeight, QStringLiteral("abc"));
    Get(Fixture.Port(), "/meta.html?q=1");
    THttpReply image = Get(Fixture.Port(), "/image.jpg?q=1");
    EXPECT_EQ(image.Status, 500);
    EXPECT_NE(image.Body.find("'abc' is not a valid integer value"), std::string::npos);
    EXPECT_EQ(Model.FileNames.Count(), 0);  // taken before the height was read

    // A height of 0 with resizing on fails with 'Out of resources'.
    Model.SetText(TForm1::edtResizeHeight, QStringLiteral("0"));
    Model.SetFlag(TForm1::cbResize, true);
    Get(Fixture.Port(), "/meta.html?q=1");
    image = Get(Fixture.Port(), "/image.jpg?q=1");
    EXPECT_EQ(image.Status, 500);
    EXPECT_NE(image.Body.find("Out of resources"), std::string::npos);

    // At height 24 the photo is scaled to 32 x 24. Only this served image is counted; the two
    // failed ones above are not.
    Model.SetText(TForm1::edtResizeHeight, QStringLiteral("24"));
    Get(Fixture.Port(), "/meta.html?q=1");
    const TJpegInfo info = InspectJpeg(QByteArray::fromStdString(Get(Fixture.Port(), "/image.jpg?q=1").Body));
    EXPECT_EQ(info.Height, 24);
    EXPECT_EQ(info.Width, 32);
    EXPECT_EQ(Model.TotalImageRequests, 1);
}

TEST_F(WebActionsTest, UndecodableFileGivesAnEmptyJpegBody)
{
    // Overwrites photo 2 with bytes that are not a JPEG.
    QFile broken(Photo(2));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("not a jpeg");
    broken.close();
    Get(Fixture.Port(), "/meta.html?q=2");
    THttpReply image = Get(Fixture.Port(), "/image.jpg?q=2");
    // Undecodable input still gets 200 image/jpeg with an empty body, and its entry is taken.
    EXPECT_EQ(image.Status, 200);
    EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
    EXPECT_EQ(image.Headers["content-length"], "0");
    EXPECT_EQ(Model.FileNames.Count(), 0);
}

// A photo replaced by something that is not a regular file must not hold the
// request: it is answered as a file that cannot be decoded, and the server goes on.
TEST_F(WebActionsTest, EntriesThatAreNoRegularFileAreAnsweredAsUndecodable)
{
    // A FIFO with no writer blocks an open for reading, and /dev/zero never ends. The 10 second
    // exchange timeout and the 5 second check catch a request that would hang on either.
    const struct {
        const char* name;
        std::function<bool(const QString&)> make;
    } cases[] = {
        {"FIFO", [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; }},
        {"link to a character device", [](const QString& path) { return QFile::link(QStringLiteral("/dev/zero"), path); }},
    };
    // Slides 1 and 2 are used in turn, one per case.
    int slide = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile::remove(Photo(slide)));
        ASSERT_TRUE(c.make(Photo(slide)));
        const std::string q = std::to_string(slide);
        ASSERT_EQ(Get(Fixture.Port(), "/meta.html?q=" + q).Status, 200);
        const auto started = std::chrono::steady_clock::now();
        THttpReply image = Exchange(Fixture.Port(), "GET /image.jpg?q=" + q + " HTTP/1.1\r\n\r\n", 10000);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_TRUE(image.Received);
        EXPECT_EQ(image.Status, 200);
        EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
        EXPECT_EQ(image.Headers["content-length"], "0");
        ++slide;
    }
    // A normal photo is still served after both cases.
    EXPECT_EQ(Get(Fixture.Port(), "/meta.html?q=0").Status, 200);
    EXPECT_TRUE(InspectJpeg(QByteArray::fromStdString(Get(Fixture.Port(), "/image.jpg?q=0").Body)).Valid);
    Model.ButtonStopClick();  // returns: nothing is left waiting on a file
    EXPECT_FALSE(Model.ListenerActive());
}

TEST_F(WebActionsTest, HeadTakesTheEntryLikeGet)
{
    Get(Fixture.Port(), "/meta.html?q=3");
    // HEAD gets the JPEG's headers, with a length over 100 bytes, and no body, yet it takes the
    // entry and is counted like a GET.
    THttpReply head = Get(Fixture.Port(), "/image.jpg?q=3", "HEAD");
    EXPECT_EQ(head.Headers["content-type"], "image/jpeg");
    EXPECT_GT(std::stoi(head.Headers["content-length"]), 100);
    EXPECT_TRUE(head.Body.empty());
    EXPECT_EQ(Model.FileNames.Count(), 0);
    EXPECT_EQ(Model.TotalImageRequests, 1);
}

TEST_F(WebActionsTest, SingleSlidePageCarriesItsOverlayAndStoresTheName)
{
    // index1.html carries the same overlay text as meta.html and stores the name itself.
    THttpReply page = Get(Fixture.Port(), "/index1.html?q=3");
    ASSERT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("<div id=\"top_right\">3/5</div>"), std::string::npos);
    EXPECT_NE(page.Body.find("<br>2015<br>img3.jpg"), std::string::npos);
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("3")), Photo(3));
    Get(Fixture.Port(), "/meta.html?q=3");  // the page's own overlay request
    // Both requests store under '3', so the second replaces the first and one entry remains.
    EXPECT_EQ(Model.FileNames.Count(), 1);
    EXPECT_EQ(Get(Fixture.Port(), "/image.jpg?q=3").Headers["content-type"], "image/jpeg");
    // Only the first image request takes the entry; the second gets the fallback PNG.
    EXPECT_EQ(Get(Fixture.Port(), "/image.jpg?q=3").Headers["content-type"], "image/png");

    // Past the end of the order the show starts over; the overlay shows the q asked.
    THttpReply beyond = Get(Fixture.Port(), "/meta.html?q=6");
    // q=6 wraps to img0 and q=-1 to img5, while the stored key keeps the text that was asked.
    EXPECT_NE(beyond.Body.find("<div id=\"top_right\">6/5</div>"), std::string::npos);
    EXPECT_NE(beyond.Body.find("<br>2015<br>img0.jpg"), std::string::npos);
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("6")), Photo(0));
    EXPECT_EQ(Get(Fixture.Port(), "/image.jpg?q=6").Headers["content-type"], "image/jpeg");
    // No overlay for -1 has run yet, so its entry is empty.
    EXPECT_EQ(Model.FileNames.Get(QStringLiteral("-1")), QString());
    EXPECT_NE(Get(Fixture.Port(), "/meta.html?q=-1").Body.find("<br>2015<br>img5.jpg"), std::string::npos);
    // A non-numeric q fails the overlay with 500, and a missing q reads as 0.
    EXPECT_EQ(Get(Fixture.Port(), "/meta.html?q=x").Status, 500);
    EXPECT_NE(Get(Fixture.Port(), "/meta.html").Body.find("0/5"), std::string::npos);
}

// The overlay of a slide renders its image and the next one ahead; the image request
// then gets exactly what it would have rendered itself, and nothing else changes.
TEST_F(WebActionsTest, OverlayRendersAheadWithoutChangingWhatIsServed)
{
    // Resizing to 20 pixels is set before the overlay so the renders made ahead use these
    // settings.
    Model.SetFlag(TForm1::cbResize, true);
    Model.SetText(TForm1::edtResizeHeight, QStringLiteral("20"));
    Model.ActivityLog().Reset();
    // TotalRequests is saved to show that rendering ahead makes no HTTP requests of its own.
    const int32_t requests = Model.TotalRequests;
    ASSERT_EQ(Get(Fixture.Port(), "/meta.html?q=1").Status, 200);
    // Rendering ahead runs in the background, so the test waits up to 5 seconds for both renders.
    WaitFor([&] { return Model.Renders().Renders() >= 2; }, 5000);
    ASSERT_EQ(Model.Renders().Renders(), 2);  // slides 1 and 2
    EXPECT_EQ(Model.TotalRequests, requests + 1);
    EXPECT_EQ(Model.ActivityLog().Buffered().count(QStringLiteral(" requested ")), 1);

    // The served bytes must equal a direct render of photo 1 with resize on at height 20.
    const QByteArray expected = TMyMemoryStream(Photo(1), true, 20).Take();
    EXPECT_EQ(Get(Fixture.Port(), "/image.jpg?q=1").Body, Bytes(expected));
    EXPECT_EQ(Model.Renders().Renders(), 2);  // taken, not rendered again

    // Settings changed after the overlay: rendered for the settings of the request.
    Get(Fixture.Port(), "/meta.html?q=2");
    Model.SetText(TForm1::edtResizeHeight, QStringLiteral("30"));
    // The height was changed to 30 after overlay 2, so the served image is 30 high, not the 20
    // rendered ahead.
    EXPECT_EQ(InspectJpeg(QByteArray::fromStdString(Get(Fixture.Port(), "/image.jpg?q=2").Body)).Height, 30);
    Get(Fixture.Port(), "/meta.html?q=3");
    Model.SetFlag(TForm1::cbResize, false);
    // Resizing was turned off after overlay 3, so the result matches a render with resize off.
    EXPECT_EQ(Get(Fixture.Port(), "/image.jpg?q=3").Body, Bytes(TMyMemoryStream(Photo(3), false, 30).Take()));

    // The file changed after the overlay: the new file is served.
    Get(Fixture.Port(), "/meta.html?q=4");
    // Photo 4 is replaced by a 50 x 40 JPEG after its overlay ran, so the 20-high render made
    // ahead must not be served.
    WriteJpeg(Photo(4), 50, 40, 24, [](int x, int y) { return unsigned(x * 5) << 8 | unsigned(y); });
    const TJpegInfo changed = InspectJpeg(QByteArray::fromStdString(Get(Fixture.Port(), "/image.jpg?q=4").Body));
    EXPECT_EQ(changed.Width, 50);
    EXPECT_EQ(changed.Height, 40);
    // Every image request above took its entry.
    EXPECT_EQ(Model.FileNames.Count(), 0);
}

// A picture whose frame claims too many pixels is answered as one that cannot be
// decoded, with one log line saying why; the next photo is served as usual.
TEST_F(WebActionsTest, PictureOverThePixelLimitIsRefusedWithALogLine)
{
    QByteArray bytes = ReadAll(Photo(2));
    // FF C0 is the JPEG baseline start-of-frame marker. Offsets 5 and 7 from it hold the frame's
    // height and width as big-endian 16-bit values, and both are set to 20000 here.
    const qsizetype sof = bytes.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    for (const int at : {5, 7}) {
        bytes[sof + at] = char(20000 >> 8);
        bytes[sof + at + 1] = char(20000 & 0xFF);
    }
    QFile file(Photo(2));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    Get(Fixture.Port(), "/meta.html?q=2");
    THttpReply image = Get(Fixture.Port(), "/image.jpg?q=2");
    EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
    EXPECT_EQ(image.Headers["content-length"], "0");
    // The refusal is logged exactly once for the request.
    EXPECT_EQ(Model.ActivityLog().Buffered().count(QStringLiteral("Not decoded, 20000 x 20000 pixels is over the limit")), 1);
    Get(Fixture.Port(), "/meta.html?q=3");
    // The next slide is still served as usual.
    EXPECT_TRUE(InspectJpeg(QByteArray::fromStdString(Get(Fixture.Port(), "/image.jpg?q=3").Body)).Valid);
}

// A player asking for its screen height gets the photo scaled down to it whatever the
// resize setting says, never up; each height is rendered (and rendered ahead) as its
// own picture.
TEST_F(WebActionsTest, ImageForAScreenHeightIsScaledDownOnly)
{
    // Photo 1 becomes 200 x 300, so each height scales the width by 2/3 and the fraction is
    // dropped: 96 high gives 64 wide, 64 gives 42 (42.67), and the setting's 100 gives 66 (66.67).
    WriteJpeg(Photo(1), 200, 300, 24, [](int x, int y) { return unsigned(x) << 16 | unsigned(y % 256); });
    // Rendered ahead at the asked height, and taken from there.
    ASSERT_EQ(Get(Fixture.Port(), "/meta.html?q=1&h=96").Status, 200);
    WaitFor([&] { return Model.Renders().Renders() >= 2; }, 5000);
    ASSERT_EQ(Model.Renders().Renders(), 2);  // slides 1 and 2
    // The image at the same h is taken from the render made ahead, so the render count stays at 2.
    EXPECT_EQ(InspectJpeg(QByteArray::fromStdString(Get(Fixture.Port(), "/image.jpg?q=1&h=96").Body)).Height, 96);
    EXPECT_EQ(Model.Renders().Renders(), 2);

    const struct {
        bool resize;
        const char* h;
        int width, height;
    } cases[] = {
        {false, "64", 42, 64},    // down, though the setting says no resizing
        {true, "64", 42, 64},     // down to the asked height, not the setting's 100
        {false, "400", 200, 300}, // shorter than the screen: as it is
        {true, "4320", 200, 300}, // a taller screen: as it is, not the setting's 100
        {true, "", 66, 100},      // no height: the setting
    };
    // A resize height of 100 that the asked height overrides in every row but the last.
    Model.SetText(TForm1::edtResizeHeight, QStringLiteral("100"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.h) + (c.resize ? " resize" : ""));
        Model.SetFlag(TForm1::cbResize, c.resize);
        const std::string query = std::string("?q=1&h=") + c.h;
        ASSERT_EQ(Get(Fixture.Port(), "/meta.html" + query).Status, 200);
        THttpReply image = Get(Fixture.Port(), "/image.jpg" + query);
        ASSERT_EQ(image.Status, 200);
        EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
        const TJpegInfo info = InspectJpeg(QByteArray::fromStdString(image.Body));
        EXPECT_EQ(info.Width, c.width);
        EXPECT_EQ(info.Height, c.height);
    }
    // The h=96 image plus the five rows make six image requests.
    EXPECT_EQ(Model.TotalImageRequests, 6);
    EXPECT_EQ(Model.FileNames.Count(), 0);
}

// A height that is no screen height is refused before the slide is taken: the
// player's next, correct request still gets the photo.
TEST_F(WebActionsTest, BadScreenHeightIsRefusedAndCostsNothing)
{
    ASSERT_EQ(Get(Fixture.Port(), "/meta.html?q=2").Status, 200);
    // Rows cover a non-number, one below 64, one above 4320, a negative, an exponent form and a
    // value past the 32-bit range.
    for (const char* h : {"abc", "63", "4321", "-64", "9e2", "2147483648"}) {
        SCOPED_TRACE(h);
        // The overlay renders ahead as without the height; its page is the same.
        ASSERT_EQ(Get(Fixture.Port(), std::string("/meta.html?q=2&h=") + h).Status, 200);
        // Each is refused with 500 and a message naming the raw h; slide 2's entry stays and
        // nothing is counted.
        const THttpReply image = Get(Fixture.Port(), std::string("/image.jpg?q=2&h=") + h);
        EXPECT_EQ(image.Status, 500);
        EXPECT_NE(image.Body.find(std::string("Image height h=") + h + " is not a whole number from 64 to 4320"),
                  std::string::npos) << image.Body;
        EXPECT_EQ(Model.FileNames.Get(QStringLiteral("2")), Photo(2));
    }
    EXPECT_EQ(Model.TotalImageRequests, 0);
    // A valid height afterwards still finds the entry, and photo 2 at 64 high is 66 wide.
    THttpReply image = Get(Fixture.Port(), "/image.jpg?q=2&h=64");
    EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
    EXPECT_EQ(InspectJpeg(QByteArray::fromStdString(image.Body)).Width, 66);
    EXPECT_EQ(Model.TotalImageRequests, 1);
}
