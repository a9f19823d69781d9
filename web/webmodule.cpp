/*
 * Routes requests to page and picture actions and runs them under a pool that caps the requests in
 * progress. TWebModule1 keeps a table of paths and member handlers: Route picks an entry,
 * DispatchRequest runs it and turns a failure into a 500 page, and remote-method paths go to the
 * dispatcher instead. A page action records under the slide number the file it shows, and the
 * picture request for that number later takes it from the host. TWebModulePool::Admit comes first,
 * taking a slot and choosing where the request runs; Serve then borrows or creates a module, frees
 * the slot just before the answer is sent and returns the module afterwards.
 */
#include "web/webmodule.h"

#include "app/exception.h"
#include "app/strutils.h"
#include "remote/servercontainer.h"
#include "web/pagetemplates.h"
#include "app/regularfile.h"
#include "web/requesttarget.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// "/" and the empty path are the same route.
QString MatchPath(const QString& path)
{
    return path == QLatin1String("/") ? QString() : path;
}

}  // namespace

TWebModule1::TWebModule1(IWebHost& host) : FHost(host)
{
    // Adapts a member handler to the table's function type, so each entry calls it on the module
    // it is given.
    auto bind = [](void (TWebModule1::*handler)(TWebRequest&, TWebResponse&, bool&)) {
        return [handler](TWebModule1& module, TWebRequest& request, TWebResponse& response, bool& handled) {
            (module.*handler)(request, response, handled);
        };
    };
    // One handler serves all four picture paths; it tells the slide from the fixed pictures by the
    // path.
    const auto picture = bind(&TWebModule1::WebModule1WebActionItem4Action);
    const bool quick = true;
    // Route takes the first matching entry and "/" equals the empty path, so DefaultHandler
    // answers both, and as the only Default entry it is also the fallback. Entries without the
    // fifth value are not Quick and go to a worker.
    Actions = {
        {QStringLiteral("DefaultHandler"), QStringLiteral("/"), true, bind(&TWebModule1::WebModule1WebActionItem9Action), quick},
        {QStringLiteral("WebActionItem1"), QStringLiteral("/meta.html"), false, bind(&TWebModule1::WebModule1WebActionItem1Action)},
        {QStringLiteral("WebActionItem2"), QStringLiteral("/index1.html"), false, bind(&TWebModule1::WebModule1WebActionItem2Action)},
        {QStringLiteral("WebActionItem3"), QStringLiteral("/index2.html"), false, bind(&TWebModule1::WebModule1WebActionItem3Action), quick},
        {QStringLiteral("WebActionItem4"), QStringLiteral("/image.jpg"), false, picture},
        {QStringLiteral("WebActionItem5"), QStringLiteral("/2leftarrow.png"), false, picture},
        {QStringLiteral("WebActionItem6"), QStringLiteral("/2rightarrow.png"), false, picture},
        {QStringLiteral("WebActionItem7"), QStringLiteral("/logo.jpg"), false, picture},
        {QStringLiteral("WebActionItem8"), QStringLiteral("/index3.html"), false, bind(&TWebModule1::WebModule1WebActionItem8Action), quick},
        {QStringLiteral("WebActionItem9"), QStringLiteral("/index.html"), false, bind(&TWebModule1::WebModule1WebActionItem9Action), quick},
        {QStringLiteral("WebActionItem10"), QStringLiteral("/kiosk.html"), false, bind(&TWebModule1::WebModule1WebActionItem10Action), quick},
    };
    WebModuleCreate();
}

void TWebModule1::WebModuleCreate()
{
    TServerContainer1* container = FHost.RemoteMethods();
    // Without a container the dispatcher gets neither server nor authentication manager.
    if (!container)
        return;
    DSHTTPWebDispatcher1.SetServer(&container->DSServer1);
    if (container->DSServer1.Started())
        DSHTTPWebDispatcher1.Start();
    DSHTTPWebDispatcher1.SetAuthenticationManager(&container->DSAuthenticationManager1);
}

QString InternalErrorPage(const QString& message, const QString& path)
{
    // Both message and path are HTML-escaped, as either may carry text from the request.
    return QStringLiteral("<html><body><h1>Internal Application Error</h1>\r\n<p>")
        + HtmlEscape(message)
        + QStringLiteral("\r\n<p><hr width=\"100%\"><i>") + HtmlEscape(path)
        + QStringLiteral("</i></body></html>");
}

