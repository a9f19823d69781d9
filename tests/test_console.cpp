/*
 * Runs the built program as a child process with no display and drives it through its standard
 * input, as an operator would at a terminal. TConsoleRun starts the program on a chosen port and
 * gathers standard output and error into two growing strings. A test can wait for a text to
 * appear, and each Send searches only the output that arrived after its own command. The main test
 * covers one session: start-up, settings, a scan, the served pages, refused values, a listener
 * restart and quit, then the settings file and log left behind. A second run checks that service
 * mode ends on SIGTERM, and a separate test checks that a bad --port value is rejected.
 */
#include "tests/jpegfixtures.h"
#include "tests/support.h"

#include "web/picture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The real program without a display, driven through a pipe.
class TConsoleRun {
public:
    // The listener starts on `port` (not the default 9900, which a running program
    // of the machine may hold).
    TConsoleRun(const QString& folder, uint16_t port)
    {
        // Removing both display variables and choosing the offscreen platform makes the program
        // run without any window.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        Process.setProcessEnvironment(environment);
        // The constructor does not wait for start-up, so callers use WaitFor on the start-up lines
        // before sending commands.
        Process.start(folder + QStringLiteral("/vistrel"), {QStringLiteral("--port"), QString::number(port)});
    }

    ~TConsoleRun()
    {
        // Only a process that is still running is killed, so a test that already quit or
        // terminated it is left alone; the wait then reaps it.
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished(5000);
        }
    }

    // Sends a command and waits (at most 20 s) until `expected` shows on standard
    // output or standard error after it.
    bool Send(const QByteArray& command, const QString& expected)
    {
        // These sizes mark where output caused by this command can begin, so a matching text left
        // by an earlier command is not taken as the answer.
        const qsizetype outFrom = Out.size(), errFrom = Err.size();
        Process.write(command);
        return WaitFor([&] {
            return Out.indexOf(expected, outFrom) >= 0 || Err.indexOf(expected, errFrom) >= 0;
        });
    }

    // Polls in steps of up to 100 ms and checks the condition before reading, so output already
    // gathered can satisfy it at once. It gives up after timeoutMs or as soon as the process has
    // ended; otherwise it appends whatever both pipes hold.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > timeoutMs || Process.state() == QProcess::NotRunning)
                return false;
            Process.waitForReadyRead(100);
            Out += QString::fromLocal8Bit(Process.readAllStandardOutput());
            Err += QString::fromLocal8Bit(Process.readAllStandardError());
        }
        return true;
    }

    // Out and Err hold everything read so far, decoded in the local 8-bit encoding; tests read
    // them directly and search from saved offsets.
    QProcess Process;
    QString Out, Err;
};


}  // namespace

