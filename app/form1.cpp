/*
 * Implements the program's model: settings in fixed arrays under one mutex, status texts,
 * counters, the activity log, the render cache, the settings store and the HTTP listener. The
 * constructor fills every setting from the table defaults and wires up the log, the credential
 * check and the render producer. Create then runs FormCreate, which builds the listener over a
 * shared module pool, loads the slide order, zeroes the counters and starts listening. A 100 ms
 * timer keeps the Start, Stop and port controls in step with the listener. Destroy runs once: it
 * saves unsaved settings, logs and flushes the quit, then stops the listener.
 */
#include "app/form1.h"

#include "app/exception.h"
#include "app/localip.h"
#include "app/passwordhash.h"
#include "app/strutils.h"
#include "remote/servercontainer.h"
#include "web/httplistener.h"
#include "web/mymemorystream.h"
#include "web/webmodule.h"

#include <QMetaMethod>

#include <cstdio>

// Set by the constructor; the destructor clears it only while it still points at that model.
TForm1* Form1 = nullptr;

namespace {

// Stores a setting under the lock; tells whether it changed.
template <class T>
bool StoreIfChanged(std::mutex& mutex, T& slot, const T& value)
{
    std::lock_guard lock(mutex);
    if (slot == value)
        return false;
    slot = value;
    return true;
}

}  // namespace

TForm1::TForm1(TAppPaths paths, TWebModuleFactory webModuleFactory, TServerContainer1* remote, QObject* parent)
    : QObject(parent), FPaths(std::move(paths)), FRemote(remote), FLog(FPaths.LogFile()),
      FWebModules(std::make_shared<TWebModulePool>(*this, std::move(webModuleFactory)))
{
    Form1 = this;
    if (FRemote) {
        // The check captures this, so the destructor removes it again; the container outlives the
        // model.
        FRemote->DSAuthenticationManager1.SetCredentialCheck(
            [this](const QString& user, const QString& password) { return CheckRemoteCredentials(user, password); });
    }
    // An empty order from the start, so Indexies has an order to hand out before LoadOrder runs.
    FIndexies = std::make_shared<const TSlideOrder>();
    FLog.SetFailureHandler([this](const QString& message) {
        ReportError(QStringLiteral("The activity log could not be written. ") + message);
    });

    // Only the exact text "TRUE" sets a flag; "true" or "1" gives false. An empty Lines default
    // becomes an empty list, because splitting an empty text would give a list holding one empty
    // line.
    for (const TSettingDef& def : SettingTable) {
        const QString value = SettingDefault(def);
        switch (def.Kind) {
        case TSettingKind::Text: FTexts[static_cast<std::size_t>(def.Id)] = value; break;
        case TSettingKind::Flag: FFlags[static_cast<std::size_t>(def.Id)] = value == QLatin1String("TRUE"); break;
        case TSettingKind::Lines:
            FLines[static_cast<std::size_t>(def.Id)] = value.isEmpty() ? QStringList() : value.split(QLatin1Char('\n'));
            break;
        }
    }
    // Panel 2 shows the image request count, which IncImageReq keeps up to date.
    FStatusTexts[2] = QStringLiteral("0");

    // Runs for each key the cache lacks; a refusal and the body travel together in the result.
    FRenders = std::make_unique<TRenderCache>([](const TRenderKey& key) {
        TMyMemoryStream stream(key.Path, key.Resize, key.Height, true, key.ExifRotate, key.ShrinkOnly);
        TRendered rendered;
        rendered.Refusal = stream.Refusal();
        rendered.Bytes = stream.Take();
        return rendered;
    });

    // Read now, applied at the first showing.
    FSettings = std::make_unique<TSettingsStore>(
        FPaths.ProgramFolder + QStringLiteral("Vistrel.ini"), QStringLiteral("Form1"), *this,
        [this] { JvFormStorage1AfterRestorePlacement(); },
        [this](const QString& message) { ReportError(message); });

    // Polls the listener's state, because Start and Stop can change it outside the buttons.
    FIdleTimer.setInterval(100);
    connect(&FIdleTimer, &QTimer::timeout, this, &TForm1::ApplicationEvents1Idle);
}