const TWebActionItem* TWebModule1::Route(const QString& path) const
{
    // Paths compare without regard to ASCII case: "/INDEX.HTML" gets WebActionItem9, while "/" and
    // "" get DefaultHandler.
    const QString matchPath = MatchPath(path);
    for (const auto& action : Actions) {
        if (AsciiSameText(MatchPath(action.PathInfo), matchPath))
            return &action;
    }
    // Remote-method paths get no action here, so the default never takes them; DispatchRequest
    // passes them on to the dispatcher.
    if (TDSHTTPWebDispatcher::Matches(matchPath))
        return nullptr;
    for (const auto& action : Actions) {
        if (action.Default)
            return &action;
    }
    return nullptr;
}

void TWebModule1::DispatchRequest(TWebRequest& request, TWebResponse& response)
{
    const TWebActionItem* chosen = Route(request.PathInfo);
    if (!chosen && TDSHTTPWebDispatcher::Matches(MatchPath(request.PathInfo))) {
        DSHTTPWebDispatcher1.DispatchRequest(request, response);
        if (!response.Sent())
            response.SendResponse();
        return;
    }
    // A path that routes to no action and is no remote-method path gets no answer here.
    if (!chosen)
        return;

    // None of the handlers in the constructor's table writes handled, so the response is sent
    // unless the action already sent it.
    bool handled = true;
    try {
        chosen->OnAction(*this, request, response, handled);
    } catch (const std::exception& e) {
        // The content is replaced even when a reply already went out; the status is set and the
        // response sent only when it has not.
        response.Content = InternalErrorPage(ExceptionMessage(e), request.PathInfo);
        if (!response.Sent()) {
            response.StatusCode = 500;
            response.SendResponse();
        }
        return;
    }
    if (handled && !response.Sent())
        response.SendResponse();
}

int32_t TWebModule1::ReadSlideIndex(const TWebRequest& request) const
{
    const auto value = QueryFieldValue(request.QueryFields(), QStringLiteral("q"));
    // A missing or empty "q" gives slide 0; QueryFields and StrToInt may raise, which
    // DispatchRequest turns into the 500 page.
    if (!value || value->isEmpty())
        return 0;
    return StrToInt(*value);
}

int32_t TWebModule1::ReadFitHeight(const TWebRequest& request) const
{
    const auto value = QueryFieldValue(request.QueryFields(), QStringLiteral("h"));
    if (!value || value->isEmpty())
        return 0;
    const std::optional<int32_t> height = TryStrToInt(*value);
    // For example h=720 gives 720, while h=32, h=5000 or h=abc raise.
    if (!height || *height < MinFitHeight || *height > MaxFitHeight)
        throw Exception(QStringLiteral("Image height h=%1 is not a whole number from %2 to %3")
                            .arg(*value).arg(MinFitHeight).arg(MaxFitHeight));
    return *height;
}

QString TWebModule1::FillTemplate(int32_t q, const QString& fileName, const QString& templateText) const
{
    TTemplateValues values = FHost.PageValues();
    // The host's values come without the time, so each page gets the moment it is filled.
    values.Now = QDateTime::currentDateTime();
    return ::FillTemplate(q, fileName, templateText, values);
}

void TWebModule1::ServePage(TWebRequest& request, TWebResponse& response, const QString& templateName)
{
    const int32_t q = ReadSlideIndex(request);
    // No file name: these pages draw on the settings alone, which is what lets their actions be
    // Quick.
    response.Content = FillTemplate(q, QString(), TemplateText(templateName));
}

void TWebModule1::WebModule1WebActionItem9Action(TWebRequest& request, TWebResponse& response, bool&)
{
    ServePage(request, response, QStringLiteral("MemoOptions"));
}

void TWebModule1::WebModule1WebActionItem3Action(TWebRequest& request, TWebResponse& response, bool&)
{
    ServePage(request, response, QStringLiteral("MemoBasePage2"));
}

void TWebModule1::WebModule1WebActionItem8Action(TWebRequest& request, TWebResponse& response, bool&)
{
    ServePage(request, response, QStringLiteral("MemoBasePage3"));
}

void TWebModule1::WebModule1WebActionItem10Action(TWebRequest& request, TWebResponse& response, bool&)
{
    ServePage(request, response, QStringLiteral("MemoKiosk"));
}

