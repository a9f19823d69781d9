#include "tests/support.h"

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

// Calls on one session from many connections at once, beside page requests that
// take and give back the pool's instances: every call is answered by the session.
TEST(Concurrency, CallsOnOneSessionAndPagesAtOnce)
{
    TServerContainer1 container;
    TModelFixture fixture;
    fixture.Model().SetRemoteCredentials(QStringLiteral("operator"), QStringLiteral("pw"));
    const std::string basic = "Authorization: Basic " + QByteArray("operator:pw").toBase64().toStdString() + "\r\n";
    const THttpReply first = Exchange(fixture.Port(),
        "GET /datasnap/rest/TServerMethods1/ReverseString/ab HTTP/1.1\r\n" + basic + "\r\n");
    ASSERT_EQ(first.Status, 200);
    const QRegularExpression pragma(QStringLiteral("^dssession=([0-9.]+),"));
    const auto match = pragma.match(QString::fromStdString(first.Headers.at("pragma")));
    ASSERT_TRUE(match.hasMatch());
    const std::string sid = match.captured(1).toStdString();

    std::atomic<int> echoed{0}, pages{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::string word = "w" + std::to_string(t) + "x" + std::to_string(i);
                const THttpReply reply = Exchange(fixture.Port(), "GET /datasnap/rest/TServerMethods1/EchoString/" + word
                                                                      + "?sid=" + sid + " HTTP/1.1\r\n\r\n");
                if (reply.Body == "{\"result\":[\"" + word + "\"]}")
                    ++echoed;
                if (Get(fixture.Port(), "/meta.html?q=" + std::to_string(i)).Status == 200)
                    ++pages;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(echoed, 6 * 15);
    EXPECT_EQ(pages, 6 * 15);
}