TEST(Console, OperatesTheProgramWithoutADisplay)
{
    // Sets up the picture codecs in this test process before the JPEG fixtures are written and
    // read back.
    InitialisePictureCodecs(nullptr);
    QTemporaryDir dir;
    // The program and its start-up files go into a fresh folder, so the settings file and log it
    // writes beside itself land there and can be checked at the end.
    const QString program = dir.filePath(QStringLiteral("program"));
    QDir().mkpath(program);
    for (const char* name : {"vistrel", "images.empty.sqlite3", "2leftarrow.png", "2rightarrow.png", "logo.jpg"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(VISTREL_FILES_DIR "/") + QLatin1String(name), program + QLatin1Char('/') + QLatin1String(name)));
    // The owner must be able to run the copied program.
    QFile::setPermissions(program + QStringLiteral("/vistrel"), QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    const QString photos = dir.filePath(QStringLiteral("photos"));
    QDir().mkpath(photos + QStringLiteral("/summer"));
    // The pixel values come from x*y plus 50 per image index, so the three 80 by 60 files differ.
    for (int i = 0; i < 3; ++i)
        WriteJpeg(photos + QStringLiteral("/summer/beach%1.jpg").arg(i), 80, 60, 24, [i](int x, int y) { return unsigned(x * y + i * 50) * 0x010101u; });

    const uint16_t first = FreePort();
    TConsoleRun run(program, first);
    // Waits until the empty-catalogue status has been printed twice, so later searches start after
    // it.
    ASSERT_TRUE(run.WaitFor([&] { return run.Out.count(QStringLiteral("Status 0: # of Images: 0")) == 2; }))
        << run.Out.toStdString() << run.Err.toStdString();
    ASSERT_TRUE(run.Err.isEmpty() || !run.Err.contains(QStringLiteral("Error:"))) << run.Err.toStdString();
    // After start-up: where to watch the show, and how to go on.
    ASSERT_TRUE(run.WaitFor([&] { return run.Out.contains(QStringLiteral("type help for the commands")); }));
    // %1 is the port in each place it appears; the bracketed group allows an optional IPv6
    // address, and b? allows a version ending in b.
    const QRegularExpression announce(QStringLiteral("\\nVistrel Server v[0-9.]+b?: open http://[^ ]+:%1/( or http://\\[[0-9a-f:]+\\]:%1/)? in a browser \\(full screen on a TV: http://[^ ]+:%1/kiosk\\.html\\); type help for the commands\\n").arg(first));
    EXPECT_TRUE(announce.match(run.Out).hasMatch()) << run.Out.toStdString();
    // Started again with its allocator tuned, under its own name (pgrep vistrel).
    QFile comm(QStringLiteral("/proc/%1/comm").arg(run.Process.processId()));
    // /proc/<pid>/comm holds the running process name, which must be vistrel.
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    EXPECT_EQ(comm.readAll().trimmed(), QByteArray("vistrel"));
    QFile environment(QStringLiteral("/proc/%1/environ").arg(run.Process.processId()));
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    // /proc/<pid>/environ is NUL-separated, so contains() just looks for the tunable's text
    // anywhere in it.
    EXPECT_TRUE(environment.readAll().contains("glibc.malloc.hugetlb=1"));

    ASSERT_TRUE(run.Send("set edtMyIP 127.0.0.1\n", QStringLiteral("edtMyIP = 127.0.0.1")));
    ASSERT_TRUE(run.Send("set edtImagesPath " + photos.toLocal8Bit() + "\n", QStringLiteral("edtImagesPath = ") + photos));
    ASSERT_TRUE(run.Send("open\n", QStringLiteral("Open Browser: http://127.0.0.1:%1/").arg(first)));
    // Marks where the scan's output begins, so the checks below look only at this scan's lines.
    const qsizetype scanFrom = run.Out.size();
    ASSERT_TRUE(run.Send("scan\n", QStringLiteral("Scan button: Scan")));
    // Piped, the scan's progress is at most a line a second, then one closing line.
    const QString scanOutput = run.Out.mid(scanFrom);
    // At most two status lines are allowed: progress plus the closing one.
    EXPECT_LE(scanOutput.count(QStringLiteral("Status 0: ")), 2) << scanOutput.toStdString();
    EXPECT_TRUE(scanOutput.contains(QRegularExpression(QStringLiteral("Status 0: [0-9]+ ") + QRegularExpression::escape(photos + QStringLiteral("/summer/beach")))))
        << scanOutput.toStdString();
    EXPECT_TRUE(scanOutput.contains(QStringLiteral("Scan done: 3 images\nScan button: Scan"))) << scanOutput.toStdString();
    ASSERT_TRUE(run.Send("random\n", QStringLiteral("Status 1: Done Randomizing Images")));

    // The photos are served: every slide of the order names one of them or none.
    int served = 0;
    // q runs from 0 to 3, one more index than there are photos, and every slide's overlay shows
    // the total of 3.
    for (int q = 0; q <= 3; ++q) {
        THttpReply overlay = Get(first, "/meta.html?q=" + std::to_string(q));
        ASSERT_EQ(overlay.Status, 200);
        EXPECT_NE(overlay.Body.find("/3</div>"), std::string::npos) << overlay.Body;
        THttpReply image = Get(first, "/image.jpg?q=" + std::to_string(q));
        // Only slides whose overlay names a summer beach file must return a JPEG, and its 80-pixel
        // width shows it is one of the written files.
        if (overlay.Body.find("summer<br>beach") != std::string::npos) {
            EXPECT_EQ(image.Headers["content-type"], "image/jpeg");
            EXPECT_EQ(InspectJpeg(QByteArray::fromStdString(image.Body)).Width, 80);
            ++served;
        }
    }
    // Three hits across four indices means each scanned photo appears in the order.
    EXPECT_EQ(served, 3);
    EXPECT_NE(Get(first, "/index1.html").Body.find("setTimeNextSlide"), std::string::npos);

    const uint16_t port = FreePort();
    const QByteArray setPort = "set EditPort " + QByteArray::number(port) + "\n";
    // The port can't change while the listener runs; the same command is sent again after stop and
    // must then succeed.
    ASSERT_TRUE(run.Send(setPort, QStringLiteral("Error: EditPort is disabled while the listener runs")));
    ASSERT_TRUE(run.Send("bogus\n", QStringLiteral("Error: unknown command \"bogus\"")));
    ASSERT_TRUE(run.Send("set cbResize maybe\n", QStringLiteral("Error: set cbResize expects on or off")));
    // Both commands go in one write; the show output then reports the listener as stopped.
    ASSERT_TRUE(run.Send("stop\nshow\n", QStringLiteral("Listener: stopped")));
    // Numbers that would break the show are refused, and nothing changes.
    const struct {
        const char* command;
        const char* error;
    } refused[] = {
        {"set edtInterval abc\n", "Error: set edtInterval expects a whole number of at least 1"},
        {"set edtInterval 0\n", "Error: set edtInterval expects a whole number of at least 1"},
        {"set EditPort 70000\n", "Error: set EditPort expects a whole number from 0 to 65535"},
        {"set edtResizeHeight 0\n", "Error: set edtResizeHeight expects a whole number of at least 1"},
        {"set edtEffectSec -1\n", "Error: set edtEffectSec expects a whole number of at least 0"},
    };
    for (const auto& c : refused)
        ASSERT_TRUE(run.Send(c.command, QString::fromLatin1(c.error))) << c.command;
    ASSERT_TRUE(run.Send("show\n", QStringLiteral("edtResizeHeight = 900")));
    EXPECT_TRUE(run.Out.contains(QStringLiteral("edtInterval = 6\n")));
    EXPECT_TRUE(run.Out.contains(QStringLiteral("edtEffectSec = 3\n")));
    ASSERT_TRUE(run.Send(setPort, QStringLiteral("EditPort = %1").arg(port)));
    // start now binds the new port, so the first port must not answer at all (Received is false).
    ASSERT_TRUE(run.Send("start\nshow\n", QStringLiteral("Listener: active on port %1").arg(port)));
    EXPECT_EQ(Get(port, "/").Status, 200);
    EXPECT_FALSE(Get(first, "/").Received);

    run.Process.write("quit\n");
    ASSERT_TRUE(run.Process.waitForFinished(20000));
    EXPECT_EQ(run.Process.exitCode(), 0);
    const QByteArray ini = ReadAll(program + QStringLiteral("/Vistrel.ini"));
    // The settings file uses CR LF line ends and keys named after the controls with a _Text
    // suffix.
    EXPECT_TRUE(ini.contains("EditPort_Text=" + QByteArray::number(port) + "\r\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("edtImagesPath_Text=" + photos.toLocal8Bit() + "\r\n"));
    EXPECT_TRUE(ini.contains("edtMyIP_Text=127.0.0.1\r\n"));
    EXPECT_FALSE(ini.contains("NormPos"));  // no window, no placement
    const QString log = QString::fromUtf8(ReadAll(program + QStringLiteral("/vistrel.log")));
    // The quit line must be the last thing in the log, with no line break after it.
    EXPECT_TRUE(log.section(QStringLiteral("\r\n"), -1).contains(QStringLiteral("Application quit; Total Requests: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("Server Listener Launched on port %1").arg(port)));

    // A service started with no input keeps serving until SIGTERM, which closes it
    // as quit does.
    const uint16_t servicePort = FreePort();
    TConsoleRun service(program, servicePort);
    // Closing standard input at once means no command ever arrives; the program must keep serving
    // instead of quitting at the end of input.
    service.Process.closeWriteChannel();
    ASSERT_TRUE(service.WaitFor([&] { return service.Out.contains(QStringLiteral("Status 0: # of Images: 2")); }))
        << service.Out.toStdString();
    EXPECT_TRUE(service.WaitFor([&] { return Get(servicePort, "/").Status == 200; }, 5000));
    service.Process.terminate();
    ASSERT_TRUE(service.Process.waitForFinished(20000));
    // NormalExit rather than CrashExit shows the program handled SIGTERM and exited on its own.
    EXPECT_EQ(service.Process.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(QString::fromUtf8(ReadAll(program + QStringLiteral("/vistrel.log"))).endsWith(QStringLiteral("Total Requests: 0")));
}

TEST(Console, StartPortOptionIsChecked)
{
    // Out-of-range, negative, non-numeric and empty values must each end the program with exit
    // code 2 and a message on standard error.
    for (const char* value : {"70000", "-1", "abc", ""}) {
        SCOPED_TRACE(value);
        QProcess process;
        process.start(QStringLiteral(VISTREL_FILES_DIR "/vistrel"), {QStringLiteral("--port"), QString::fromLatin1(value)});
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), 2);
        EXPECT_TRUE(process.readAllStandardError().contains("--port expects a number from 0 to 65535"));
    }
}