TForm1::~TForm1()
{
    // Does nothing when Destroy has already run.
    Destroy();
    if (FRemote)
        FRemote->DSAuthenticationManager1.SetCredentialCheck({});
    // A later model may have replaced the global; clearing it then would lose that model.
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::Create()
{
    // A failure in FormCreate is reported, not raised. The controls are then brought into step at
    // once instead of at the first timer tick.
    Invoke([this] { FormCreate(); });
    ApplicationEvents1Idle();
    FIdleTimer.start();
}

void TForm1::FirstShow()
{
    FSettings->Restore(FPlacement);
}

void TForm1::CloseAccepted()
{
    FSettings->Save(FPlacement);
}

void TForm1::SaveSettings()
{
    FSettings->Save(FPlacement, false);
}

void TForm1::FormCreate()
{
    // Each lambda holds its own copy of the pool pointer, so the pool lives as long as the
    // listener's handlers.
    auto pool = FWebModules;
    THttpListener::TOptions options;
    options.Admit = [pool](const TWebRequest& request, TWebResponse& response) {
        return pool->Admit(request, response);
    };
    // Every request let in has a worker at once, with a few to spare for those that
    // have sent their answer and are on their way out.
    options.Workers = TWebModulePool::MaxInstances + 4;
    FServer = std::make_unique<THttpListener>(
        [pool](TWebRequest& request, TWebResponse& response) { pool->Serve(request, response); },
        std::move(options));
    // Reset comes after LoadOrder and discards any entries buffered until then, so the listener's
    // launch is the first entry kept.
    LoadOrder();
    TotalRequests = 0;
    TotalImageRequests = 0;
    FLog.Reset();
    // A port out of range raises here; Create's Invoke reports it and start-up goes on.
    ButtonStartClick();
}

void TForm1::Destroy()
{
    if (FDestroyed)
        return;
    FDestroyed = true;
    FIdleTimer.stop();
    // Covers a shutdown without an accepted close, where CloseAccepted never saved.
    if (!FSettings->Saved())
        FSettings->Save(FPlacement);
    // Inside Invoke, a failed flush is reported and the listener below still stops.
    Invoke([this] { FormDestroy(); });
    // Request threads may still use the file-name list and the log until the
    // listener has stopped; both live on until the model itself goes.
    if (FServer)
        FServer->Stop();
}

void TForm1::FormDestroy()
{
    Log(QStringLiteral("Application quit; Total Requests: ") + QString::number(TotalRequests));
    // Writes at once, whether or not ten entries are waiting.
    FlushLog();
}

QString TForm1::SettingName(TTextSetting setting)
{
    return ::SettingName(SettingDef(TSettingKind::Text, setting));
}

QString TForm1::SettingName(TFlagSetting setting)
{
    return ::SettingName(SettingDef(TSettingKind::Flag, setting));
}

QString TForm1::SettingName(TLinesSetting setting)
{
    return ::SettingName(SettingDef(TSettingKind::Lines, setting));
}

QString TForm1::Text(TTextSetting setting) const
{
    std::lock_guard lock(FSettingsMutex);
    return FTexts[setting];
}

void TForm1::SetText(TTextSetting setting, const QString& value)
{
    // The signal is emitted after the lock is released, because the mutex is not recursive: a
    // directly connected slot that reads a setting would otherwise deadlock.
    if (StoreIfChanged(FSettingsMutex, FTexts[setting], value))
        emit textChanged(setting);
}

bool TForm1::Flag(TFlagSetting setting) const
{
    std::lock_guard lock(FSettingsMutex);
    return FFlags[setting];
}

void TForm1::SetFlag(TFlagSetting setting, bool value)
{
    if (StoreIfChanged(FSettingsMutex, FFlags[setting], value))
        emit flagChanged(setting);
}

QStringList TForm1::Lines(TLinesSetting setting) const
{
    std::lock_guard lock(FSettingsMutex);
    return FLines[setting];
}

void TForm1::SetLines(TLinesSetting setting, const QStringList& value)
{
    if (StoreIfChanged(FSettingsMutex, FLines[setting], value))
        emit linesChanged(setting);
}

QString TForm1::RemoteUser() const
{
    std::lock_guard lock(FSettingsMutex);
    return FRemoteUser;
}

void TForm1::SetRemoteUser(const QString& value)
{
    std::lock_guard lock(FSettingsMutex);
    FRemoteUser = value;
}

QString TForm1::RemotePassword() const
{
    std::lock_guard lock(FSettingsMutex);
    return FRemotePassword;
}

void TForm1::SetRemotePassword(const QString& value)
{
    std::lock_guard lock(FSettingsMutex);
    FRemotePassword = value;
}

void TForm1::SetRemoteCredentials(const QString& user, const QString& password)
{
    // Hashing happens before the lock is taken, so readers of other settings do not wait on it.
    const QString hash = HashPassword(password);
    std::lock_guard lock(FSettingsMutex);
    FRemoteUser = user;
    FRemotePassword = hash;
}

bool TForm1::CheckRemoteCredentials(const QString& user, const QString& password) const
{
    QString expectedUser, stored;
    {
        std::lock_guard lock(FSettingsMutex);
        expectedUser = FRemoteUser;
        stored = FRemotePassword;
    }
    // With no user configured every login is refused, even one with an empty user and an empty
    // password.
    if (expectedUser.isEmpty())
        return false;
    // Exact, case-sensitive comparison.
    const bool userMatches = user == expectedUser;
    // An empty stored password accepts only the empty password.
    const bool passwordMatches = stored.isEmpty() ? password.isEmpty() : VerifyPassword(password, stored);
    return userMatches && passwordMatches;
}

QString TForm1::StatusText(int panel) const
{
    std::lock_guard lock(FSettingsMutex);
    // at() raises std::out_of_range for a panel outside 0 to 2.
    return FStatusTexts.at(static_cast<std::size_t>(panel));
}

void TForm1::SetStatusText(int panel, const QString& text)
{
    {
        std::lock_guard lock(FSettingsMutex);
        FStatusTexts.at(static_cast<std::size_t>(panel)) = text;
    }
    // Front-ends on the main thread receive this queued when a request thread sets it.
    emit statusTextChanged(panel, text);
}

void TForm1::Log(const QString& Line)
{
    try {
        // With logging off nothing is buffered; the catch keeps the never-raises promise to
        // request threads.
        if (!Flag(cbLogFile))
            return;
        FLog.Add(Line);
    } catch (...) {
    }
}

void TForm1::FlushLog()
{
    FLog.FlushLog();
}

void TForm1::IncImageReq()
{
    // The value the increment returns is shown, so two concurrent requests show different counts
    // instead of both rereading the latest one.
    const int32_t count = ++TotalImageRequests;
    SetStatusText(2, QString::number(count));
}

TRendered TForm1::RenderSlide(const QString& fileName, bool resize, int32_t height, bool exifRotate, bool shrinkOnly)
{
    if (const auto key = TRenderKey::ForFile(fileName, resize, height, exifRotate, shrinkOnly))
        return FRenders->Take(*key);
    return {};  // gone since it was looked up: the empty body of a missing file
}

void TForm1::RenderAhead(int32_t q, const QString& fileName, int32_t fitHeight)
{
    // The same settings and scale the image request will render with.
    const TImageSettings settings = ImageSettings();
    TScale scale;
    try {
        scale = settings.ScaleFor(fitHeight);
    } catch (const std::exception&) {
        return;  // the image request will report the setting
    }
    // Widened before adding one, so q = 2147483647 asks for slide 2147483648 instead of
    // overflowing.
    for (const QString& name : {fileName, PeekImageFileName(static_cast<int64_t>(q) + 1)}) {
        // An empty name stands for a failed lookup or an empty order.
        if (name.isEmpty())
            continue;
        if (const auto key = TRenderKey::ForFile(name, scale.Resize, scale.Height, settings.ExifRotate, scale.ShrinkOnly))
            FRenders->Prefetch(*key);
    }
}

void TForm1::StartListener()
{
    // Clicking Start while listening, or before FormCreate has built the listener, does nothing.
    if (!FServer || FServer->Active())
        return;
    const QString port = Text(EditPort);
    const int32_t value = StrToInt(port);
    // A port the listener cannot use is refused, rather than cut to its low 16 bits
    // while the pages name the number as typed.
    if (value < 0 || value > 65535)
        throw Exception(QStringLiteral("EditPort: %1 is not a port; give a number from 0 to 65535").arg(port.trimmed()));
    FServer->Start(static_cast<uint16_t>(value));
    Log(QStringLiteral("Server Listener Launched on port ") + port);
    // Brings the controls into step without waiting for the timer.
    ApplicationEvents1Idle();
}

TTemplateValues TForm1::PageValues() const
{
    TTemplateValues values;
    {
        // The texts are copied under one lock so a page sees one consistent set; TotalImages is
        // atomic and read outside it.
        std::lock_guard lock(FSettingsMutex);
        values.Port = FTexts[EditPort];
        values.MyIP = FTexts[edtMyIP];
        values.Interval = FTexts[edtInterval];
        values.EffectSec = FTexts[edtEffectSec];
        values.ImagesPath = FTexts[edtImagesPath];
    }
    values.TotalImages = TotalImages;
    return values;
}

IWebHost::TImageSettings TForm1::ImageSettings() const
{
    std::lock_guard lock(FSettingsMutex);
    TImageSettings settings;
    settings.Resize = FFlags[cbResize];
    settings.ExifRotate = FFlags[cbExifRotate];
    settings.ResizeHeight = FTexts[edtResizeHeight];
    settings.AllowListOn = FFlags[cbAllowdedIPs];
    settings.AllowList = FLines[memoAllowdedIPs];
    return settings;
}

void TForm1::ButtonStartClick()
{
    StartListener();
}

void TForm1::TerminateSessions()
{
    if (FRemote)
        FRemote->DSServer1.SessionManager().TerminateAllSessions();
}

void TForm1::ButtonStopClick()
{
    // Remote sessions end before the web listener stops.
    TerminateSessions();
    if (FServer)
        FServer->Stop();
    ApplicationEvents1Idle();
}

void TForm1::ButtonOpenBrowserClick()
{
    // If starting raises, no browser is opened.
    StartListener();
    const QString address = QStringLiteral("http://localhost:") + Text(EditPort);
    if (FOpenUrl)
        FOpenUrl(address);
}

void TForm1::ApplicationEvents1Idle()
{
    const bool active = ListenerActive();
    // Emits only on a change, so the 100 ms polling does not flood the front-ends with signals.
    if (FButtonStartEnabled == !active && FButtonStopEnabled == active && FEditPortEnabled == !active)
        return;
    FButtonStartEnabled = !active;
    FButtonStopEnabled = active;
    FEditPortEnabled = !active;
    emit controlsEnabledChanged();
}

QStringList TForm1::ViewingAddresses() const
{
    if (!ListenerActive())
        return {};
    const QString port = QString::number(ListenerPort());
    QStringList addresses{QStringLiteral("http://%1:%2/").arg(Text(edtMyIP), port)};
    // More than one binding is taken to mean that IPv6 is bound as well; the address then goes in
    // brackets, as URLs require.
    if (ListenerBindingCount() > 1) {
        if (const QString v6 = GetLocalIPv6(); !v6.isEmpty())
            addresses << QStringLiteral("http://[%1]:%2/").arg(v6, port);
    }
    return addresses;
}

bool TForm1::ListenerActive() const
{
    return FServer && FServer->Active();
}

uint16_t TForm1::ListenerPort() const
{
    return FServer ? FServer->Port() : 0;
}

int TForm1::ListenerBindingCount() const
{
    return FServer ? FServer->BindingCount() : 0;
}

QDateTime TForm1::Now() const
{
    return FClock ? FClock() : QDateTime::currentDateTime();
}

void TForm1::SetClock(std::function<QDateTime()> clock)
{
    FClock = std::move(clock);
}

void TForm1::SetOpenUrlHandler(std::function<void(const QString&)> handler)
{
    FOpenUrl = std::move(handler);
}

bool TForm1::Invoke(const std::function<void()>& handler)
{
    // Any exception, standard or not, is reported and turned into false; nothing leaves Invoke.
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        ReportError(ExceptionMessage(e));
    } catch (...) {
        ReportError(QStringLiteral("Unknown error"));
    }
    return false;
}

void TForm1::ReportError(const QString& message)
{
    // Without a connected front-end the message goes to standard error, so it is not lost.
    if (isSignalConnected(QMetaMethod::fromSignal(&TForm1::errorReported)))
        emit errorReported(message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}