QString RefusalPage(const QString& clientAddress)
{
    return QStringLiteral("<html><head><title>Orvell - Vistrel Server</title></head><body><h1>Orvell - Vistrel Server</h1>"
                          "Seems that IP: <font color=\"blue\">")
        + clientAddress
        + QStringLiteral("</font> Is not allowded in settings.<br>"
                         "Please consult with your WebAdmin, to turn your IP on for this service."
                         "</body></html>");
}

QString ProgramFile(const QString& folder, const QString& name)
{
    if (QFileInfo::exists(folder + name))
        return folder + name;
    // The exact name is tried first; otherwise the first entry, hidden and system files included,
    // equal to it without regard to ASCII case.
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) {
        if (AsciiSameText(entry, name))
            return folder + entry;
    }
    return folder + name;
}

void TWebModule1::WebModule1WebActionItem2Action(TWebRequest& request, TWebResponse& response, bool&)
{
    const int32_t q = ReadSlideIndex(request);
    const QString name = FHost.GetImageFileNameByInx(q, request.RemoteAddr + QStringLiteral(" html "));
    // Records the slide's file under its number, so a later /image.jpg with the same q can take
    // it.
    FHost.FileNameEntries().Set(QString::number(q), name);
    FHost.RenderAhead(q, name);
    response.Content = FillTemplate(q, name, TemplateText(QStringLiteral("MemoBasePage")));
}

void TWebModule1::WebModule1WebActionItem1Action(TWebRequest& request, TWebResponse& response, bool&)
{
    // Outside the try: a bad "q" still raises to DispatchRequest and gives the 500 page.
    const int32_t q = ReadSlideIndex(request);
    try {
        const QString name = FHost.GetImageFileNameByInx(q, request.RemoteAddr + QStringLiteral(" html "));
        FHost.FileNameEntries().Set(QString::number(q), name);
        // A player that names its screen height has the slides rendered at it.
        int32_t fitHeight = 0;
        try {
            fitHeight = ReadFitHeight(request);
        } catch (const std::exception&) {
            // the image request reports it
        }
        FHost.RenderAhead(q, name, fitHeight);
        response.Content = FillTemplate(q, name, TemplateText(QStringLiteral("Memo2")));
    } catch (const std::exception& e) {
        // Any other failure is only logged, so the action returns normally and the response goes
        // out without the filled page.
        FHost.Log(QStringLiteral("Error Handle Action: ") + ExceptionMessage(e));
    }
}

void TWebModule1::Refuse(const TWebRequest& request, TWebResponse& response)
{
    response.Content = RefusalPage(request.RemoteAddr);
    FHost.Log(request.RemoteAddr + QStringLiteral(" request to ") + request.PathInfo
               + QStringLiteral(" was rejected, not authorized"));
}

void TWebModule1::WebModule1WebActionItem4Action(TWebRequest& request, TWebResponse& response, bool&)
{
    const int32_t q = ReadSlideIndex(request);
    const IWebHost::TImageSettings settings = FHost.ImageSettings();
    // The allow list is checked by exact match on the remote address, before any slide is taken.
    if (settings.AllowListOn && !settings.AllowList.contains(request.RemoteAddr)) {
        Refuse(request, response);
        return;
    }
    // Only /image.jpg (in any letter case) is a slide; the arrow and logo paths are read from the
    // program folder by their path without the leading slash.
    const bool slide = AsciiLower(request.PathInfo).contains(QLatin1String("image.jpg"));
    // Checked before the slide is taken, so a bad height costs the slide nothing.
    const int32_t fitHeight = slide ? ReadFitHeight(request) : 0;
    SendPicture(response, slide ? SlidePicture(q, settings, fitHeight)
                              : TPicture{ReadRegularFile(ProgramFile(FHost.ProgramFolder(), request.PathInfo.mid(1))),
                                         QStringLiteral("png")});
}

