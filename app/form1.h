#pragma once

#include "app/activitylog.h"
#include "app/apppaths.h"
#include "app/filenamelist.h"
#include "catalogue/catalogue.h"
#include "order/slideorder.h"
#include "settings/settingsstore.h"
#include "settings/settingtable.h"
#include "web/rendercache.h"
#include "web/webhost.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class THttpListener;
class TServerContainer1;
class TWebModule1;
class TWebModulePool;

// The program's model: every setting, counter, status text and operation. Front-ends
// (the window, the console) only show and edit it. Settings and status texts may be
// read and written from any thread; operations run on the main thread.
class TForm1 : public QObject, public ISettingValues, public IWebHost {
    Q_OBJECT

public:
    static constexpr int StatusPanelCount = 3;
    static inline const QString Caption = QStringLiteral("Vistrel Server v0.0.0.12b");

    using TWebModuleFactory = std::function<std::unique_ptr<TWebModule1>(IWebHost&)>;

    // `remote`: the remote-method container, owned by the caller and alive longer than
    // the model; none leaves the remote methods unanswered.
    explicit TForm1(TAppPaths paths = TAppPaths::FromExecutable(),
                    TWebModuleFactory webModuleFactory = {}, TServerContainer1* remote = nullptr,
                    QObject* parent = nullptr);
    ~TForm1() override;

    // Start-up after the front-end has connected: FormCreate, its failure reported.
    void Create();
    // The window's first showing: the saved settings are applied, then the
    // after-restore handler runs; failures are reported.
    void FirstShow();
    // The operator's close was accepted: the settings are saved.
    void CloseAccepted();
    // Saves the settings as the close would, between closes (a new catalogue, the end
    // of a scan), so that a power cut loses nothing that names a file.
    void SaveSettings();
    // The window's placement for the settings file; none without a window.
    void SetWindowPlacement(IWindowPlacement* placement) { FPlacement = placement; }
    TSettingsStore& JvFormStorage1() { return *FSettings; }
    // Shutdown: FormDestroy (its failure reported), then the listener stops. Runs once.
    void Destroy();

    // Settings, by control name.
    static QString SettingName(TTextSetting setting);
    static QString SettingName(TFlagSetting setting);
    static QString SettingName(TLinesSetting setting);
    QString Text(TTextSetting setting) const override;
    void SetText(TTextSetting setting, const QString& value) override;
    bool Flag(TFlagSetting setting) const override;
    void SetFlag(TFlagSetting setting, bool value) override;
    QStringList Lines(TLinesSetting setting) const override;
    void SetLines(TLinesSetting setting, const QStringList& value) override;
    // Credentials of the remote-method service; no control in the window.
    QString RemoteUser() const override;
    void SetRemoteUser(const QString& value) override;
    // The password is kept only as a salted hash (see passwordhash.h).
    QString RemotePassword() const override;
    void SetRemotePassword(const QString& value) override;
    void SetRemoteCredentials(const QString& user, const QString& password);
    // True when a user is set and both the user and the password match.
    bool CheckRemoteCredentials(const QString& user, const QString& password) const;

    // Status bar panels 0 to 2.
    QString StatusText(int panel) const;
    void SetStatusText(int panel, const QString& text);

    // Which of Start, Stop and the port may be used; kept in step with the listener.
    bool ButtonStartEnabled() const { return FButtonStartEnabled; }
    bool ButtonStopEnabled() const { return FButtonStopEnabled; }
    bool EditPortEnabled() const { return FEditPortEnabled; }

    std::atomic<int32_t> TotalImages{0};
    std::atomic<int32_t> TotalRequests{0};
    std::atomic<int32_t> TotalImageRequests{0};

    TFileNameList FileNames;

    // Never raises.
    void Log(const QString& Line) override;
    void FlushLog();
    TActivityLog& ActivityLog() { return FLog; }

    void IncImageReq() override;

    // What the web actions see of the model.
    TTemplateValues PageValues() const override;
    TFileNameList& FileNameEntries() override { return FileNames; }
    TImageSettings ImageSettings() const override;
    QString ProgramFolder() const override { return FPaths.ProgramFolder; }
    TServerContainer1* RemoteMethods() const override { return FRemote; }

    // Slide order: request threads read a whole order; a new one replaces it at once.
    std::shared_ptr<const TSlideOrder> Indexies() const;
    QString OrderFile() const { return FPaths.ProgramFolder + QStringLiteral("imagesinx.dat"); }
    void BuildOrder();
    void ShuffleOrder();
    void SaveOrder();
    void LoadOrder();
    void Button2Click();

