/*
 * Drives the TForm1 model from a line-based console. A socket notifier on the input descriptor
 * feeds ReadInput, which splits the bytes into lines and hands each one to Execute, while the
 * model's signals come back as status, progress, error and scan lines. A command runs a button's
 * operation through the model's Invoke, edits a setting found in the setting table, or starts a
 * multi-line collection that CollectLine ends at a lone ".". The folder chooser and the password
 * prompt read synchronously through NextLine, sharing the pending buffer and end flag with
 * ReadInput.
 */
#include "console/consolefrontend.h"

#include "app/form1.h"
#include "app/strutils.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <termios.h>
#include <unistd.h>

namespace {

// Flushed after each line so the text reaches a pipe at once and stays in order with stderr.
void Out(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

void Err(const QString& line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The console checks the numbers a typing slip would break the show with (the window
// takes any text, as it always has): what the setting expects, or nothing when fine.
QString NumberProblem(TForm1::TTextSetting setting, const QString& value)
{
    // A value is accepted only if it parses as an integer within its range. "set EditPort 70000"
    // exceeds 65535 and gets "a whole number from 0 to 65535"; edtInterval "0" gets "a whole
    // number of at least 1". Settings missing from this table are never refused here.
    const struct {
        TForm1::TTextSetting Setting;
        int32_t Least;
        int32_t Most;
    } ranges[] = {
        {TForm1::EditPort, 0, 65535},
        {TForm1::edtInterval, 1, INT32_MAX},
        {TForm1::edtEffectSec, 0, INT32_MAX},
        {TForm1::edtResizeHeight, 1, INT32_MAX},
    };
    for (const auto& range : ranges) {
        if (range.Setting != setting)
            continue;
        const auto number = TryStrToInt(value);
        if (number && *number >= range.Least && *number <= range.Most)
            return {};
        return range.Most == INT32_MAX ? QStringLiteral("a whole number of at least %1").arg(range.Least)
                                       : QStringLiteral("a whole number from %1 to %2").arg(range.Least).arg(range.Most);
    }
    return {};
}

// Linear search with an exact, case-sensitive comparison against each setting's name; null when
// none matches.
const TSettingDef* FindSettingDef(const QString& name)
{
    for (const TSettingDef& def : SettingTable) {
        if (SettingName(def) == name)
            return &def;
    }
    return nullptr;
}

// Case-insensitive after trimming: " ON " gives true, "maybe" gives no value, which Set reports as
// an error.
std::optional<bool> ReadOnOff(const QString& text)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("on") || word == QLatin1String("true") || word == QLatin1String("yes") || word == QLatin1String("1"))
        return true;
    if (word == QLatin1String("off") || word == QLatin1String("false") || word == QLatin1String("no") || word == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// Switches terminal echo off while a password is typed.
class TNoEcho {
public:
    // Echo is changed only when the descriptor is a terminal whose attributes could be read;
    // FActive records success so that the destructor restores only what it changed.
    explicit TNoEcho(int fd) : FFd(fd)
    {
        if (::isatty(fd) && ::tcgetattr(fd, &FSaved) == 0) {
            termios quiet = FSaved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            FActive = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
        }
    }
    // The Enter key's newline was not echoed either, so an empty line is printed to put the next
    // output on its own line.
    ~TNoEcho()
    {
        if (FActive) {
            ::tcsetattr(FFd, TCSANOW, &FSaved);
            Out(QString());
        }
    }

private:
    int FFd;
    termios FSaved{};
    bool FActive = false;
};

}  // namespace

// FTerminal is taken from stdout rather than the input because it decides whether a progress line
// can be rewritten in place.
TConsoleFrontEnd::TConsoleFrontEnd(TForm1& model, int inputFd, QObject* parent)
    : QObject(parent), FModel(model), FInput(inputFd), FTerminal(::isatty(STDOUT_FILENO) != 0)
{
    connect(&model, &TForm1::statusTextChanged, this, [this](int panel, const QString&) {
        const QString line = QStringLiteral("Status %1: %2").arg(panel).arg(FModel.StatusText(panel));
        // Panel 0 updates while the caption is not CaptionScan are treated as progress; every
        // other status first ends any progress line on screen.
        if (panel == 0 && FModel.Button1Caption() != TForm1::CaptionScan)
            Progress(line);
        else
            Out(EndProgress() + line);
    });
    connect(&model, &TForm1::errorReported, this, [this](const QString& message) {
        const QString ended = EndProgress();
        // A newline ends a rewritten progress line before the error goes to stderr, so the error
        // starts on a line of its own.
        if (!ended.isEmpty())
            Out(QString());
        Err(QStringLiteral("Error: ") + message);
    });
    connect(&model, &TForm1::button1CaptionChanged, this, [this] {
        QString prefix = EndProgress();
        // A return to CaptionScan prints the scan total first; the prefix is then cleared so the
        // caption line gets no second newline.
        if (FModel.Button1Caption() == TForm1::CaptionScan) {
            Out(prefix + QStringLiteral("Scan done: %1 images").arg(FModel.TotalImages.load()));
            prefix.clear();
        }
        Out(prefix + QStringLiteral("Scan button: ") + FModel.Button1Caption());
    });
    // There is no browser here: "open" says where the browsers of the network should go.
    model.SetOpenUrlHandler([this](const QString&) { Out(QStringLiteral("Open Browser: ") + AddressText()); });
    // The chooser answers from the next input line; the start folder is ignored.
    model.SetFolderChooser([this](const QString& title, const QString& start) { return ChooseFolder(title, start); });

    // Created disabled: nothing is read until Listen is called.
    FNotifier = new QSocketNotifier(FInput, QSocketNotifier::Read, this);
    FNotifier->setEnabled(false);
    connect(FNotifier, &QSocketNotifier::activated, this, &TConsoleFrontEnd::ReadInput);
}

QString TConsoleFrontEnd::AddressText() const
{
    return AddressText(FModel.ViewingAddresses());
}

QString TConsoleFrontEnd::AddressText(const QStringList& addresses)
{
    return addresses.isEmpty() ? QStringLiteral("nowhere, the listener is stopped (type start)")
                               : addresses.join(QLatin1String(" or "));
}

void TConsoleFrontEnd::Announce()
{
    const QStringList addresses = FModel.ViewingAddresses();
    // The kiosk hint uses only the first address and is left out when no listener runs.
    const QString kiosk = addresses.isEmpty()
        ? QString()
        : QStringLiteral(" (full screen on a TV: %1kiosk.html)").arg(addresses.first());
    Out(EndProgress() + QStringLiteral("%1: open %2 in a browser%3; type help for the commands")
                            .arg(TForm1::Caption, AddressText(addresses), kiosk));
}

// A scan's progress: one line rewritten in place on a terminal, else at most a line a
// second, so that thousands of pictures do not print thousands of lines.
void TConsoleFrontEnd::Progress(const QString& line)
{
    // "\r\033[K" returns to the start of the line and clears it. Without a terminal, a line prints
    // only when the clock is unset or at least 1000 ms old: updates at 0, 400 and 1100 ms print
    // the first and the third.
    if (FTerminal) {
        std::fprintf(stdout, "\r\033[K%s", line.toLocal8Bit().constData());
        std::fflush(stdout);
        FProgressShown = true;
    } else if (!FProgressClock.isValid() || FProgressClock.elapsed() >= 1000) {
        Out(line);
        FProgressClock.start();
    }
}

QString TConsoleFrontEnd::EndProgress()
{
    // The clock is reset so that the next scan's first progress line prints at once; "\n" is
    // returned only while a rewritten line is still on screen.
    FProgressClock.invalidate();
    if (!FProgressShown)
        return {};
    FProgressShown = false;
    return QStringLiteral("\n");
}

void TConsoleFrontEnd::Listen()
{
    // Once input has ended, the notifier stays off.
    if (!FAtEnd)
        FNotifier->setEnabled(true);
}

TConsoleFrontEnd::~TConsoleFrontEnd()
{
    // Both handlers capture this object, so they are removed before it goes.
    FModel.SetOpenUrlHandler({});
    FModel.SetFolderChooser({});
}

void TConsoleFrontEnd::ReadInput()
{
    char buffer[4096];
    const ssize_t n = ::read(FInput, buffer, sizeof buffer);
    // One read per activation. EAGAIN and EINTR wait for the next activation; zero bytes or any
    // other error mark the input as ended.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // End of input: a service started without one keeps serving.
        FAtEnd = true;
        FNotifier->setEnabled(false);
    } else {
        FPending.append(buffer, n);
    }
    while (true) {
        const qsizetype eol = FPending.indexOf('\n');
        if (eol < 0)
            break;
        QByteArray line = FPending.left(eol);
        // The line is removed before it runs, because Execute can take further lines from FPending
        // through NextLine; the loop then sees only what is left.
        FPending.remove(0, eol + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        Execute(QString::fromLocal8Bit(line));
    }
    // At the end of input, an unterminated last line still runs: "show\r\nsta" runs "show", holds
    // "sta", and runs it once the end is reached.
    if (FAtEnd && !FPending.isEmpty()) {
        const QByteArray last = std::exchange(FPending, QByteArray());
        Execute(QString::fromLocal8Bit(last));
    }
}

std::optional<QString> TConsoleFrontEnd::NextLine(bool echo)
{
    // TNoEcho lives until this function returns, so echo comes back on every path out, including
    // end of input.
    std::optional<TNoEcho> quiet;
    if (!echo)
        quiet.emplace(FInput);
    while (true) {
        const qsizetype eol = FPending.indexOf('\n');
        // Lines already buffered by ReadInput are served first; only an empty buffer blocks on
        // read.
        if (eol >= 0) {
            QByteArray line = FPending.left(eol);
            FPending.remove(0, eol + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            return QString::fromLocal8Bit(line);
        }
        if (FAtEnd)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(FInput, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input or a read error returns whatever text is left without its newline, or no
        // value when nothing is left.
        if (n <= 0) {
            FAtEnd = true;
            FNotifier->setEnabled(false);
            if (FPending.isEmpty())
                return std::nullopt;
            return QString::fromLocal8Bit(std::exchange(FPending, QByteArray()));
        }
        FPending.append(buffer, n);
    }
}

std::optional<QString> TConsoleFrontEnd::ChooseFolder(const QString& title, const QString&)
{
    std::fprintf(stdout, "%s: ", title.toLocal8Bit().constData());
    std::fflush(stdout);
    const std::optional<QString> answer = NextLine();
    // Piped input does not appear on screen, so the answer is echoed to keep a readable
    // transcript.
    if (!::isatty(FInput))
        Out(answer.value_or(QString()));  // keeps the output readable when input is piped
    // No input, or a blank answer, cancels; any other answer is returned trimmed.
    if (!answer || answer->trimmed().isEmpty()) {
        Out(QStringLiteral("(cancelled)"));
        return std::nullopt;
    }
    return answer->trimmed();
}

void TConsoleFrontEnd::Fail(const QString& message)
{
    Err(QStringLiteral("Error: ") + message);
}

void TConsoleFrontEnd::Execute(const QString& line)
{
    // While lines are being collected, every line, blank or not, goes to CollectLine untrimmed.
    if (FCollecting)
        return CollectLine(line);
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    // The command is the text up to the first space; the arguments keep their inner spaces.
    const qsizetype space = trimmed.indexOf(QLatin1Char(' '));
    const QString command = space < 0 ? trimmed : trimmed.left(space);
    const QString arguments = space < 0 ? QString() : trimmed.mid(space + 1);
    // The stand-alone operations are tried first, so their names take precedence over the commands
    // below.
    if (RunOperation(command, arguments))
        return;
    if (command == QLatin1String("help"))
        Help();
    else if (command == QLatin1String("set"))
        Set(trimmed.mid(4));
    else if (command == QLatin1String("lines"))
        StartLines(arguments);
    else if (command == QLatin1String("credentials"))
        Credentials(arguments);
    else
        Fail(QStringLiteral("unknown command \"%1\"; type help for the commands").arg(command));
}

bool TConsoleFrontEnd::RunOperation(const QString& command, const QString& arguments)
{
    // Commands that stand alone, each the operation of one button (or the close).
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"start", [this] { FModel.Invoke([this] { FModel.ButtonStartClick(); }); }},
        {"stop", [this] { FModel.Invoke([this] { FModel.ButtonStopClick(); }); }},
        {"scan", [this] { FModel.Invoke([this] { FModel.Button1Click(); }); }},
        {"random", [this] { FModel.Invoke([this] { FModel.Button2Click(); }); }},
        {"newdb", [this] { FModel.Invoke([this] { FModel.Button3Click(); }); }},
        {"open", [this] { FModel.Invoke([this] { FModel.ButtonOpenBrowserClick(); }); }},
        {"show", [this] { Show(); }},
        {"quit", [this] { FModel.CloseAccepted(); emit quitRequested(); }},
    };
    // A match returns true even when arguments were given, so "scan now" reports that scan takes
    // no arguments instead of an unknown command.
    for (const auto& [name, operation] : operations) {
        if (command != QLatin1String(name))
            continue;
        if (arguments.isEmpty())
            operation();
        else
            Fail(QStringLiteral("\"%1\" takes no arguments").arg(command));
        return true;
    }
    return false;
}

void TConsoleFrontEnd::StartLines(const QString& name)
{
    const TSettingDef* def = FindSettingDef(name);
    // Only settings of the Lines kind can be collected; a name that is unknown or of another kind
    // fails without starting a collection.
    if (!def || def->Kind != TSettingKind::Lines) {
        Fail(QStringLiteral("lines expects memoExclude or memoAllowdedIPs, then the lines and a line \".\""));
        return;
    }
    // A set FCollecting makes Execute route each following line to CollectLine until a lone "."
    // arrives.
    FCollecting = def->Id;
    FCollected.clear();
}

void TConsoleFrontEnd::CollectLine(const QString& line)
{
    // Only a line that is exactly "." ends the collection; " ." is kept as an ordinary line.
    if (line != QLatin1String(".")) {
        FCollected << line;
        return;
    }
    // "lines memoExclude", then "tmp", "cache" and "." replace the setting with two lines and
    // print "memoExclude: 2 lines".
    const auto setting = static_cast<TForm1::TLinesSetting>(*FCollecting);
    FModel.SetLines(setting, FCollected);
    Out(QStringLiteral("%1: %2 lines").arg(TForm1::SettingName(setting)).arg(FCollected.size()));
    FCollecting.reset();
    FCollected.clear();
}

void TConsoleFrontEnd::Credentials(const QString& user)
{
    // The user must be a single word, because the rest of the line is not read; the password comes
    // on the next line.
    if (user.isEmpty() || user.contains(QLatin1Char(' '))) {
        Fail(QStringLiteral("credentials expects one user name; the password follows on the next line"));
        return;
    }
    std::fprintf(stdout, "Password: ");
    std::fflush(stdout);
    // Read the password at once, so that a terminal shows none of it.
    const std::optional<QString> password = NextLine(false);
    if (!password) {
        Fail(QStringLiteral("no password given"));
        return;
    }
    // The confirmation is printed only when Invoke reports success.
    if (FModel.Invoke([&] { FModel.SetRemoteCredentials(user, *password); }))
        Out(QStringLiteral("Remote credentials set for ") + user);
}

void TConsoleFrontEnd::Set(const QString& arguments)
{
    const qsizetype space = arguments.indexOf(QLatin1Char(' '));
    // "set cbResize on" gives the name cbResize and the value "on"; "set cbResize" gives an empty
    // value, which the flag case refuses.
    const QString name = space < 0 ? arguments.trimmed() : arguments.left(space);
    const QString value = space < 0 ? QString() : arguments.mid(space + 1);
    const TSettingDef* def = FindSettingDef(name);
    if (!def) {
        Fail(QStringLiteral("set expects a setting name and a value, e.g. \"set EditPort 9901\" or \"set cbResize on\""));
        return;
    }
    switch (def->Kind) {
    case TSettingKind::Text: {
        const auto text = static_cast<TForm1::TTextSetting>(def->Id);
        // The catalogue file name is changed only through newdb, and the port only while EditPort
        // is enabled.
        if (text == TForm1::edtDBFileName) {
            Fail(QStringLiteral("edtDBFileName cannot be edited; newdb makes a new catalogue"));
            return;
        }
        if (text == TForm1::EditPort && !FModel.EditPortEnabled()) {
            Fail(QStringLiteral("EditPort is disabled while the listener runs; stop first"));
            return;
        }
        if (const QString problem = NumberProblem(text, value); !problem.isEmpty()) {
            Fail(QStringLiteral("set %1 expects %2").arg(name, problem));
            return;
        }
        FModel.SetText(text, value);
        // The echoed value is read back from the model, so it shows what the model actually
        // stored.
        Out(QStringLiteral("%1 = %2").arg(name, FModel.Text(text)));
        return;
    }
    case TSettingKind::Flag: {
        const auto on = ReadOnOff(value);
        if (!on) {
            Fail(QStringLiteral("set %1 expects on or off").arg(name));
            return;
        }
        FModel.SetFlag(static_cast<TForm1::TFlagSetting>(def->Id), *on);
        Out(QStringLiteral("%1 = %2").arg(name, *on ? QStringLiteral("on") : QStringLiteral("off")));
        return;
    }
    case TSettingKind::Lines:
        Fail(QStringLiteral("%1 holds lines: use \"lines %1\"").arg(name));
        return;
    }
}

void TConsoleFrontEnd::Show()
{
    // Each kind of setting is walked as enum values from 0 up to its count, the same order in
    // which the names are printed.
    for (int i = 0; i < TForm1::TextSettingCount; ++i) {
        const auto setting = static_cast<TForm1::TTextSetting>(i);
        Out(QStringLiteral("%1 = %2").arg(TForm1::SettingName(setting), FModel.Text(setting)));
    }
    for (int i = 0; i < TForm1::FlagSettingCount; ++i) {
        const auto setting = static_cast<TForm1::TFlagSetting>(i);
        Out(QStringLiteral("%1 = %2").arg(TForm1::SettingName(setting), FModel.Flag(setting) ? QStringLiteral("on") : QStringLiteral("off")));
    }
    for (int i = 0; i < TForm1::LinesSettingCount; ++i) {
        const auto setting = static_cast<TForm1::TLinesSetting>(i);
        Out(TForm1::SettingName(setting) + QLatin1Char(':'));
        for (const QString& line : FModel.Lines(setting))
            Out(QStringLiteral("  ") + line);
    }
    // The password is never printed, only the user.
    Out(QStringLiteral("RemoteUser = ") + FModel.RemoteUser());
    Out(QStringLiteral("Listener: %1").arg(FModel.ListenerActive()
        ? QStringLiteral("active on port %1").arg(FModel.ListenerPort()) : QStringLiteral("stopped")));
    for (int panel = 0; panel < TForm1::StatusPanelCount; ++panel)
        Out(QStringLiteral("Status %1: %2").arg(panel).arg(FModel.StatusText(panel)));
}

void TConsoleFrontEnd::Help()
{
    // The text is fixed; changing a command's name in Execute or RunOperation means changing its
    // line here as well.
    for (const char* line : {
             "start | stop            start or stop the HTTP listener",
             "scan                    scan the base folder (typed during a scan: stop it)",
             "random                  shuffle the slide order anew",
             "newdb                   make a new empty catalogue",
             "open                    print the address Open Browser would open",
             "show                    every setting and the status texts",
             "set NAME VALUE          a text or on/off setting, e.g. set EditPort 9901, set cbResize on",
             "lines NAME              replace memoExclude or memoAllowdedIPs: the lines, then a line \".\"",
             "credentials USER        user of the remote methods; the password follows",
             "quit                    save the settings and end the program",
         })
        Out(QString::fromLatin1(line));
}