TWebModule1::TPicture TWebModule1::SlidePicture(int32_t q, const IWebHost::TImageSettings& settings, int32_t fitHeight)
{
    // Taken in one step: of two requests for the same slide only one gets it.
    const QString name = FHost.FileNameEntries().TakeIf(QString::number(q), [](const QString& value) {
        const QFileInfo file(value);
        return !value.isEmpty() && file.exists() && !file.isDir();
    });
    if (name.isEmpty())
        return {ReadRegularFile(FHost.ProgramFolder() + QStringLiteral("2leftarrow.png")), QStringLiteral("png")};
    // With fitHeight 720 this is a shrink-only resize to 720; with 0 it follows the resize
    // settings and raises when ResizeHeight is no number.
    const IWebHost::TScale scale = settings.ScaleFor(fitHeight);
    TRendered rendered = FHost.RenderSlide(name, scale.Resize, scale.Height, settings.ExifRotate, scale.ShrinkOnly);
    if (!rendered.Refusal.isEmpty())
        FHost.Log(rendered.Refusal);
    return {std::move(rendered.Bytes), QStringLiteral("jpeg")};
}

void TWebModule1::SendPicture(TWebResponse& response, TPicture picture)
{
    try {
        // Counted before anything is sent; a failure here or while queuing the response is logged,
        // not turned into a 500 page.
        FHost.IncImageReq();
        // The bytes go out after this action has returned; a client that goes away
        // meanwhile is reported the same way.
        response.SetSendFailed([&host = FHost](const QString& message) {
            host.Log(QStringLiteral("Error Handle Action: ") + message);
        });
        response.ContentStream = std::move(picture.Bytes);
        response.ContentType = QStringLiteral("image/") + picture.Type;
        response.SendResponse();
    } catch (const std::exception& e) {
        FHost.Log(QStringLiteral("Error Handle Action: ") + ExceptionMessage(e));
    }
}

TWebModulePool::TWebModulePool(IWebHost& host, TFactory factory) : FHost(host), FFactory(std::move(factory))
{
    if (!FFactory)
        FFactory = [](IWebHost& h) { return std::make_unique<TWebModule1>(h); };
}

void TWebModulePool::Release(std::unique_ptr<TWebModule1> module, bool slotHeld)
{
    std::lock_guard lock(FMutex);
    // slotHeld is false when the before-send hook already gave the slot back, so the count falls
    // once per request.
    if (slotHeld)
        --FInUse;
    // A null module releases only the slot, as the before-send hook does.
    if (module)
        FIdle.push_back(std::move(module));
}

TAdmission TWebModulePool::Admit(const TWebRequest& request, TWebResponse& response)
{
    {
        std::lock_guard lock(FMutex);
        // A slot is taken only here, under the lock; a request turned away takes none, so it must
        // not be served or released.
        if (FInUse < MaxInstances) {
            ++FInUse;
            // The router is made once, on the first admitted request, and is only asked for
            // routes, so it never handles a request itself.
            if (!FRouter)
                FRouter = FFactory(FHost);
            const TWebActionItem* action = FRouter->Route(request.PathInfo);
            // Only a Quick action runs on the listener; every other route, including the
            // remote-method paths that have no action, goes to a worker.
            return action && action->Quick ? TAdmission::Here : TAdmission::OnWorker;
        }
    }
    response.StatusCode = 500;
    response.ContentType = QStringLiteral("text/html; charset=ISO-8859-1");
    response.Content = QStringLiteral(
        "Maximum number of concurrent connections exceeded.  Please try again later");
    return TAdmission::TurnedAway;
}

void TWebModulePool::Serve(TWebRequest& request, TWebResponse& response)
{
    std::unique_ptr<TWebModule1> module;
    {
        std::lock_guard lock(FMutex);
        // A module left idle by an earlier request is reused; otherwise one is made below.
        if (!FIdle.empty()) {
            module = std::move(FIdle.back());
            FIdle.pop_back();
        }
    }

    // The request stops counting as in progress once its answer is complete: a client
    // that has read it may come back at once and must find the slot free.
    bool slotHeld = true;
    response.SetBeforeSend([this, &slotHeld] {
        Release(nullptr, true);
        // Marks the slot as given back so the destructor does not release it a second time.
        slotHeld = false;
    });
    // Runs on every way out of Serve, exceptions included, returning the module (none if the
    // factory raised) and any slot still held.
    struct TReturn {
        TWebModulePool& pool;
        std::unique_ptr<TWebModule1>& module;
        TWebResponse& response;
        bool& slotHeld;
        ~TReturn()
        {
            // A response the listener sends later must not reach back into this call.
            response.SetBeforeSend({});
            pool.Release(std::move(module), slotHeld);
        }
    } giveBack{*this, module, response, slotHeld};

    if (!module)
        module = FFactory(FHost);
    module->DispatchRequest(request, response);
}
