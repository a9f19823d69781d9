#include "web/webmodule.h"

#include "app/exception.h"
#include "app/form1.h"
#include "app/strutils.h"
#include "web/pagetemplates.h"
#include "web/requesttarget.h"

#include <QDateTime>

namespace {

// "/" and the empty path are the same route.
QString MatchPath(const QString& path)
{
    return path == QLatin1String("/") ? QString() : path;
}

}  // namespace

TWebModule1::TWebModule1()
{
    auto bind = [](void (TWebModule1::*handler)(TWebRequest&, TWebResponse&, bool&)) {
        return [handler](TWebModule1& module, TWebRequest& request, TWebResponse& response, bool& handled) {
            (module.*handler)(request, response, handled);
        };
    };
    Actions = {
        {QStringLiteral("DefaultHandler"), QStringLiteral("/"), true, bind(&TWebModule1::WebModule1WebActionItem9Action)},
        {QStringLiteral("WebActionItem3"), QStringLiteral("/index2.html"), false, bind(&TWebModule1::WebModule1WebActionItem3Action)},
        {QStringLiteral("WebActionItem8"), QStringLiteral("/index3.html"), false, bind(&TWebModule1::WebModule1WebActionItem8Action)},
        {QStringLiteral("WebActionItem9"), QStringLiteral("/index.html"), false, bind(&TWebModule1::WebModule1WebActionItem9Action)},
    };
}

QString InternalErrorPage(const QString& message, const QString& path)
{
    return QStringLiteral("<html><body><h1>Internal Application Error</h1>\r\n<p>")
        + HtmlEscape(message)
        + QStringLiteral("\r\n<p><hr width=\"100%\"><i>") + HtmlEscape(path)
        + QStringLiteral("</i></body></html>");
}

void TWebModule1::DispatchRequest(TWebRequest& request, TWebResponse& response)
{
    const QString matchPath = MatchPath(request.PathInfo);
    const TWebActionItem* chosen = nullptr;
    for (const auto& action : Actions) {
        if (AsciiSameText(MatchPath(action.PathInfo), matchPath)) {
            chosen = &action;
            break;
        }
    }
    if (!chosen) {
        for (const auto& action : Actions) {
            if (action.Default) {
                chosen = &action;
                break;
            }
        }
    }
    if (!chosen)
        return;

    bool handled = true;
    try {
        chosen->OnAction(*this, request, response, handled);
    } catch (const std::exception& e) {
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
    if (!value || value->isEmpty())
        return 0;
    return StrToInt(*value);
}

QString TWebModule1::FillTemplate(int32_t q, const QString& fileName, const QString& templateText) const
{
    TTemplateValues values;
    values.Port = Form1->Text(TForm1::EditPort);
    values.MyIP = Form1->Text(TForm1::edtMyIP);
    values.Interval = Form1->Text(TForm1::edtInterval);
    values.EffectSec = Form1->Text(TForm1::edtEffectSec);
    values.ImagesPath = Form1->Text(TForm1::edtImagesPath);
    values.TotalImages = Form1->TotalImages;
    values.Now = QDateTime::currentDateTime();
    return ::FillTemplate(q, fileName, templateText, values);
}

void TWebModule1::ServePage(TWebRequest& request, TWebResponse& response, const QString& templateName)
{
    const int32_t q = ReadSlideIndex(request);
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

TWebModulePool::TWebModulePool(TFactory factory) : FFactory(std::move(factory))
{
    if (!FFactory)
        FFactory = [] { return std::make_unique<TWebModule1>(); };
}

void TWebModulePool::Release(std::unique_ptr<TWebModule1> module)
{
    std::lock_guard lock(FMutex);
    --FInUse;
    if (module)
        FIdle.push_back(std::move(module));
}

void TWebModulePool::HandleRequest(TWebRequest& request, TWebResponse& response)
{
    bool admitted;
    std::unique_ptr<TWebModule1> module;
    {
        std::lock_guard lock(FMutex);
        admitted = FInUse < MaxInstances;
        if (admitted) {
            ++FInUse;
            if (!FIdle.empty()) {
                module = std::move(FIdle.back());
                FIdle.pop_back();
            }
        }
    }
    if (!admitted) {
        response.StatusCode = 500;
        response.ContentType = QStringLiteral("text/html; charset=ISO-8859-1");
        response.Content = QStringLiteral(
            "Maximum number of concurrent connections exceeded.  Please try again later");
        response.SendResponse();
        return;
    }

    struct TReturn {
        TWebModulePool& pool;
        std::unique_ptr<TWebModule1>& module;
        ~TReturn() { pool.Release(std::move(module)); }
    } giveBack{*this, module};

    if (!module) {
        module = FFactory();
        std::lock_guard lock(FMutex);
        ++FCreated;
    }
    module->DispatchRequest(request, response);
}

int TWebModulePool::InstanceCount() const
{
    std::lock_guard lock(FMutex);
    return FCreated;
}