    // Catalogue.
    TCatalogue& ImageslistConnection() { return FCatalogue; }
    QString TemplateFile() const { return FPaths.ProgramFolder + QStringLiteral("images.empty.sqlite3"); }
    void AddImage(const QString& fileName);
    // Never raises. The show loops: a slide number outside the order is read modulo
    // its length; an empty order answers the empty name.
    QString GetImageFileNameByInx(int32_t Inx, const QString& RemoteIP) override;
    // The same lookup without counting, logging or touching a panel (for rendering
    // ahead); the empty name on any failure.
    QString PeekImageFileName(int64_t Inx);

    // Slide images, through the render cache: the rendering for the file as it is now
    // under the given settings. Raises where rendering raises.
    TRendered RenderSlide(const QString& fileName, bool resize, int32_t height, bool exifRotate,
                          bool shrinkOnly = false) override;
    // The overlay of slide q resolved `fileName`: its image and the next slide's are
    // rendered ahead under the settings in force. Counts, logs and shows nothing.
    void RenderAhead(int32_t q, const QString& fileName, int32_t fitHeight = 0) override;
    TRenderCache& Renders() { return *FRenders; }
    void CreateNewDatabase();
    void Button3Click();
    void JvFormStorage1AfterRestorePlacement();

    // Folder scan. The caption of Button1 is the scan's only state.
    static inline const QString CaptionScan = QStringLiteral("Scan");
    static inline const QString CaptionCancelScan = QStringLiteral("Cancel Scan");
    static inline const QString CaptionCanceling = QStringLiteral("Canceling");
    QString Button1Caption() const { return FButton1Caption; }
    void Button1Click();
    void ScanFolder(const QString& folder);
    // How the front-end asks the operator for a folder: title and starting folder in,
    // the chosen folder out, or nothing when the operator cancels.
    using TFolderChooser = std::function<std::optional<QString>(const QString& title, const QString& start)>;
    void SetFolderChooser(TFolderChooser chooser);

    // Local time as the model sees it (new catalogue names); replaceable for tests.
    QDateTime Now() const;
    void SetClock(std::function<QDateTime()> clock);

    void StartListener();
    void ButtonStartClick();
    void ButtonStopClick();
    // Ends every session of the remote-method service.
    void TerminateSessions();
    void ButtonOpenBrowserClick();
    void ApplicationEvents1Idle();

    // Where browsers of the network should open the show: the server address with the
    // listener's port, then the IPv6 form where the listener has bound IPv6 and the
    // machine has such an address. Empty while the listener is stopped.
    QStringList ViewingAddresses() const;
    bool ListenerActive() const;
    uint16_t ListenerPort() const;
    int ListenerBindingCount() const;

    // How the front-end asks the desktop to open an address.
    void SetOpenUrlHandler(std::function<void(const QString&)> handler);

    // Runs a handler; an exception it raises goes to the operator, and the program
    // goes on. Returns whether the handler completed.
    bool Invoke(const std::function<void()>& handler);
    void ReportError(const QString& message);

    const TAppPaths& Paths() const { return FPaths; }

signals:
    void textChanged(TForm1::TTextSetting setting);
    void flagChanged(TForm1::TFlagSetting setting);
    void linesChanged(TForm1::TLinesSetting setting);
    void statusTextChanged(int panel, const QString& text);
    void controlsEnabledChanged();
    void button1CaptionChanged();
    void errorReported(const QString& message);

private:
    void FormCreate();
    void FormDestroy();

    const TAppPaths FPaths;
    TServerContainer1* const FRemote;
    mutable std::mutex FSettingsMutex;
    std::array<QString, TextSettingCount> FTexts;
    std::array<bool, FlagSettingCount> FFlags{};
    std::array<QStringList, LinesSettingCount> FLines;
    QString FRemoteUser;
    QString FRemotePassword;
    std::array<QString, StatusPanelCount> FStatusTexts;

    bool FButtonStartEnabled = true;
    bool FButtonStopEnabled = false;
    bool FEditPortEnabled = true;
    QTimer FIdleTimer;

    TActivityLog FLog;
    mutable std::mutex FOrderMutex;
    std::shared_ptr<const TSlideOrder> FIndexies;
    TCatalogue FCatalogue;
    std::function<QDateTime()> FClock;
    QString FButton1Caption = CaptionScan;
    TFolderChooser FChooseFolder;
    std::vector<std::pair<quint64, quint64>> FScanPath;  // device and inode of each open folder
    std::function<void(const QString&)> FOpenUrl;
    std::shared_ptr<TWebModulePool> FWebModules;
    std::unique_ptr<THttpListener> FServer;
    bool FDestroyed = false;
    IWindowPlacement* FPlacement = nullptr;
    std::unique_ptr<TSettingsStore> FSettings;
    std::unique_ptr<TRenderCache> FRenders;
};

// The one model of the process, set as soon as it is being constructed.
extern TForm1* Form1;
