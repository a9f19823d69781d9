#include "tests/support.h"

#include "remote/restdispatcher.h"
#include "remote/servercontainer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace {

constexpr int ImageCount = 200;

}  // namespace

// Request threads look slides up while the window thread reshuffles the order and
// replaces the catalogue: every answer is a name of the catalogue or empty, every
// order a thread sees is whole, and no lookup collides with another.
TEST(Concurrency, LookupsDuringRandomAndNewDatabase)
{
    TModelFixture fixture;
    TForm1& model = fixture.Model();
    // A template with rows, so that every new catalogue answers lookups too.
    QString rows = QStringLiteral("create table IMAGES (IMAGEID integer, FILENAME text); begin;");
    for (int i = 0; i < ImageCount; ++i)
        rows += QStringLiteral("insert into IMAGES values (%1, '/img/%1.jpg');").arg(i);
    rows += QStringLiteral("commit;");
    QProcess tool;
    tool.start(QStringLiteral("sqlite3"), {model.TemplateFile(), rows});
    ASSERT_TRUE(tool.waitForFinished(30000));
    model.SetText(TForm1::edtMyIP, QStringLiteral("192.0.2.50"));
    model.FirstShow();
    ASSERT_EQ(model.TotalImages, ImageCount - 1);
    model.Button2Click();

    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0}, found{0}, badNames{0}, tornOrders{0};
    const QRegularExpression valid(QStringLiteral("^/img/(\\d+)\\.jpg$"));
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<int> slide(-3, ImageCount + 3);
            for (int i = 0; i < 20000 && !stop; ++i) {
                const QString name = model.GetImageFileNameByInx(slide(random), QStringLiteral("t html "));
                ++lookups;
                if (!name.isEmpty()) {
                    ++found;
                    const auto match = valid.match(name);
                    if (!match.hasMatch() || match.captured(1).toInt() >= ImageCount)
                        ++badNames;
                }
                if (i % 25 == 0) {
                    TSlideOrder order = *model.Indexies();
                    std::sort(order.begin(), order.end());
                    for (std::size_t k = 0; k < order.size(); ++k) {
                        if (order[k] != static_cast<int32_t>(k)) {
                            ++tornOrders;
                            break;
                        }
                    }
                    if (order.size() != ImageCount)
                        ++tornOrders;
                }
            }
        });
    }

    for (int round = 0; round < 150; ++round) {
        EXPECT_TRUE(model.Invoke([&] { model.Button2Click(); }));
        if (round % 10 == 0) {
            EXPECT_TRUE(model.Invoke([&] { model.Button3Click(); }));
        }
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_TRUE(fixture.Errors.isEmpty()) << fixture.Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(badNames, 0);
    EXPECT_EQ(tornOrders, 0);
    EXPECT_GT(found, 0);
    EXPECT_EQ(model.TotalRequests, lookups.load());
    model.FlushLog();
    EXPECT_FALSE(fixture.LogText().contains(QStringLiteral("Error running SQL")));
}

// First calls on one session from many connections at once, beside page requests
// that take and give back the pool's instances: every call is answered by the session.
TEST(Concurrency, FirstCallsOnOneSessionAndPagesAtOnce)
{
    TServerContainer1 container;
    TModelFixture fixture({}, QStringLiteral("0"), &container);
    fixture.Model().SetRemoteCredentials(QStringLiteral("operator"), QStringLiteral("pw"));
    const std::string basic = "Authorization: Basic " + QByteArray("operator:pw").toBase64().toStdString() + "\r\n";
    const QRegularExpression pragma(QStringLiteral("^dssession=([0-9.]+),"));
    constexpr int Sessions = 6, Callers = 6;

    std::atomic<int> echoed{0}, pages{0};
    std::thread pager([&] {
        for (int i = 0; i < Sessions * Callers; ++i) {
            if (Get(fixture.Port(), "/meta.html?q=" + std::to_string(i)).Status == 200)
                ++pages;
        }
    });
    for (int s = 0; s < Sessions; ++s) {
        // A session opened by a call that fails has not called a method yet: the
        // calls below are its first ones, all released at once.
        const THttpReply opening = Exchange(fixture.Port(),
            "GET /datasnap/rest/TServerMethods1/NoSuchMethod HTTP/1.1\r\n" + basic + "\r\n");
        ASSERT_EQ(opening.Status, 500);
        const auto match = pragma.match(QString::fromStdString(opening.Headers.at("pragma")));
        ASSERT_TRUE(match.hasMatch());
        const std::string sid = match.captured(1).toStdString();

        // Straight into the dispatcher, so that the calls truly overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < Callers; ++t) {
            callers.emplace_back([&, t] {
                TDSHTTPWebDispatcher dispatcher;
                dispatcher.SetServer(&container.DSServer1);
                dispatcher.SetAuthenticationManager(&container.DSAuthenticationManager1);
                dispatcher.Start();
                const std::string word = "s" + std::to_string(s) + "c" + std::to_string(t);
                TWebRequest request = TWebRequest::FromTarget(QStringLiteral("GET"),
                    QByteArray::fromStdString("/datasnap/rest/TServerMethods1/EchoString/" + word + "?sid=" + sid));
                TWebResponse response;
                while (!go)
                    std::this_thread::yield();
                dispatcher.DispatchRequest(request, response);
                if (response.Content.toStdString() == "{\"result\":[\"" + word + "\"]}")
                    ++echoed;
            });
        }
        go = true;
        for (auto& caller : callers)
            caller.join();
    }
    pager.join();
    EXPECT_EQ(echoed, Sessions * Callers);
    EXPECT_EQ(pages, Sessions * Callers);
}
