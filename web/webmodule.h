#pragma once

#include "remote/restdispatcher.h"
#include "web/httplistener.h"
#include "web/webhost.h"
#include "web/webrequest.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TWebModule1;

using TWebActionHandler = std::function<void(TWebModule1&, TWebRequest&, TWebResponse&, bool& handled)>;

struct TWebActionItem {
    QString Name;
    QString PathInfo;
    bool Default = false;
    TWebActionHandler OnAction;
    // Fills its page from the settings alone: it never waits on the catalogue, a file
    // or a lock held for long, so it may run on the listener's event loop.
    bool Quick = false;
};

// The request handler: its action table routes a request to the page actions. An
// instance keeps nothing between requests; all shared state lives behind its host.
class TWebModule1 {
public:
    explicit TWebModule1(IWebHost& host);

    // Routes the request to the first action whose path matches, else the default
    // action; an action's failure becomes the 500 error page. Sends the response
    // unless the action already did.
    void DispatchRequest(TWebRequest& request, TWebResponse& response);

    // The action a path routes to: the first whose path matches, else the default;
    // none for the remote-method paths.
    const TWebActionItem* Route(const QString& path) const;

    // The slide number "q" of the request: 0 when missing or empty; raises on text
    // that is no integer and on a malformed query.
    int32_t ReadSlideIndex(const TWebRequest& request) const;
    // The screen height "h" a player asks its images for, in device pixels: 0 when
    // missing or empty; raises unless it is a whole number from MinFitHeight to
    // MaxFitHeight.
    static constexpr int32_t MinFitHeight = 64;
    static constexpr int32_t MaxFitHeight = 4320;
    int32_t ReadFitHeight(const TWebRequest& request) const;
    QString FillTemplate(int32_t q, const QString& fileName, const QString& templateText) const;

    void WebModule1WebActionItem9Action(TWebRequest& request, TWebResponse& response, bool& handled);
    void WebModule1WebActionItem1Action(TWebRequest& request, TWebResponse& response, bool& handled);
    void WebModule1WebActionItem2Action(TWebRequest& request, TWebResponse& response, bool& handled);
    void WebModule1WebActionItem4Action(TWebRequest& request, TWebResponse& response, bool& handled);
    void WebModule1WebActionItem3Action(TWebRequest& request, TWebResponse& response, bool& handled);
    void WebModule1WebActionItem8Action(TWebRequest& request, TWebResponse& response, bool& handled);
    void WebModule1WebActionItem10Action(TWebRequest& request, TWebResponse& response, bool& handled);

    std::vector<TWebActionItem> Actions;
    TDSHTTPWebDispatcher DSHTTPWebDispatcher1;

    IWebHost& Host() const { return FHost; }

private:
    struct TPicture {
        QByteArray Bytes;
        QString Type;  // jpeg or png
    };
    // With a fit height the picture is scaled down to it, whatever the resize setting.
    TPicture SlidePicture(int32_t q, const IWebHost::TImageSettings& settings, int32_t fitHeight);
    void SendPicture(TWebResponse& response, TPicture picture);
    // Wires the remote-method dispatcher to the server container.
    void WebModuleCreate();
    void ServePage(TWebRequest& request, TWebResponse& response, const QString& templateName);
    void Refuse(const TWebRequest& request, TWebResponse& response);

    IWebHost& FHost;
};

// The page a client outside the allow list gets instead of a picture.
QString RefusalPage(const QString& clientAddress);

// A file of the program folder named without regard to letter case (picture requests
// such as /LOGO.JPG); the name as asked when no file matches.
QString ProgramFile(const QString& folder, const QString& name);

// The 500 page for an action's uncaught failure.
QString InternalErrorPage(const QString& message, const QString& path);

// Instances of the web module, created on demand and reused; at most MaxInstances
// requests are in progress at once, and a request beyond that gets the plain "too
// busy" answer.
class TWebModulePool {
public:
    using TFactory = std::function<std::unique_ptr<TWebModule1>(IWebHost&)>;
    static constexpr int MaxInstances = 32;

    explicit TWebModulePool(IWebHost& host, TFactory factory = {});

    // Counts the request as in progress, or fills `response` with the "too busy"
    // answer; decided at once, before the request waits for anything. A request let in
    // is to be handled where its action allows.
    TAdmission Admit(const TWebRequest& request, TWebResponse& response);
    // Serves a request Admit let in; it stops counting once its answer is complete.
    void Serve(TWebRequest& request, TWebResponse& response);

private:
    void Release(std::unique_ptr<TWebModule1> module, bool slotHeld);

    IWebHost& FHost;
    TFactory FFactory;
    std::unique_ptr<TWebModule1> FRouter;  // consulted for routes only
    std::mutex FMutex;
    std::vector<std::unique_ptr<TWebModule1>> FIdle;
    int FInUse = 0;
};
