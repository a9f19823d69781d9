#include "console/consolefrontend.h"
#include "app/form1.h"
#include "app/unixsignals.h"
#include "gui/mainwindow.h"
#include "order/slideorder.h"
#include "remote/servercontainer.h"
#include "web/picture.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>
#include <memory>
#include <optional>

namespace {

// A slide decode allocates tens of megabytes at once and frees them again; touching
// such fresh memory in 4 KiB pages cost more than the decode itself when measured.
// glibc backs large allocations with transparent huge pages when asked through its
// tunables, which it reads only at start: so the program starts itself once more with
// the tunable added, unless it is there already (or the operator said otherwise).
void StartWithHugePagesForLargeBuffers(char* argv[])
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const QByteArray current = tunables ? QByteArray(tunables) : QByteArray();
    if (current.contains("glibc.malloc.hugetlb") || std::getenv("VISTREL_NO_REEXEC"))
        return;
    const QByteArray wanted = current.isEmpty() ? QByteArray("glibc.malloc.hugetlb=1")
                                                : current + ":glibc.malloc.hugetlb=1";
    ::setenv("GLIBC_TUNABLES", wanted.constData(), 1);
    ::setenv("VISTREL_NO_REEXEC", "1", 1);  // never a second time, whatever happens
    // By its real path, so that the process keeps its name (ps, pgrep, pkill) rather
    // than "exe".
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        ::execv(path, argv);
    }
    ::execv("/proc/self/exe", argv);
    // Where that fails, the program runs on as it is.
}

// Without a display the program still serves: Qt's offscreen platform stands in,
// and no window (so no modal box nobody could see) is created.
bool UseOffscreenPlatform()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen && *chosen)
        return QByteArray(chosen).startsWith("offscreen");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display && *display) || (wayland && *wayland)) {
        // A display that cannot be reached falls back as well.
        qputenv("QT_QPA_PLATFORM", "xcb;wayland;offscreen");
        return false;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
}

// `--port N` (0 to 65535; 0 lets the system pick): where the listener starts instead
// of 9900. The saved port is untouched and, as ever, takes effect at the next Start.
// No option: the empty text; a bad one: the error, and the program does not start.
// Other arguments are Qt's.
std::optional<QString> StartPort(int argc, char* argv[], QString* error)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        QByteArray value;
        if (argument == "--port")
            value = i + 1 < argc ? QByteArray(argv[i + 1]) : QByteArray();
        else if (argument.startsWith("--port="))
            value = argument.mid(7);
        else
            continue;
        bool ok = false;
        const int port = value.toInt(&ok);
        if (!ok || port < 0 || port > 65535) {
            *error = QStringLiteral("--port expects a number from 0 to 65535");
            return std::nullopt;
        }
        return QString::number(port);
    }
    return QString();
}

}  // namespace

int main(int argc, char* argv[])
{
    QString argumentError;
    const std::optional<QString> startPort = StartPort(argc, argv, &argumentError);
    if (!startPort) {
        std::fprintf(stderr, "%s: %s\n", argv[0], argumentError.toLocal8Bit().constData());
        return 2;
    }
    StartWithHugePagesForLargeBuffers(argv);
    // Buffers of a few megabytes and more (a decoder's coefficients, a picture) are
    // mapped for each use and given back at once. Left to itself glibc raises this
    // threshold after the first such buffer and keeps the next ones in the arena of
    // whichever request thread freed them: dozens of arenas, each holding tens of
    // megabytes long after the request.
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    bool headless = UseOffscreenPlatform();
    QApplication application(argc, argv);
    headless = headless || QGuiApplication::platformName() == QLatin1String("offscreen");
    QApplication::setApplicationName(QStringLiteral("Vistrel"));
    SeedRandom();
    QString reason;
    if (!InitialisePictureCodecs(&reason)) {
        const QString caption = TAppPaths::FromExecutable().ExePath;
        if (headless)
            std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
        else
            QMessageBox::critical(nullptr, caption, reason);
        return 1;
    }

    // Before the window, and freed after it.
    TServerContainer1 serverContainer;
    TForm1 model(TAppPaths::FromExecutable(), {}, &serverContainer);
    std::unique_ptr<TMainWindow> window;
    std::unique_ptr<TConsoleFrontEnd> console;
    if (headless) {
        console = std::make_unique<TConsoleFrontEnd>(model);
        QObject::connect(console.get(), &TConsoleFrontEnd::quitRequested, &application, &QCoreApplication::quit);
    } else {
        window = std::make_unique<TMainWindow>(model);
    }

    TUnixSignals signalWatcher;
    QObject::connect(&signalWatcher, &TUnixSignals::terminationRequested, &application, [&] {
        if (window) {
            window->close();
        } else {
            model.CloseAccepted();
            QCoreApplication::quit();
        }
    });

    if (!startPort->isEmpty())
        model.SetText(TForm1::EditPort, *startPort);
    model.Create();
    if (window)
        window->show();
    model.FirstShow();
    if (console) {
        console->Announce();
        console->Listen();
    }

    const int result = QApplication::exec();
    model.Destroy();
    return result;
}
